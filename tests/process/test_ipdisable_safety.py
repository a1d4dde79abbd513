"""IPDisable's safety keys on the running service: the device cap, simulated calls (by config and per
call), callers with tokens, ban notifications; what each call answers, what reaches Redis, the audit line,
the counters and what a notification receiver gets."""
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import RAMPARTCTL, free_port, metrics_text, produce_hall_logins, start_recording, wait_for
from stack import WebhookReceiver

SMALL, BIG = "10.40.0.1", "10.40.0.2"
HALLS = {SMALL: [f"s-dev{i}" for i in range(3)], BIG: [f"b-dev{i}" for i in range(6)]}
TOKEN = "ops-3f1c9a"


@pytest.fixture(scope="module")
def logins(stack):
    return produce_hall_logins(stack, 2000, HALLS)


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "ctl.token"
    path.write_text("ctl-77e2b1\n")
    return str(path)


def call(d, ip, *extra):
    """rampartctl ipdisable: with the daemon's config (address, name, token) unless `extra` names the address."""
    config = [] if "--addr" in extra else ["--config", os.path.join(d.dir, "config.yaml")]
    return subprocess.run([RAMPARTCTL, "ipdisable", *config, *extra, ip], capture_output=True, text=True, timeout=60)


class Monitor:
    """Redis MONITOR while the block runs: the commands that touched userweight."""

    def __init__(self, redis):
        self.redis = redis

    def __enter__(self):
        self.proc = subprocess.Popen(["redis-cli", "-p", str(self.redis.port), "MONITOR"], stdout=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True)
        self.reader.start()
        wait_for(lambda: self.lines, what="MONITOR on")  # its "OK"
        return self

    def __exit__(self, *exc):
        # A marker command seen on the stream: everything before it has been read.
        self.redis.cli("ECHO", "monitor-end")
        wait_for(lambda: any("monitor-end" in l for l in self.lines), what="the marker on MONITOR")
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def writes(self):
        return [l for l in self.lines if re.search(r'"(HSET|HMSET|HDEL|HSETNX)" "userweight"', l)]


def weights(redis, ip):
    return [redis.cli("HGET", "userweight", c) for c in HALLS[ip]]


def audit(d, ip):
    return re.findall(r'IPDisable audit: ip="' + re.escape(ip) + r'" (.*)$', d.stderr(), re.M)


def test_cap_tokens_and_dry_run_answer_and_write_as_they_should(daemon_factory, stack, logins, token_file):
    r = stack.redis
    prefix = f"safe{os.getpid()}:"
    cfg, d = start_recording(daemon_factory, stack, logins, decisions={"prefix": prefix, "max_devices": 5},
                   rivet_tokens=[{"name": "ops", "token": TOKEN}, {"name": "rampartctl", "token_file": token_file}])
    wrong = secret_file(token_file, "wrong", "not-the-token")
    plain = ["--addr", cfg["rivet_addr"], "--service", cfg["name"]]  # no config: no token

    cases = [
        # (what, rampartctl arguments, hall, exit status, what it prints)
        ("no token", plain, SMALL, 1, "error: unauthorized\n"),
        ("wrong token", plain + ["--token-file", wrong], SMALL, 1, "error: unauthorized\n"),
        ("over the cap", ["--token-file", token_file], BIG, 1,
         "error: refused: 6 devices exceed decisions.max_devices 5\n"),
        ("dry run", ["--token-file", token_file, "--dry-run"], SMALL, 0,
         "status: 0\nmessage: successfully added 3 user to blacklist\n"),
        ("dry run over the cap, token from the config", ["--dry-run"], BIG, 1,
         "error: refused: 6 devices exceed decisions.max_devices 5\n"),
    ]
    with Monitor(r) as mon:
        for what, args, ip, code, reply in cases:
            p = call(d, ip, *args)
            assert p.returncode == code, (what, p.stdout, p.stderr)
            assert (p.stdout if code == 0 else p.stderr) == reply, what
    assert mon.writes() == [], mon.writes()
    assert weights(r, SMALL) == [""] * 3 and weights(r, BIG) == [""] * 6

    refused = re.findall(r'WARN.*IPDisable refused: caller="127\.0\.0\.1:\d+" token (\w+)', d.stderr())
    assert refused == ["missing", "wrong"]
    assert TOKEN not in d.stderr() + d.stdout() and "not-the-token" not in d.stderr() + d.stdout()
    lines = audit(d, SMALL) + audit(d, BIG)
    assert len(lines) == 3, lines  # the unauthorized calls are not let in
    assert all('caller_name="rampartctl"' in l for l in lines)
    assert re.search(r"count=6 skipped=0 outcome=refused$", audit(d, BIG)[0])
    assert re.search(r"count=6 skipped=0 outcome=refused simulated=true$", audit(d, BIG)[1])
    assert re.search(r"count=3 skipped=0 outcome=ok simulated=true decision=\S+$", audit(d, SMALL)[0])

    # The one real call: written, named after its token, recorded.
    ok = subprocess.run([RAMPARTCTL, "ipdisable", *plain, "--token-file", secret_file(token_file, "ops", TOKEN),
                         SMALL], capture_output=True, text=True, timeout=60)
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout == "status: 0\nmessage: successfully added 3 user to blacklist\n"
    assert weights(r, SMALL) == ["-1"] * 3
    assert re.search(r'caller_name="ops" ext="" count=3 skipped=0 outcome=ok decision=\S+$', audit(d, SMALL)[-1])

    # A heartbeat needs no token.
    ping = subprocess.run([RAMPARTCTL, "ping", cfg["rivet_addr"]], capture_output=True, text=True, timeout=30)
    assert ping.returncode == 0, ping.stderr

    listed = subprocess.run([RAMPARTCTL, "decisions", "list", "--config", os.path.join(d.dir, "config.yaml")],
                            capture_output=True, text=True, timeout=30)
    states = re.findall(r'ip="([^"]+)" .*state=(\w+)', listed.stdout)
    assert states == [(SMALL, "active"), (SMALL, "simulated")], listed.stdout
    for filters, want in [(["--caller", "ops"], ["active"]), (["--caller", "rampartctl"], ["simulated"]),
                          (["--caller", "127.0.0.1"], ["active", "simulated"]), (["--state", "simulated"], ["simulated"]),
                          (["--state", "lifted"], []), (["--caller", "ops", "--state", "simulated"], [])]:
        p = subprocess.run([RAMPARTCTL, "decisions", "list", "--config", os.path.join(d.dir, "config.yaml"), *filters,
                            "-o", "json"], capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, p.stderr
        assert [x["state"] for x in json.loads(p.stdout)["decisions"]] == want, filters
    bad = subprocess.run([RAMPARTCTL, "decisions", "list", "--config", os.path.join(d.dir, "config.yaml"), "--state",
                          "gone"], capture_output=True, text=True, timeout=30)
    assert (bad.returncode, bad.stderr) == (64, '--state wants active, lifted or simulated, not "gone"\n')

    metrics = metrics_text(cfg["http_port"])
    for c in HALLS[SMALL]:
        r.cli("HDEL", "userweight", c)
    for line in ['rampart_rpc_unauthorized_total{reason="missing"} 1',
                 'rampart_rpc_unauthorized_total{reason="wrong"} 1',
                 'rampart_ipdisable_refused_total{reason="max_devices"} 2',
                 "rampart_ipdisable_simulated_total 1"]:
        assert line in metrics, line
    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()


def secret_file(beside, name, token):
    path = os.path.join(os.path.dirname(beside), name + ".token")
    with open(path, "w") as f:
        f.write(token + "\n")
    return path


def test_simulate_records_every_call_and_writes_nothing(daemon_factory, stack, logins):
    r = stack.redis
    prefix = f"sim{os.getpid()}:"
    _, d = start_recording(daemon_factory, stack, logins, decisions={"prefix": prefix, "simulate": True})
    r.cli("HSET", "userweight", HALLS[BIG][0], "7")
    with Monitor(r) as mon:
        p = call(d, BIG)
        assert p.returncode == 0, p.stderr
        assert p.stdout == "status: 0\nmessage: successfully added 6 user to blacklist\n"
    assert mon.writes() == []
    assert weights(r, BIG) == ["7"] + [""] * 5
    [line] = audit(d, BIG)
    [decision] = re.findall(r"outcome=ok simulated=true decision=(\S+)$", line)
    show = subprocess.run([RAMPARTCTL, "decisions", "show", "--config", os.path.join(d.dir, "config.yaml"), decision],
                          capture_output=True, text=True, timeout=30)
    assert "state=simulated" in show.stdout
    assert f'"{HALLS[BIG][0]}" previous="7"' in show.stdout
    # Nothing to lift: a revoke finds no active decision.
    revoke = subprocess.run([RAMPARTCTL, "decisions", "revoke", "--config", os.path.join(d.dir, "config.yaml"),
                             decision], capture_output=True, text=True, timeout=30)
    assert revoke.returncode == 1
    assert weights(r, BIG) == ["7"] + [""] * 5
    r.cli("HDEL", "userweight", HALLS[BIG][0])
    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()


@pytest.fixture
def receiver():
    w = WebhookReceiver()
    yield w
    w.stop()


def test_notifications_reach_the_receiver_and_a_dead_one_fails_no_ban(daemon_factory, stack, logins, receiver):
    r = stack.redis
    cfg, d = start_recording(daemon_factory, stack, logins,
                   decisions={"prefix": f"note{os.getpid()}:", "ban_ttl": "2s", "expiry_check": "100ms",
                              "notify_url": receiver.url("/bans")})
    before = time.time()
    assert call(d, SMALL).returncode == 0
    [first] = re.findall(r"outcome=ok decision=(\S+)$", audit(d, SMALL)[-1])
    revoke = subprocess.run([RAMPARTCTL, "decisions", "revoke", "--config", os.path.join(d.dir, "config.yaml"), first],
                            capture_output=True, text=True, timeout=30)
    assert revoke.returncode == 0, revoke.stderr
    assert call(d, SMALL).returncode == 0
    [second] = re.findall(r"outcome=ok decision=(\S+)$", audit(d, SMALL)[-1])
    wait_for(lambda: len(receiver.received) == 4, timeout=30, what="two bans and two lifts notified")
    docs = sorted((p["body"] for p in receiver.received), key=lambda b: ([first, second].index(b["id"]), b["event"]))
    ban, lift = docs[0], docs[1]
    assert [(b["event"], b["id"]) for b in docs] == [("ban", first), ("lift", first), ("ban", second),
                                                     ("lift", second)]
    assert {k: ban[k] for k in ["hall", "count", "outcome", "simulated", "escalated", "caller_name"]} == \
        {"hall": SMALL, "count": 3, "outcome": "ok", "simulated": False, "escalated": [], "caller_name": ""}
    assert re.fullmatch(r"127\.0\.0\.1:\d+", ban["caller"])
    assert before + 2 - 1 <= ban["expires"] <= time.time() + 2
    assert (lift["outcome"], lift["by"], lift["hall"], lift["count"], lift["removed"]) == ("lifted", "revoke", SMALL,
                                                                                          3, 3)
    assert docs[3]["by"] == "expiry"
    assert all(p["path"].startswith("/bans") for p in receiver.received)
    assert 'rampart_ban_notifications_total{outcome="sent"} 3' in metrics_text(cfg["http_port"])  # one by rampartctl
    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()

    # Nobody listens: the ban is written and answered all the same; the failure is counted and logged.
    dead = f"http://127.0.0.1:{free_port()}/bans?token=n0tlogged"
    cfg, d = start_recording(daemon_factory, stack, logins, decisions={"prefix": f"dead{os.getpid()}:", "notify_url": dead})
    p = call(d, SMALL)
    assert p.returncode == 0 and "successfully added 3 user to blacklist" in p.stdout, p.stderr
    assert [r.cli("HGET", "userweight", c) for c in HALLS[SMALL]] == ["-1"] * 3
    wait_for(lambda: 'rampart_ban_notifications_total{outcome="failed"} 1' in metrics_text(cfg["http_port"]),
             timeout=30, what="the failed notification counted")
    assert re.search(r"WARN.*ban notification to http://127\.0\.0\.1:\d+/bans\?token=\*\*\* failed", d.stderr())
    assert "n0tlogged" not in d.stderr() + d.stdout()
    for c in HALLS[SMALL]:
        r.cli("HDEL", "userweight", c)
    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()
