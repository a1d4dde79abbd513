"""Repeat offenders on the running service, two instances sharing Redis: bans within the repeat window last
ban_ttl x factor^(earlier bans), up to repeat_max_ttl; a ban after the window is back to ban_ttl; devices of
one call with different histories get decisions of their own; every lift, by either instance, gives back
the weight a device had before its first ban exactly once; an operator revokes a hall's decisions at once."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import RAMPARTCTL, ipdisable, produce_hall_logins, start_recording, wait_for

X, Y = "10.41.0.1", "10.41.0.2"
DEVICES = {X: ["r-a", "r-b", "r-c"], Y: ["r-a", "r-d"]}
CODES = sorted({c for devs in DEVICES.values() for c in devs})
# The test's bans must overlap: each one is made while the earlier ones still ban the devices.
# Expiry counts whole seconds from the second a decision was made, so a decision lasts between
# TTL - 1 and TTL seconds; TTL leaves room for the calls of a loaded machine. The window outlasts
# the bans' calls and has passed by the time the longest ban is lifted.
TTL = 5
MAX_TTL = 3 * TTL
WINDOW = 2 * TTL


@pytest.fixture(scope="module")
def logins(stack):
    return produce_hall_logins(stack, 3000, DEVICES)


def ctl(d, *args):
    p = subprocess.run([RAMPARTCTL, *args[:2], "--config", os.path.join(d.dir, "config.yaml"), *args[2:]],
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout


def ban(cfg, ip):
    p = ipdisable(cfg, ip)
    assert p.returncode == 0, p.stderr
    return time.time()


def listed(d, ip):
    """The hall's decisions, oldest first, from decisions list -o json."""
    return list(reversed(json.loads(ctl(d, "decisions", "list", "--ip", ip, "-o", "json"))["decisions"]))


def lifts(*daemons):
    return [dict(re.findall(r"(\w+)=(\S+)", m)) for d in daemons
            for m in re.findall(r"decision lifted: (.*)$", d.stderr(), re.M)]


def weight(redis, code):
    return redis.cli("HGET", "userweight", code)


@pytest.fixture(autouse=True)
def clean_weights(stack):
    """The tests' devices start without a field and leave none behind, also when a test fails."""
    stack.redis.cli("HDEL", "userweight", *CODES)
    yield
    stack.redis.cli("HDEL", "userweight", *CODES)


def test_bans_grow_with_repeats_and_each_lift_restores_once(daemon_factory, stack, logins):
    r = stack.redis
    prefix = f"rep{os.getpid()}:"
    decisions = {"prefix": prefix, "ban_ttl": f"{TTL}s", "repeat_factor": 2, "repeat_max_ttl": f"{MAX_TTL}s",
                 "repeat_window": f"{WINDOW}s", "expiry_check": "100ms"}
    r.cli("HSET", "userweight", "r-a", "5")
    cfg_a, a = start_recording(daemon_factory, stack, logins, decisions=decisions)
    cfg_b, b = start_recording(daemon_factory, stack, logins, decisions=decisions, name="rampart-test-b")

    ban(cfg_a, X)
    ban(cfg_b, X)
    ban(cfg_a, X)
    last = ban(cfg_b, Y)  # r-a a fourth time, r-d a first
    x = listed(a, X)
    assert [(d["expires"] - d["time"], d["earlier_bans"]) for d in x] == \
        [(TTL, 0), (2 * TTL, 1), (MAX_TTL, 2)]  # 4 x TTL capped
    [y] = [d for d in listed(a, Y) if not d["parent"]]
    assert (y["expires"] - y["time"], y["earlier_bans"], y["count"]) == (TTL, 0, 1)  # r-d
    [escalated] = y["escalated"]
    shown = json.loads(ctl(a, "decisions", "show", y["id"], "-o", "json"))
    assert sorted((dev["code"], dev["expires"] - y["time"], dev["earlier_bans"], dev["decision"])
                  for dev in shown["devices"]) == [("r-a", MAX_TTL, 3, escalated), ("r-d", TTL, 0, y["id"])]
    text = ctl(a, "decisions", "show", y["id"])
    assert re.search(r'^"r-a" previous="-1" expires=\S+ earlier_bans=3 decision=' + escalated + "$", text, re.M)
    assert re.search(r'^"r-d" previous=none expires=\S+ earlier_bans=0$', text, re.M)
    assert re.search(r'IPDisable audit: ip="10\.41\.0\.2" .* decision=' + y["id"] + " escalated=" + escalated + "$",
                     b.stderr(), re.M)

    # Every decision lifted, by one instance or the other; r-a's 5 comes back once.
    wait_for(lambda: len(lifts(a, b)) == 5, timeout=MAX_TTL + 30, what="five lifts")
    assert [weight(r, c) for c in ["r-a", "r-b", "r-c", "r-d"]] == ["5", "", "", ""]
    done = lifts(a, b)
    assert sorted(l["id"] for l in done) == sorted([d["id"] for d in x] + [y["id"], escalated])
    assert sum(int(l["restored"]) for l in done) == 1
    assert sum(int(l["removed"]) for l in done) == 3  # r-b, r-c, r-d

    # Past the window the history is forgotten: ban_ttl again, and one decision for the call.
    wait_for(lambda: time.time() > last + WINDOW + 1, timeout=WINDOW + 5, what="the repeat window to pass")
    ban(cfg_a, Y)
    known = {d["id"] for d in x} | {y["id"], escalated}
    # Picked by id, not by state: the new decision may be lifted already when listed.
    [again] = [d for d in listed(a, Y) if d["id"] not in known]
    assert (again["expires"] - again["time"], again["earlier_bans"], again["escalated"]) == (TTL, 0, [])
    wait_for(lambda: len(lifts(a, b)) == 6, timeout=TTL + 30, what="the last lift")
    assert weight(r, "r-a") == "5"
    for d in (a, b):
        d.signal(signal.SIGTERM)
        assert d.wait() == 0, d.stderr()


def test_revoke_by_hall_lifts_every_active_decision(daemon_factory, stack, logins):
    r = stack.redis
    prefix = f"hall{os.getpid()}:"
    r.cli("HSET", "userweight", "r-b", "9")
    cfg, d = start_recording(daemon_factory, stack, logins, decisions={"prefix": prefix})
    ban(cfg, X)
    ban(cfg, X)
    ban(cfg, Y)
    first, second = [x["id"] for x in listed(d, X)]
    out = ctl(d, "decisions", "revoke", "--hall", X)
    # Newest first: the later decision's devices are still covered by the earlier one.
    assert out == (f"revoked {second}: restored=0 removed=0 covered=3 changed=0\n"
                   f"revoked {first}: restored=1 removed=1 covered=1 changed=0\n"
                   f'revoked 2 decisions for hall "{X}": restored=1 removed=1 covered=4 changed=0\n')
    assert [weight(r, c) for c in DEVICES[X]] == ["-1", "9", ""]  # r-a still banned through hall Y
    assert [x["state"] for x in listed(d, X)] == ["lifted", "lifted"]
    assert ctl(d, "decisions", "revoke", "--hall", X) == f'revoked 0 decisions for hall "{X}": ' \
                                                        "restored=0 removed=0 covered=0 changed=0\n"
    ctl(d, "decisions", "revoke", "--hall", Y)
    assert weight(r, "r-a") == ""
    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()
