"""rampartctl check-config --connect: one line per peer naming the first step that fails, exit 3,
and nothing written in any peer. Kafka's TLS and SASL go through the test front of kafka_front.py."""
import json
import os
import ssl
import subprocess

import pytest

from certs import ScratchCA
from conftest import RAMPARTCTL, Redis, free_port, wait_for
from kafka_front import KafkaFront
from stack import ROOT, NacosEmulator, WebhookReceiver, _Tool

SASL_USER, SASL_PASSWORD = "rampart", "kafka-pw-c0nn3ct"
NACOS_USER, NACOS_PASSWORD = "rampart", "nacos-pw-c0nn3ct"


class RedisWithPassword(Redis):
    """redis-server that wants AUTH with `password`."""

    password = "redis-pw-c0nn3ct"

    def start(self):
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="rampart-redis-auth-")
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir, "--requirepass", self.password], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._ping, what="redis-server with a password")

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.port), "--no-auth-warning", "-a", self.password, *args],
                              check=True, capture_output=True, text=True).stdout.strip()


@pytest.fixture(scope="module")
def peers(stack):
    """The shared stack plus what a secured platform adds: a TLS+SASL Kafka front, a Nacos with
    users, a webhook receiver and a log service that has the project but no logstore."""
    ca, other = ScratchCA(), ScratchCA("unrelated-ca")
    server_cert = ca.cert("localhost")
    front = KafkaFront(stack.kafka.bootstrap, tls=server_cert, sasl_users={SASL_USER: SASL_PASSWORD})
    https_hook = WebhookReceiver()  # behind TLS with a certificate of our own CA, unknown to the system
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*server_cert)
    https_hook.server.socket = context.wrap_socket(https_hook.server.socket, server_side=True)
    nacos = NacosEmulator(args=["--user", f"{NACOS_USER}:{NACOS_PASSWORD}"])
    hook = WebhookReceiver()
    redis = RedisWithPassword()
    bare_sls = _Tool(["/usr/bin/python3", os.path.join(ROOT, "tools", "sls-emulator", "sls_emulator.py"), "--port", "0",
                      "--keys", "testAccessKeyId:testAccessKeySecret", "--project", "rampart-test"], "sls-bare")
    yield {"stack": stack, "ca": ca.ca_file, "other_ca": other.ca_file, "front": front, "nacos": nacos, "hook": hook,
           "bare_sls": f"127.0.0.1:{bare_sls.first_line}", "redis": redis, "https_hook": https_hook}
    for part in (bare_sls, redis, https_hook, hook, nacos, front):
        part.stop()


def secured_config(p):
    st = p["stack"]
    return st.config(
        loglevel=-1,
        kafka={"brokers": p["front"].bootstrap.split(","), "groupid": "rampart-connect", "topic": [st.topic],
               "security_protocol": "sasl_ssl", "ssl_ca_file": p["ca"], "sasl_mechanism": "SCRAM-SHA-256",
               "sasl_username": SASL_USER, "sasl_password": SASL_PASSWORD},
        nacos={"namespaceid": "public", "ip": "127.0.0.1", "port": p["nacos"].port, "username": NACOS_USER,
               "password": NACOS_PASSWORD},
        redis={"addr": p["redis"].addr, "password": p["redis"].password},
        mails={"alerts@example.com": p["hook"].url()})


def check_connect(tmp_path, cfg):
    path = tmp_path / "config.yaml"
    path.write_text(json.dumps(cfg))
    return subprocess.run([RAMPARTCTL, "check-config", "--connect", str(path)], capture_output=True, text=True,
                          timeout=120)


def written_state(p):
    """What a check that wrote something would change: records, registrations, hash fields, POSTs."""
    st = p["stack"]
    return (st.sls.count(), p["nacos"].control("GET", "instances")["instances"], p["redis"].cli("DBSIZE"),
            len(p["hook"].received), len(p["https_hook"].received))


def test_every_peer_ok_and_nothing_written(tmp_path, peers):
    before = written_state(peers)
    r = check_connect(tmp_path, secured_config(peers))
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "ok"
    assert [line.split(": ok (")[0].split(" ")[0] for line in lines[1:]] == ["kafka", "log", "redis", "nacos",
                                                                             "webhook"], r.stdout
    assert all(": ok (" in line for line in lines[1:]), r.stdout
    assert "group rampart-connect: offsets readable" in lines[1]
    assert lines[3].endswith(": ok (AUTH, PING)")
    assert f"login as {NACOS_USER}" in lines[4]
    assert written_state(peers) == before
    assert SASL_PASSWORD not in r.stdout + r.stderr and NACOS_PASSWORD not in r.stdout + r.stderr


def _break(cfg, p, case):
    if case == "nothing listening":
        cfg["kafka"]["brokers"] = [f"127.0.0.1:{free_port()}"]
    elif case == "missing topic":
        cfg["kafka"]["topic"] = ["no-such-topic"]
    elif case == "wrong SASL mechanism":
        cfg["kafka"]["sasl_mechanism"] = "SCRAM-SHA-512"
    elif case == "kafka wrong CA":
        cfg["kafka"]["ssl_ca_file"] = p["other_ca"]
    elif case == "wrong SASL password":
        cfg["kafka"]["sasl_password"] = "not-the-password"
    elif case == "wrong log-service key":
        cfg["sls"]["access_key_secret"] = "not-the-secret"
    elif case == "missing logstore":
        cfg["sls"]["endpoint"] = p["bare_sls"]
    elif case == "redis wrong password":
        cfg["redis"]["password"] = "not-the-password"
    elif case == "nacos wrong password":
        cfg["nacos"]["password"] = "not-the-password"
    elif case == "webhook TLS not trusted":
        cfg["mails"] = {"alerts@example.com": f"https://localhost:{p['https_hook'].port}/hook?token=t0ken"}
    elif case == "webhook nothing listening":
        cfg["mails"] = {"alerts@example.com": f"http://127.0.0.1:{free_port()}/hook?token=t0ken"}
    return cfg


# (case, the peer's line must start with, and hold)
BROKEN = [
    ("nothing listening", "kafka 127.0.0.1:", ": TCP connect failed: "),
    ("missing topic", "kafka localhost:", ": authorisation failed: topic no-such-topic: "),
    ("kafka wrong CA", "kafka localhost:", ": TLS handshake failed: SSL handshake failed: error:0A000086:SSL routines::"
                                           "certificate verify failed"),
    ("wrong SASL password", "kafka localhost:",
     ": authentication failed: SASL authentication error: Authentication failed: Invalid username or password"),
    ("wrong SASL mechanism", "kafka localhost:",
     ": authentication failed: SASL SCRAM-SHA-512 mechanism handshake failed: Broker: Unsupported SASL mechanism"),
    ("wrong log-service key", "log service 127.0.0.1:", ": authentication failed: "),
    ("missing logstore", "log service 127.0.0.1:", ": authorisation failed: "),
    ("redis wrong password", "redis 127.0.0.1:", ": authentication failed: WRONGPASS"),
    ("nacos wrong password", "nacos 127.0.0.1:", ": authentication failed: nacos login at 127.0.0.1:"),
    ("webhook nothing listening", "webhook http://127.0.0.1:", ": TCP connect failed: "),
    ("webhook TLS not trusted", "webhook https://localhost:",
     ": TLS handshake failed: SSL certificate problem: unable to get local issuer certificate"),
]


@pytest.mark.parametrize("case,peer,says", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_broken_peer_is_named_with_its_failing_step(tmp_path, peers, case, peer, says):
    before = written_state(peers)
    r = check_connect(tmp_path, _break(secured_config(peers), peers, case))
    assert r.returncode == 3, r.stdout + r.stderr
    failed = [line for line in r.stdout.splitlines()[1:] if ": ok (" not in line]
    assert len(failed) == 1, r.stdout
    assert failed[0].startswith(peer) and says in failed[0], r.stdout
    assert "t0ken" not in r.stdout and "not-the-" not in r.stdout
    assert written_state(peers) == before



def test_offline_errors_stop_before_any_peer_and_unknown_keys_do_not(tmp_path, peers):
    cfg = secured_config(peers)
    cfg["kafka"]["security_protocol"] = "tls"
    r = check_connect(tmp_path, cfg)
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stdout == ""
    assert "config kafka.security_protocol: expected plaintext, ssl, sasl_plaintext or sasl_ssl, got \"tls\"\n" in r.stderr

    cfg = secured_config(peers)
    cfg["redis"]["adr"] = "typo"
    r = check_connect(tmp_path, cfg)
    assert r.returncode == 1, r.stdout + r.stderr  # the peers are fine; the unknown key is reported
    assert "unknown key redis.adr \u2014 did you mean redis.addr?\n" in r.stderr
    assert len([line for line in r.stdout.splitlines() if ": ok (" in line]) == 5, r.stdout
