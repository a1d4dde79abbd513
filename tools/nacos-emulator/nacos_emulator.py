#!/usr/bin/python3
"""A single-node emulator of the Nacos naming server's v1 HTTP open API.

Serves tests and the local stack on loopback: namespaces, groups, clusters,
ephemeral instances kept alive by beats (unhealthy after the heart-beat
timeout, removed after the delete timeout, 15 s and 30 s by default), list
requests with healthy-only filtering, deregistration and the beat answers.

Usage: nacos_emulator.py [--host 127.0.0.1] [--port 0] [--time-scale N] ...
The first line on standard output is the bound port; logs go to standard
error. --time-scale N makes the emulator's clock run N times as fast as the
wall clock: every timeout, the sweep period and the beat interval it answers
shrink by N, so expiry tests take seconds.

Besides the Nacos routes there is a small control API under /emulator/ for
tests (state dump, request counters, forgetting all instances, failure
injection, expiring login tokens); see Handler.do_emulator.

Authentication is off unless users are given (--user NAME:PASSWORD, more than
once for several): then POST /v1/auth/login and /v1/auth/users/login hand out
tokens living --token-ttl seconds (wall clock), and every /v1/ns/ route wants
one as accessToken (or Authorization: Bearer, or username and password
parameters), answering 403 "user not found!", "token invalid!" or
"token expired!" otherwise. --tls-cert and --tls-key serve https.
"""

import argparse
import collections
import json
import re
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_GROUP = "DEFAULT_GROUP"
DEFAULT_CLUSTER = "DEFAULT"
DEFAULT_NAMESPACE = "public"
BEAT_INTERVAL_MS = 5000
BEAT_TIMEOUT_MS = 15000
DELETE_TIMEOUT_MS = 30000
SWEEP_PERIOD_MS = 5000
CODE_OK = 10200
CODE_NOT_FOUND = 20404
CLUSTER_NAME_RE = re.compile(r"^[0-9a-zA-Z-]+$")


class BadRequest(Exception):
    """A request the server answers with 400 and the given text."""


class Clock:
    """Emulator time in milliseconds, running `scale` times the wall clock."""

    def __init__(self, scale):
        self.scale = scale
        self._start = time.monotonic()

    def now_ms(self):
        return (time.monotonic() - self._start) * 1000.0 * self.scale

    def to_real_ms(self, emulated_ms):
        return max(1, int(emulated_ms / self.scale))


def parse_metadata(text):
    if not text:
        return {}
    stripped = text.strip()
    if stripped.startswith("{"):
        try:
            value = json.loads(stripped)
        except ValueError:
            raise BadRequest("metadata format incorrect:" + text)
        if not isinstance(value, dict):
            raise BadRequest("metadata format incorrect:" + text)
        return {str(k): v if isinstance(v, str) else json.dumps(v) for k, v in value.items()}
    result = {}
    for pair in stripped.split(","):
        if "=" not in pair:
            raise BadRequest("metadata format incorrect:" + text)
        key, value = pair.split("=", 1)
        result[key] = value
    return result


def parse_bool(text, default):
    if text is None:
        return default
    return text.lower() == "true"


def metadata_ms(metadata, key, default):
    value = metadata.get(key, "")
    return int(value) if value.isdigit() else default


class Instance:
    def __init__(self, namespace, service, cluster, ip, port):
        self.namespace = namespace
        self.service = service  # grouped name
        self.cluster = cluster
        self.ip = ip
        self.port = port
        self.weight = 1.0
        self.enabled = True
        self.healthy = True
        self.ephemeral = True
        self.metadata = {}
        self.last_beat_ms = 0.0
        self.app = ""

    def key(self):
        return (self.namespace, self.service, self.cluster, self.ip, self.port)

    def instance_id(self):
        return "%s#%d#%s#%s" % (self.ip, self.port, self.cluster, self.service)

    def beat_interval_ms(self):
        return metadata_ms(self.metadata, "preserved.heart.beat.interval", BEAT_INTERVAL_MS)

    def beat_timeout_ms(self):
        return metadata_ms(self.metadata, "preserved.heart.beat.timeout", BEAT_TIMEOUT_MS)

    def delete_timeout_ms(self):
        return metadata_ms(self.metadata, "preserved.ip.delete.timeout", DELETE_TIMEOUT_MS)

    def host_json(self, shape):
        host = {
            "instanceId": self.instance_id(),
            "ip": self.ip,
            "port": self.port,
            "weight": self.weight,
            "healthy": self.healthy,
            "enabled": self.enabled,
            "ephemeral": self.ephemeral,
            "clusterName": self.cluster,
            "serviceName": self.service,
            "metadata": self.metadata,
        }
        if shape == 1:
            host["valid"] = self.healthy
            host["marked"] = False
        else:
            host["instanceHeartBeatInterval"] = self.beat_interval_ms()
            host["instanceHeartBeatTimeOut"] = self.beat_timeout_ms()
            host["ipDeleteTimeout"] = self.delete_timeout_ms()
        return host

    def state_json(self, now_ms):
        state = self.host_json(1)
        state.update(namespaceId=self.namespace, app=self.app,
                     msSinceLastBeat=int(now_ms - self.last_beat_ms))
        return state


class Naming:
    """The naming state of one emulator; every method is thread-safe."""

    def __init__(self, clock, recreate_on_full_beat=True):
        self.clock = clock
        self.recreate_on_full_beat = recreate_on_full_beat
        self.lock = threading.Lock()
        self.instances = {}  # Instance.key() -> Instance

    def register(self, ns, service, cluster, ip, port, weight, enabled, healthy, ephemeral,
                 metadata, app):
        with self.lock:
            inst = Instance(ns, service, cluster, ip, port)
            inst = self.instances.setdefault(inst.key(), inst)
            inst.weight, inst.enabled, inst.healthy = weight, enabled, healthy
            inst.ephemeral, inst.metadata, inst.app = ephemeral, metadata, app
            inst.last_beat_ms = self.clock.now_ms()

    def deregister(self, ns, service, cluster, ip, port, ephemeral):
        with self.lock:
            inst = self.instances.get((ns, service, cluster, ip, port))
            if inst is not None and inst.ephemeral == ephemeral:
                del self.instances[inst.key()]

    def beat(self, ns, service, cluster, ip, port, beat):
        """Returns (code, clientBeatInterval in emulator ms)."""
        with self.lock:
            inst = self.instances.get((ns, service, cluster, ip, port))
            if inst is None:
                if beat is None or not self.recreate_on_full_beat:
                    return CODE_NOT_FOUND, BEAT_INTERVAL_MS
                inst = Instance(ns, service, cluster, ip, port)
                inst.weight = float(beat.get("weight", 1.0))
                inst.metadata = {str(k): str(v) for k, v in (beat.get("metadata") or {}).items()}
                inst.ephemeral = bool(beat.get("ephemeral", True))
                self.instances[inst.key()] = inst
            inst.last_beat_ms = self.clock.now_ms()
            inst.healthy = True
            return CODE_OK, inst.beat_interval_ms()

    def sweep(self):
        now = self.clock.now_ms()
        with self.lock:
            for key, inst in list(self.instances.items()):
                if not inst.ephemeral:
                    continue
                idle = now - inst.last_beat_ms
                if idle > inst.delete_timeout_ms():
                    del self.instances[key]
                elif idle > inst.beat_timeout_ms():
                    inst.healthy = False

    def hosts(self, ns, service, clusters, healthy_only):
        with self.lock:
            found = [i for i in self.instances.values()
                     if i.namespace == ns and i.service == service and i.enabled
                     and (not clusters or i.cluster in clusters)
                     and (i.healthy or not healthy_only)]
            return sorted(found, key=lambda i: (i.cluster, i.ip, i.port))

    def has_service(self, ns, service):
        with self.lock:
            return any(i.namespace == ns and i.service == service
                       for i in self.instances.values())

    def services(self, ns, group):
        prefix = group + "@@"
        with self.lock:
            return sorted({i.service[len(prefix):] for i in self.instances.values()
                           if i.namespace == ns and i.service.startswith(prefix)})

    def forget(self):
        with self.lock:
            self.instances.clear()

    def dump(self):
        now = self.clock.now_ms()
        with self.lock:
            return [i.state_json(now) for i in self.instances.values()]


class Auth:
    """Users, and the tokens handed out to them with their expiry (wall clock)."""

    def __init__(self, users, token_ttl_s):
        self.users = users  # name -> password; empty: authentication off
        self.token_ttl_s = token_ttl_s
        self.tokens = {}  # token -> expiry, time.monotonic()
        self.logins = 0
        self.refused = 0  # naming requests answered 403
        self.lock = threading.Lock()

    def login(self, username, password):
        if not self.users or self.users.get(username) != password:
            return None
        token = secrets.token_urlsafe(24)
        with self.lock:
            self.tokens[token] = time.monotonic() + self.token_ttl_s
            self.logins += 1
        # Nacos answers the lifetime in whole seconds.
        return {"accessToken": token, "tokenTtl": max(1, int(self.token_ttl_s)),
                "globalAdmin": False, "username": username}

    def refusal(self, params, authorization):
        """None when the request may pass, else the 403 text."""
        if not self.users:
            return None
        text = self._refusal(params, authorization)
        if text is not None:
            with self.lock:
                self.refused += 1
        return text

    def _refusal(self, params, authorization):
        token = params.get("accessToken")
        if token is None and authorization.startswith("Bearer "):
            token = authorization[len("Bearer "):]
        if token is None:
            user = params.get("username")
            if user is not None and self.users.get(user) == params.get("password"):
                return None
            return "user not found!"
        with self.lock:
            expiry = self.tokens.get(token)
        if expiry is None:
            return "token invalid!"
        if time.monotonic() >= expiry:
            return "token expired!"
        return None

    def expire_all(self):
        with self.lock:
            now = time.monotonic()
            for token in self.tokens:
                self.tokens[token] = now


class Control:
    """Test hooks: request counters and injected failures."""

    def __init__(self):
        self.lock = threading.Lock()
        # (method, route, params) of the latest Nacos requests; bounded so that a
        # long-running local stack does not grow without end.
        self.requests = collections.deque(maxlen=100000)
        self.failures = {}  # route -> [status, body, remaining count or -1]

    def record(self, method, route, params):
        with self.lock:
            self.requests.append({"method": method, "route": route, "params": params})

    def take_failure(self, route):
        with self.lock:
            failure = self.failures.get(route)
            if failure is None:
                return None
            status, body, count = failure
            if count > 0:
                failure[2] -= 1
                if failure[2] == 0:
                    del self.failures[route]
            return status, body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nacos-emulator"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("nacos-emulator: " + (fmt % args) + "\n")

    # --- plumbing -----------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def reply(self, status, body, content_type="text/plain; charset=utf-8"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, value):
        self.reply(200, json.dumps(value, separators=(",", ":")), "application/json")

    def read_params(self, query):
        """Query then form body; first occurrence wins, values trimmed, blank = absent."""
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
        params = {}
        for source in (query, body):
            for name, value in urllib.parse.parse_qsl(source, keep_blank_values=True):
                value = value.strip()
                if value and name not in params:
                    params[name] = value
        return params

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        try:
            params = self.read_params(url.query)
        except ValueError:
            self.reply(400, "bad request")
            return
        path = url.path
        if path.startswith("/emulator/"):
            self.do_emulator(path[len("/emulator/"):], params)
            return
        ctx = self.server.context_path
        if not path.startswith(ctx + "/"):
            self.reply(404, "not found")
            return
        route = path[len(ctx):]
        recorded = dict(params)
        if "password" in recorded:
            recorded["password"] = "***"
        self.server.control.record(self.command, route, recorded)
        failure = self.server.control.take_failure(route)
        if failure is not None:
            self.reply(failure[0], failure[1])
            return
        if self.command == "POST" and route in ("/v1/auth/login", "/v1/auth/users/login"):
            self.login(params)
            return
        if route.startswith("/v1/ns/"):
            refusal = self.server.auth.refusal(params, self.headers.get("Authorization", ""))
            if refusal is not None:
                self.reply(403, refusal)
                return
        handler = ROUTES.get((self.command, route))
        if handler is None:
            if route.startswith("/v1/ns/"):
                self.reply(501, "no such api:%s:%s" % (self.command, path))
            else:
                self.reply(404, "not found")
            return
        try:
            handler(self, params)
        except BadRequest as e:
            self.reply(400, str(e))
        except Exception as e:  # noqa: BLE001 - a real server answers 500 too
            self.reply(500, "caused: %s;" % e)

    # --- parameter rules ------------------------------------------------------

    def namespace(self, params):
        return params.get("namespaceId", DEFAULT_NAMESPACE)

    def grouped_name(self, params):
        name = params.get("serviceName")
        if name is None:
            raise BadRequest("Param 'serviceName' is required.")
        if "@@" not in name:
            name = params.get("groupName", DEFAULT_GROUP) + "@@" + name
        parts = name.split("@@")
        if len(parts) < 2 or not parts[1]:
            raise BadRequest("Param 'serviceName' is illegal, it should be format as "
                             "'groupName@@serviceName'")
        if not parts[0]:
            raise BadRequest("Param 'serviceName' is illegal, groupName can't be empty")
        return name

    def cluster_name(self, params, fallback=None):
        cluster = params.get("clusterName") or params.get("cluster") or fallback or DEFAULT_CLUSTER
        if not CLUSTER_NAME_RE.match(cluster):
            raise BadRequest("Instance 'clusterName' should be characters with only "
                             "0-9a-zA-Z-. (current: %s)" % cluster)
        return cluster

    def ip_port(self, params):
        ip = params.get("ip")
        if ip is None:
            raise BadRequest("Param 'ip' is required.")
        if re.fullmatch(r"[0-9.]+", ip) and not re.fullmatch(
                r"((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)", ip):
            raise BadRequest("instance format invalid: Your IP address is spelled incorrectly")
        port = params.get("port")
        if port is None:
            raise BadRequest("Param 'port' is required.")
        if not re.fullmatch(r"-?\d+", port):
            raise BadRequest('For input string: "%s"' % port)
        return ip, int(port)

    # --- Nacos routes -----------------------------------------------------------

    def login(self, params):
        answer = self.server.auth.login(params.get("username", ""), params.get("password", ""))
        if answer is None:
            self.reply(403, "unknown user!")
            return
        self.send_response(200)
        data = json.dumps(answer, separators=(",", ":")).encode("utf-8")
        self.send_header("Content-Type", "application/json")
        self.send_header("Authorization", "Bearer " + answer["accessToken"])
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def register(self, params):
        service = self.grouped_name(params)
        ip, port = self.ip_port(params)
        weight_text = params.get("weight", "1")
        try:
            weight = float(weight_text)
        except ValueError:
            raise BadRequest('For input string: "%s"' % weight_text)
        if not 0.0 <= weight <= 10000.0:
            raise BadRequest("instance format invalid: The weights range from 0.0 to 10000.0")
        enabled = parse_bool(params.get("enabled", params.get("enable")), True)
        self.server.naming.register(
            self.namespace(params), service, self.cluster_name(params), ip, port, weight,
            enabled, parse_bool(params.get("healthy"), True),
            parse_bool(params.get("ephemeral"), True),
            parse_metadata(params.get("metadata", "")), params.get("app", "DEFAULT"))
        self.reply(200, "ok")

    def deregister(self, params):
        service = self.grouped_name(params)
        ip, port = self.ip_port(params)
        self.server.naming.deregister(self.namespace(params), service, self.cluster_name(params),
                                      ip, port, parse_bool(params.get("ephemeral"), True))
        self.reply(200, "ok")

    def beat(self, params):
        service = self.grouped_name(params)
        beat = None
        if "beat" in params:
            try:
                beat = json.loads(params["beat"])
            except ValueError as e:
                raise RuntimeError("beat json invalid: %s" % e)
            ip, port = str(beat.get("ip", "")), int(beat.get("port", 0))
            cluster = self.cluster_name({"clusterName": beat.get("cluster", "")},
                                        params.get("clusterName"))
        else:
            ip, port = self.ip_port(params)
            cluster = self.cluster_name(params)
        code, interval = self.server.naming.beat(self.namespace(params), service, cluster, ip,
                                                 port, beat)
        self.reply_json({"clientBeatInterval": self.server.clock.to_real_ms(interval),
                         "code": code, "lightBeatEnabled": True})

    def list_instances(self, params):
        ns = self.namespace(params)
        service = self.grouped_name(params)
        clusters_text = params.get("clusters", "")
        clusters = [c for c in clusters_text.split(",") if c]
        hosts = self.server.naming.hosts(ns, service, clusters,
                                         parse_bool(params.get("healthyOnly"), False))
        shape = self.server.shape
        cache_ms = self.server.clock.to_real_ms(10000)
        answer = {"name": service, "clusters": clusters_text, "cacheMillis": cache_ms,
                  "hosts": [h.host_json(shape) for h in hosts]}
        if shape == 1 and not self.server.naming.has_service(ns, service):
            self.reply_json(answer)  # the short form of an unknown service
            return
        answer["lastRefTime"] = int(time.time() * 1000)
        answer["checksum"] = ""
        if shape == 1:
            answer.update(dom=service, useSpecifiedURL=False, env=params.get("env", ""),
                          metadata={})
        else:
            answer.update(groupName=service.split("@@")[0], allIPs=False,
                          reachProtectionThreshold=False, valid=bool(hosts))
        self.reply_json(answer)

    def metrics(self, params):
        self.reply_json({"status": "UP"})

    def service_list(self, params):
        names = self.server.naming.services(self.namespace(params),
                                            params.get("groupName", DEFAULT_GROUP))
        self.reply_json({"count": len(names), "doms": names})

    # --- control API for tests ----------------------------------------------------

    def do_emulator(self, action, params):
        """GET instances: every instance with all fields and msSinceLastBeat.
        GET requests[?route=R]: the Nacos requests received (method, route, params).
        POST forget: drop every instance, as a restarted server would.
        POST fail?route=R&status=S[&body=B][&count=N]: answer the next N (default
        all) requests to R (e.g. /v1/ns/instance/list) with status S.
        POST clear-failures, POST clear-requests.
        POST expire-tokens: every login token handed out so far is expired now.
        GET logins: how many logins succeeded, how many naming requests got a 403."""
        control = self.server.control
        if action == "instances":
            self.reply_json({"instances": self.server.naming.dump()})
        elif action == "requests":
            route = params.get("route")
            with control.lock:
                found = [r for r in control.requests if route is None or r["route"] == route]
            self.reply_json({"requests": found})
        elif action == "forget" and self.command == "POST":
            self.server.naming.forget()
            self.reply(200, "ok")
        elif action == "fail" and self.command == "POST":
            with control.lock:
                control.failures[params["route"]] = [int(params.get("status", "500")),
                                                     params.get("body", "simulated failure"),
                                                     int(params.get("count", "-1"))]
            self.reply(200, "ok")
        elif action == "clear-failures" and self.command == "POST":
            with control.lock:
                control.failures.clear()
            self.reply(200, "ok")
        elif action == "expire-tokens" and self.command == "POST":
            self.server.auth.expire_all()
            self.reply(200, "ok")
        elif action == "logins":
            self.reply_json({"logins": self.server.auth.logins, "refused": self.server.auth.refused})
        elif action == "clear-requests" and self.command == "POST":
            with control.lock:
                control.requests.clear()
            self.reply(200, "ok")
        else:
            self.reply(404, "unknown emulator action")


ROUTES = {
    ("POST", "/v1/ns/instance"): Handler.register,
    ("DELETE", "/v1/ns/instance"): Handler.deregister,
    ("PUT", "/v1/ns/instance/beat"): Handler.beat,
    ("GET", "/v1/ns/instance/list"): Handler.list_instances,
    ("GET", "/v1/ns/operator/metrics"): Handler.metrics,
    ("GET", "/v1/ns/service/list"): Handler.service_list,
}


def sweeper(server, stop):
    period = server.clock.to_real_ms(SWEEP_PERIOD_MS) / 1000.0
    while not stop.wait(period):
        server.naming.sweep()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Nacos naming server emulator")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8848, help="0: the kernel chooses")
    parser.add_argument("--context-path", default="/nacos")
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="the emulator's clock runs this many times as fast as the wall clock")
    parser.add_argument("--shape", type=int, choices=(1, 2), default=1,
                        help="list answers in the 1.x or 2.x form")
    parser.add_argument("--no-beat-recreate", action="store_true",
                        help="answer 20404 to every beat for an unknown instance, full beats too")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    parser.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                        help="turns authentication on; may be given more than once")
    parser.add_argument("--token-ttl", type=float, default=18000.0,
                        help="seconds a login token lives (wall clock)")
    parser.add_argument("--tls-cert", help="PEM certificate chain: serve https")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    args = parser.parse_args(argv)
    if args.time_scale <= 0:
        parser.error("--time-scale must be positive")
    users = {}
    for entry in args.user:
        name, sep, password = entry.partition(":")
        if not sep or not name:
            parser.error("--user wants NAME:PASSWORD")
        users[name] = password

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.clock = Clock(args.time_scale)
    server.naming = Naming(server.clock, recreate_on_full_beat=not args.no_beat_recreate)
    server.control = Control()
    server.context_path = args.context_path.rstrip("/")
    server.shape = args.shape
    server.verbose = args.verbose
    server.auth = Auth(users, args.token_ttl)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    stop = threading.Event()
    threading.Thread(target=sweeper, args=(server, stop), daemon=True).start()

    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        server.server_close()
    return 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt()


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, _interrupt)
    sys.exit(main())
