"""The ban lifecycle of the running service: decisions recorded in Redis, expiry across restarts and
instances, the allowlist, refused callers, and the plain HMSETs when no decisions record is configured."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import RAMPARTCTL, ipdisable as call_ipdisable, metrics_text, start_recording, wait_for
from stack import login_event, rivet_frame
HALLS = {f"10.8.0.{h}": [f"h{h}-dev{i}" for i in range(4)] for h in range(1, 8)}


@pytest.fixture(scope="module")
def logins(stack):
    """Logins through five halls, in the log service before any test of the module calls IPDisable."""
    before = stack.sls.count()
    events = [login_event(1000 + n, hall, dev) for n, (hall, devs) in enumerate(HALLS.items()) for dev in devs]
    events.append(login_event(999, "10.8.0.1", "h1-allowed"))
    stack.kafka.produce(stack.topic, events)
    return before + len(events)


def stop(d):
    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()


def ipdisable(cfg, ip):
    r = call_ipdisable(cfg, ip)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def weights(redis, codes):
    return [redis.cli("HGET", "userweight", c) for c in codes]


def decision_ids(d, ip):
    return re.findall(r'IPDisable audit: ip="' + re.escape(ip) + r'" .* decision=(\S+)', d.stderr())


def lifted(*daemons):
    return [m for d in daemons for m in re.findall(r"decision lifted: id=(\S+) by=expiry", d.stderr())]


def test_expiry_survives_a_restart_and_two_instances_lift_each_decision_once(daemon_factory, stack, logins):
    r = stack.redis
    prefix = f"t{os.getpid()}:"
    decisions = {"prefix": prefix, "ban_ttl": "2s", "expiry_check": "200ms", "never_ban": ["h1-allowed"]}
    r.cli("HSET", "userweight", "h1-dev0", "5")
    cfg_a, a = start_recording(daemon_factory, stack, logins, decisions=decisions)
    assert "successfully added 4 user to blacklist" in ipdisable(cfg_a, "10.8.0.1")
    assert weights(r, HALLS["10.8.0.1"]) == ["-1"] * 4
    assert r.cli("HGET", "userweight", "h1-allowed") == ""
    [first] = decision_ids(a, "10.8.0.1")
    assert re.search(r"count=4 skipped=1 outcome=ok decision=" + re.escape(first), a.stderr())
    stop(a)

    # Expired while no instance ran: still banned until one starts again.
    time.sleep(2.5)
    assert weights(r, HALLS["10.8.0.1"]) == ["-1"] * 4
    cfg_a, a = start_recording(daemon_factory, stack, logins, decisions=decisions)
    cfg_b, b = start_recording(daemon_factory, stack, logins, decisions=decisions, name="rampart-test-b")
    wait_for(lambda: weights(r, HALLS["10.8.0.1"]) == ["5", "", "", ""], what="the first decision lifted")

    # Both instances running: each decision is lifted by exactly one of them.
    ids = []
    for n, ip in enumerate(["10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5"]):
        cfg = cfg_a if n % 2 == 0 else cfg_b
        ipdisable(cfg, ip)
        ids += decision_ids(a if n % 2 == 0 else b, ip)
    assert len(ids) == 4
    every = [c for ip in ["10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5"] for c in HALLS[ip]]
    wait_for(lambda: len(lifted(a, b)) >= 5 and weights(r, every) == [""] * len(every), timeout=30,
             what="every decision lifted")
    time.sleep(0.6)  # a few more sweeps of both instances
    assert sorted(lifted(a, b)) == sorted([first] + ids)

    show = subprocess.run([RAMPARTCTL, "decisions", "show", "--config", os.path.join(a.dir, "config.yaml"), first],
                          capture_output=True, text=True, timeout=30)
    assert show.returncode == 0, show.stderr
    assert "state=lifted lifted_by=expiry" in show.stdout
    assert '"h1-dev0" previous="5"' in show.stdout
    assert '"h1-dev1" previous=none' in show.stdout

    metrics = metrics_text(cfg_a["http_port"])
    assert re.search(r"rampart_decisions_total [12]\b", metrics)
    assert 'rampart_decision_devices_lifted_total{outcome="removed"}' in metrics
    stop(a)
    stop(b)


def _pb_string(field, value):
    data = value.encode()
    return bytes([field << 3 | 2, len(data)]) + data


def _pb_varint(field, value):
    return bytes([field << 3, value])


def test_rivet_allow_closes_other_callers_at_accept(daemon_factory, stack, logins):
    cfg, d = start_recording(daemon_factory, stack, logins, rivet_allow=["127.0.0.1/32"])
    port = int(cfg["rivet_addr"].rsplit(":", 1)[1])
    before = stack.redis.cli("HLEN", "userweight")
    for frame in [
        rivet_frame(_pb_string(1, "nobody") + _pb_varint(5, 7) + _pb_varint(6, 9)),  # heartbeat
        rivet_frame(_pb_string(1, cfg["name"]) + _pb_string(2, "IPDisable") + _pb_varint(5, 1) + _pb_varint(6, 11),
               _pb_string(1, "10.8.0.2")),
    ]:
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(20)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(frame)
        except OSError:
            pass  # closed already
        try:
            assert s.recv(65536) == b""
        except ConnectionResetError:
            pass
        s.close()
    assert len(re.findall(r"refused connection from 127\.0\.0\.2:\d+: address not allowed", d.stdout())) == 2
    assert stack.redis.cli("HLEN", "userweight") == before
    assert "IPDisable audit" not in d.stderr()
    assert "rampart_rpc_refused_connections_total 2" in metrics_text(cfg["http_port"])
    # An allowed caller is served.
    assert "successfully added" in ipdisable(cfg, "10.8.0.9")
    stop(d)


def test_without_decisions_a_call_sends_only_its_hmsets(daemon_factory, stack, logins):
    cfg, d = start_recording(daemon_factory, stack, logins)
    monitor = subprocess.Popen(["redis-cli", "-p", str(stack.redis.port), "MONITOR"], stdout=subprocess.PIPE,
                               text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(monitor.stdout), daemon=True)
    reader.start()
    marker = '"ECHO" "end of the call"'
    try:
        assert monitor.stdout is not None
        wait_for(lambda: "OK" in (l.strip() for l in lines), what="MONITOR on")
        assert "successfully added 4 user to blacklist" in ipdisable(cfg, "10.8.0.6")
        # Redis runs commands in turn: what the call sent comes before a command sent after its reply.
        stack.redis.cli("ECHO", "end of the call")
        wait_for(lambda: any(l.rstrip().endswith(marker) for l in lines), what="the marker in MONITOR")
    finally:
        monitor.terminate()
        monitor.wait(timeout=10)
    reader.join(timeout=10)
    seen = [re.sub(r"^\S+ \[[^\]]*\] ", "", l.strip()) for l in lines if l.strip() and l.strip() != "OK"]
    commands = seen[:seen.index(marker)]
    assert len(commands) == 1, commands
    assert commands[0].startswith('"HMSET" "userweight" ')
    assert sorted(re.findall(r'"(h6-dev\d)" "-1"', commands[0])) == HALLS["10.8.0.6"]
    assert re.search(r'IPDisable audit: ip="10\.8\.0\.6" caller="127\.0\.0\.1:\d+" ext="" count=4 skipped=0 '
                     r"outcome=ok$", d.stderr(), re.M)
    stop(d)


def ctl(d, *args):
    return subprocess.run([RAMPARTCTL, *args[:2], "--config", os.path.join(d.dir, "config.yaml"), *args[2:]],
                          capture_output=True, text=True, timeout=30)


def test_operator_lists_revokes_and_unbans(daemon_factory, stack, logins):
    r = stack.redis
    prefix = f"ctl{os.getpid()}:"
    devs = HALLS["10.8.0.7"]
    r.cli("HSET", "userweight", devs[0], "5")
    r.cli("HSET", "userweight", devs[1], "8")
    cfg, d = start_recording(daemon_factory, stack, logins, decisions={"prefix": prefix})
    ipdisable(cfg, "10.8.0.7")
    [first] = decision_ids(d, "10.8.0.7")
    ipdisable(cfg, "10.8.0.7")
    second = [i for i in decision_ids(d, "10.8.0.7") if i != first][0]

    listed = ctl(d, "decisions", "list", "--ip", "10.8.0.7", "--since", "1h")
    assert listed.returncode == 0, listed.stderr
    assert [l.split()[0] for l in listed.stdout.splitlines()] == [second, first]
    assert 'ip="10.8.0.7" caller="127.0.0.1:' in listed.stdout and "expires=never state=active" in listed.stdout
    assert ctl(d, "decisions", "list", "--ip", "10.8.0.99").stdout == ""

    # Revoking the later decision leaves the devices banned by the earlier one.
    revoked = ctl(d, "decisions", "revoke", second)
    assert revoked.returncode == 0, revoked.stderr
    assert revoked.stdout == f"revoked {second}: restored=0 removed=0 covered=4 changed=0\n"
    assert weights(r, devs) == ["-1"] * 4
    again = ctl(d, "decisions", "revoke", second)
    assert again.returncode == 1 and "lifted already" in again.stderr

    # unban writes the recorded weight back; without one the field goes.
    un = ctl(d, "unban", devs[0], devs[2])
    assert un.returncode == 0, un.stderr
    assert un.stdout == (f"restored {devs[0]} to its previous weight 5\n"
                         "restored 1 and removed 1 of 2 devices in userweight\n")
    assert weights(r, devs) == ["5", "-1", "", "-1"]

    revoked = ctl(d, "decisions", "revoke", first)
    assert revoked.stdout == f"revoked {first}: restored=1 removed=1 covered=0 changed=0\n"
    assert weights(r, devs) == ["5", "8", "", ""]
    audit = r.cli("XRANGE", f"{prefix}audit", "-", "+")
    assert audit.count("revoke") == 2 and audit.count("unban") == 2
    stop(d)
