"""The real parts rampart talks to, started on loopback for process tests, benchmarks and the demo."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import urllib.request

from conftest import BUILD, ROOT, Redis, free_port, wait_for

__all__ = ["Redis", "SentinelGroup", "NacosEmulator", "KafkaMock", "SLSEmulator", "Stack", "WebhookReceiver", "login_event", "free_port", "wait_for"]


class _Tool:
    """A child process whose first stdout line is what it tells us (a port or an address)."""

    log_dir = None  # set to keep the parts' logs (the demo does)

    def __init__(self, argv, name):
        self.keep_logs = _Tool.log_dir is not None
        self.dir = _Tool.log_dir or tempfile.mkdtemp(prefix=f"rampart-{name}-")
        self.err_path = os.path.join(self.dir, f"{name}.log")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=open(self.err_path, "wb"), text=True)
        self.first_line = self.proc.stdout.readline().strip()
        if not self.first_line:
            raise RuntimeError(f"{name} did not start: {open(self.err_path).read()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.keep_logs:
            shutil.rmtree(self.dir, ignore_errors=True)


class SentinelGroup:
    """One Redis master, one replica and three sentinels (quorum 2) on loopback, the master named
    `name`. The Redis objects keep their ports; which one is the master is the sentinels' answer."""

    def __init__(self, name="blacklist", down_after_ms=1000, password=None, sentinel_password=None):
        """password: the Redis servers' (the replica's towards the master too); sentinel_password:
        the sentinels' own."""
        self.name = name
        self.sentinel_password = sentinel_password
        self.master = Redis(password=password)
        self.replica = Redis(["--replicaof", "127.0.0.1", str(self.master.port)], password=password)
        self.redis = [self.master, self.replica]
        wait_for(lambda: "master_link_status:up" in self.replica.cli("INFO", "replication"),
                 what="the replica in sync")
        self.sentinel_ports, self.sentinels, self.dirs = [], [], []
        for _ in range(3):
            port = free_port()
            d = tempfile.mkdtemp(prefix="rampart-sentinel-")
            conf = os.path.join(d, "sentinel.conf")
            with open(conf, "w") as f:
                f.write(f"port {port}\nbind 127.0.0.1\ndir {d}\n"
                        f"sentinel monitor {name} 127.0.0.1 {self.master.port} 2\n"
                        f"sentinel down-after-milliseconds {name} {down_after_ms}\n"
                        f"sentinel failover-timeout {name} 10000\nsentinel parallel-syncs {name} 1\n")
                if password:
                    f.write(f"sentinel auth-pass {name} {password}\n")
                if sentinel_password:
                    f.write(f"requirepass {sentinel_password}\n")
            self.sentinel_ports.append(port)
            self.dirs.append(d)
            self.sentinels.append(subprocess.Popen(["redis-sentinel", conf], stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
        for port in self.sentinel_ports:
            wait_for(lambda: self._knows_all(port), timeout=60, what=f"sentinel {port} to see the replica and its peers")

    def _sentinel(self, port, *args):
        auth = ["--no-auth-warning", "-a", self.sentinel_password] if self.sentinel_password else []
        r = subprocess.run(["redis-cli", "-p", str(port), *auth, "SENTINEL", *args], capture_output=True, text=True)
        return r.stdout

    def _knows_all(self, port):
        replicas = self._sentinel(port, "REPLICAS", self.name)
        peers = self._sentinel(port, "SENTINELS", self.name)
        return str(self.replica.port) in replicas and peers.count("runid") == 2

    @property
    def addrs(self):
        return [f"127.0.0.1:{p}" for p in self.sentinel_ports]

    def master_port(self):
        """The master's port as the first sentinel that answers names it."""
        for port in self.sentinel_ports:
            out = self._sentinel(port, "get-master-addr-by-name", self.name).split()
            if len(out) == 2:
                return int(out[1])
        return None

    def current(self):
        """The Redis object the sentinels name as master."""
        port = self.master_port()
        return next(r for r in self.redis if r.port == port)

    def failover(self):
        """SENTINEL FAILOVER on the first sentinel; gives the port of the master it leaves."""
        was = self.master_port()
        out = self._sentinel(self.sentinel_ports[0], "FAILOVER", self.name).strip()
        assert out == "OK", out
        return was

    def settled(self, was):
        """True once every sentinel names one master, and not `was`."""
        ports = {self._sentinel(p, "get-master-addr-by-name", self.name).split()[-1:][0]
                 for p in self.sentinel_ports}
        return len(ports) == 1 and int(ports.pop()) != was

    def stop(self):
        for p in self.sentinels:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        for r in self.redis:
            r.stop()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)


class NacosEmulator(_Tool):
    def __init__(self, time_scale=1.0, port=0, args=()):
        """args: further emulator flags, e.g. ("--user", "nacos:secret") for authentication."""
        self.time_scale, self.args = time_scale, list(args)
        super().__init__(["/usr/bin/python3", os.path.join(ROOT, "tools", "nacos-emulator", "nacos_emulator.py"),
                          "--port", str(port), "--time-scale", str(time_scale)] + self.args, "nacos")
        self.port = int(self.first_line)

    def restart(self):
        """Stops and starts again on the same port, with no instances (as a restarted server)."""
        self.stop()
        self.__init__(self.time_scale, self.port, self.args)

    def instances(self, service, namespace="public", healthy_only=False):
        url = (f"http://127.0.0.1:{self.port}/nacos/v1/ns/instance/list?serviceName={service}"
               f"&namespaceId={namespace}&healthyOnly={'true' if healthy_only else 'false'}")
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r).get("hosts", [])

    def control(self, method, action):
        """The emulator's control API (no login needed): GET answers as JSON."""
        import ssl
        tls = "--tls-cert" in self.args
        req = urllib.request.Request(f"{'https' if tls else 'http'}://127.0.0.1:{self.port}/emulator/{action}",
                                     method=method, data=b"" if method == "POST" else None)
        # The test's own look at the emulator: its certificate is what the daemon's check is about.
        context = ssl._create_unverified_context() if tls else None
        with urllib.request.urlopen(req, timeout=5, context=context) as r:
            return json.load(r) if method == "GET" else r.read()


class KafkaMock(_Tool):
    def __init__(self, topics, brokers=1):
        argv = [os.path.join(BUILD, "tools", "kafka-mock", "kafka-mock"), "--brokers", str(brokers)]
        for topic, partitions in topics.items():
            argv += ["--topic", f"{topic}:{partitions}"]
        super().__init__(argv, "kafka")
        self.bootstrap = self.first_line

    def produce(self, topic, values):
        """Produces each value (a text) as one message, with kcat."""
        data = "".join(v + "\n" for v in values)
        subprocess.run(["kcat", "-P", "-b", self.bootstrap, "-t", topic, "-X", "linger.ms=5"], input=data,
                       text=True, check=True, timeout=60)


class SLSEmulator(_Tool):
    """The log-service emulator with one project and the login logstore."""

    def __init__(self, workdir=None, project="rampart-test", key_id="testAccessKeyId",
                 key_secret="testAccessKeySecret", db=None, logstore=True):
        """db: an SQLite file to keep the records in, so that values() can read them.
        logstore: False starts the project without login_for_defense."""
        self.project, self.key_id, self.key_secret, self.db = project, key_id, key_secret, db
        super().__init__(["/usr/bin/python3", os.path.join(ROOT, "tools", "sls-emulator", "sls_emulator.py"),
                          "--port", "0", "--keys", f"{key_id}:{key_secret}", "--project", project]
                         + (["--logstore", f"{project}/login_for_defense"] if logstore else [])
                         + (["--db", db] if db else []), "sls")
        self.port = int(self.first_line)
        self.endpoint = f"127.0.0.1:{self.port}"

    def _control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://{self.endpoint}/_emulator/{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def count(self, logstore="login_for_defense"):
        return self._control("GET", f"count?project={self.project}&logstore={logstore}")["count"]

    def requests(self, op):
        """How many requests of `op` (such as "GetLogs") the emulator has received."""
        return self._control("GET", "stats")["requests"].get(op, 0)

    def values(self, key, logstore="login_for_defense"):
        """Every stored record's value of `key` (needs db), repeats included."""
        import sqlite3
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30)
        try:
            (tbl,) = con.execute("SELECT tbl FROM logstores WHERE project=? AND name=?",
                                 (self.project, logstore)).fetchone()
            columns = {r[1] for r in con.execute(f"PRAGMA table_info({tbl})")}
            if key not in columns:
                return []
            return [r[0] for r in con.execute(f'SELECT "{key}" FROM {tbl}')]
        finally:
            con.close()

    def logstores(self):
        """The project's logstores as the emulator holds them (name, settings, index)."""
        return self._control("GET", f"logstores?project={self.project}")

    def delete_logstore(self, name="login_for_defense"):
        return self._control("DELETE", f"logstores?project={self.project}&name={name}")

    def set_keys(self, keys):
        """Replaces the access keys the emulator accepts ("id:secret,...")."""
        return self._control("POST", "keys", {"keys": keys})

    def fault(self, **rule):
        return self._control("POST", "faults", rule)

    def faults(self):
        """The fault rules, each with how many requests it has taken so far."""
        return self._control("GET", "faults")

    def clear_faults(self):
        return self._control("DELETE", "faults")

    def sls_config(self):
        return {"name": self.project, "endpoint": self.endpoint, "access_key_id": self.key_id,
                "access_key_secret": self.key_secret}


def rivet_front(total, header_len):
    """The 12 bytes that open a rivet frame: magic, total length, header length (big-endian).
    A test may claim any lengths, true or not."""
    return bytes.fromhex("acdf0000") + struct.pack(">II", total, header_len)


def rivet_frame(header, body=b""):
    """A whole, true rivet frame."""
    return rivet_front(12 + len(header) + len(body), len(header)) + header + body


def login_event(userid, hall, device, when=None, event=32, **extra):
    """One login event as the platform's login services publish it."""
    when = when or time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())
    msg = {"userid": userid, "appid": 1001, "channelid": 7, "version": 3010002, "devicecode": device,
           "actiontime": when, "event": event, "hallip": hall, "hallid": 12, "hallport": 7001,
           "ismingamelogin": False}
    msg.update(extra)
    return json.dumps(msg)


class Stack:
    """Redis, the Nacos and log-service emulators and a Kafka mock, with a config for rampart."""

    def __init__(self, topic_partitions=4, nacos_time_scale=1.0, sls_db=None, sls_logstore=True):
        self.topic = "player-login"
        self.parts = []
        self.redis = self._keep(Redis())
        self.nacos = self._keep(NacosEmulator(nacos_time_scale))
        self.sls = self._keep(SLSEmulator(db=sls_db, logstore=sls_logstore))
        self.kafka = self._keep(KafkaMock({self.topic: topic_partitions}))

    def _keep(self, part):
        self.parts.append(part)
        return part

    def config(self, **overrides):
        cfg = {
            "name": "rampart-test",
            "loglevel": 0,
            "rivet_addr": f"127.0.0.1:{free_port()}",
            "smtp_port": str(free_port()),
            "http_port": str(free_port()),
            "worker_count": 4,
            "kafka": {"brokers": self.kafka.bootstrap.split(","), "groupid": "rampart-test", "topic": [self.topic]},
            "sls": self.sls.sls_config(),
            "redis": {"addr": self.redis.addr},
            "nacos": {"namespaceid": "public", "ip": "127.0.0.1", "port": self.nacos.port},
        }
        cfg.update(overrides)
        return cfg

    def stop(self):
        for part in reversed(self.parts):
            part.stop()


class WebhookReceiver:
    """A local HTTP receiver that keeps every POST (path, headers, JSON body and its raw bytes)."""

    def __init__(self):
        import http.server
        import threading

        received = self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                received.append({"path": self.path, "headers": dict(self.headers), "body": json.loads(body),
                                 "raw": body})
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/hook", token="demo-token"):
        return f"http://127.0.0.1:{self.port}{path}?token={token}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
