"""Redis as production runs it, short of failover: TLS (verified, mutual, a wrong CA), an ACL user made
with the documented line (docs/deploying.md) doing every job, and a frozen Redis named in every error until it thaws."""
import itertools
import json
import os
import re
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

from conftest import RAMPARTCTL, ROOT, Redis, ipdisable, wait_for, wait_serving
from test_faults import record_logins

PASSWORD = "Pw-for-acl-37"
_groups = itertools.count()


def config(stack, **overrides):
    """The stack's configuration with a consumer group of its own, so that no test waits out the
    session of a member another test's daemon left without leaving."""
    cfg = stack.config(**overrides)
    cfg["kafka"] = dict(cfg["kafka"], groupid=f"secured-{os.getpid()}-{next(_groups)}")
    return cfg


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, a server certificate for 127.0.0.1 and a client certificate it signs, and another CA."""
    d = tmp_path_factory.mktemp("redis-tls")
    key = ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(args, check=True, capture_output=True)

    for ca in ("ca", "other-ca"):
        run(*key, "-x509", "-days", "1", "-subj", f"/CN={ca}", "-keyout", f"{d}/{ca}.key", "-out", f"{d}/{ca}.pem")
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name in ("server", "client"):
        run(*key, "-subj", f"/CN={name}", "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr")
        run("openssl", "x509", "-req", "-days", "1", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem", "-CAkey",
            f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/{name}.pem", "-extfile", f"{d}/san.ext")
    return {n: str(d / n) for n in ("ca.pem", "other-ca.pem", "server.pem", "server.key", "client.pem", "client.key")}


def documented_acl_line(password):
    with open(os.path.join(ROOT, "docs", "deploying.md")) as f:
        [line] = [l.strip() for l in f if l.startswith("ACL SETUSER rampart ")]
    return line.replace(">PASSWORD", ">" + password)


def ctl(d, *args):
    """rampartctl with the config of daemon `d`, given after the (sub)command."""
    at = 2 if args[0] == "decisions" else 1
    argv = [*args[:at], "--config", os.path.join(d.dir, "config.yaml"), *args[at:]]
    return subprocess.run([RAMPARTCTL, *argv], capture_output=True, text=True, timeout=60)


def ready(cfg):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{cfg['http_port']}/ready", timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def logs(d):
    return d.stdout() + d.stderr()


@pytest.mark.parametrize("row", ["verified", "mutual", "wrong_ca"])
def test_ipdisable_writes_over_tls_and_a_wrong_ca_stops_the_start(daemon_factory, stack, certs, row):
    server = Redis(["--tls-cert-file", certs["server.pem"], "--tls-key-file", certs["server.key"],
                    "--tls-ca-cert-file", certs["ca.pem"], "--tls-auth-clients", "yes" if row == "mutual" else "no"],
                   tls_port=True)
    try:
        redis = {"addr": f"127.0.0.1:{server.tls_port}", "tls": True,
                 "tls_ca_file": certs["other-ca.pem" if row == "wrong_ca" else "ca.pem"]}
        if row == "mutual":
            redis.update(tls_cert_file=certs["client.pem"], tls_key_file=certs["client.key"])
        cfg = config(stack, redis=redis)
        d = daemon_factory(cfg).start()
        if row == "wrong_ca":
            assert d.wait() != 0
            assert re.search(rf"redis 127\.0\.0\.1:{server.tls_port}: TLS handshake: .*certificate verify failed",
                             logs(d)), logs(d)
            return
        wait_serving(d, cfg)
        hall = {"verified": "10.37.1.1", "mutual": "10.37.1.2"}[row]
        record_logins(stack, hall, 30)
        r = ipdisable(cfg, hall)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "successfully added 30 user to blacklist" in r.stdout
        assert server.cli("HLEN", "userweight") == "30"  # read back on the plain port
    finally:
        server.stop()


def test_the_documented_acl_user_does_every_job_and_a_user_without_the_hash_gets_noperm(daemon_factory, stack):
    server = Redis()
    try:
        assert server.cli(*documented_acl_line(PASSWORD).split()) == "OK"
        hall, devs = "10.37.2.1", [f"10.37.2.1-dev-{i}" for i in range(4)]
        server.cli("HSET", "userweight", devs[0], "5")
        cfg = config(stack, loglevel=-1, redis={"addr": server.addr, "username": "rampart", "password": PASSWORD},
                           decisions={"ban_ttl": "2s", "expiry_check": "200ms"})
        d = daemon_factory(cfg).start()
        wait_serving(d, cfg)
        record_logins(stack, hall, 4)
        weights = lambda: [server.cli("HGET", "userweight", c) for c in devs]

        r = ipdisable(cfg, hall)
        assert r.returncode == 0, r.stdout + r.stderr
        assert weights() == ["-1"] * 4
        listed = ctl(d, "decisions", "list")
        assert listed.returncode == 0 and 'ip="10.37.2.1"' in listed.stdout, listed.stderr
        wait_for(lambda: weights() == ["5", "", "", ""], what="the expiry to give the weights back")

        assert ipdisable(cfg, hall).returncode == 0
        un = ctl(d, "unban", devs[0])
        assert un.returncode == 0, un.stderr
        assert weights() == ["5", "-1", "-1", "-1"]
        outputs = logs(d) + listed.stdout + listed.stderr + un.stdout + un.stderr
        assert PASSWORD not in outputs
        d.signal(signal.SIGTERM)
        assert d.wait() == 0

        # PING is allowed, the hash is not: the start works, IPDisable names Redis's refusal.
        assert server.cli("ACL", "SETUSER", "nohash", "on", ">" + PASSWORD, "~elsewhere", "+@all") == "OK"
        cfg = config(stack, loglevel=-1, redis={"addr": server.addr, "username": "nohash", "password": PASSWORD})
        d = daemon_factory(cfg).start()
        wait_serving(d, cfg)
        r = ipdisable(cfg, hall)
        assert r.returncode == 1 and "NOPERM" in r.stderr, r.stdout + r.stderr
        assert PASSWORD not in logs(d) + r.stderr
    finally:
        server.stop()


def test_a_frozen_redis_is_named_with_its_time_out_until_it_thaws(daemon_factory, stack):
    server = Redis()
    try:
        cfg = config(stack, redis={"addr": server.addr}, decisions={"expiry_check": "200ms"})
        d = daemon_factory(cfg).start()
        wait_serving(d, cfg)
        hall = "10.37.3.1"
        try:
            record_logins(stack, hall, 5)
        except AssertionError:
            raise AssertionError(logs(d))
        os.kill(server.proc.pid, signal.SIGSTOP)
        try:
            r = ipdisable(cfg, hall)
            assert r.returncode == 1, r.stdout + r.stderr
            assert f"redis {server.addr}: read timed out after 3 s" in r.stderr, r.stderr
            status, body = wait_for(lambda: (lambda s: s if s[0] == 503 else None)(ready(cfg)), what="/ready 503")
            assert body["not_ready"]["redis"] == f"PING: redis {server.addr}: read timed out after 0.5 s", body
            listed = ctl(d, "decisions", "list")
            assert listed.returncode != 0
            assert f"redis {server.addr}: read timed out after 3 s" in listed.stderr, listed.stderr
            # Several sweeps have failed by now (each waits 3 s): one line, a warning, no stack.
            wait_for(lambda: "lifting expired decisions failed: " in logs(d), what="the sweep's line")
            [line] = [l for l in logs(d).splitlines() if "lifting expired decisions" in l]
            assert "\tWARN\t" in line and f"redis {server.addr}: read timed out after 3 s" in line, line
        finally:
            os.kill(server.proc.pid, signal.SIGCONT)
        wait_for(lambda: "lifting expired decisions works again after " in logs(d), what="the recovery line")
        wait_for(lambda: ready(cfg) == (200, {"ready": True}), what="/ready 200")
        r = ipdisable(cfg, hall)
        assert r.returncode == 0, r.stdout + r.stderr
        assert server.cli("HLEN", "userweight") == "5"
    finally:
        server.stop()
