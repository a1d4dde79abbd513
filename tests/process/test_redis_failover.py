"""IPDisable behind Redis sentinels while the master changes: a graceful SENTINEL FAILOVER and a master
killed with SIGKILL, with and without the decisions ledger. A call either succeeds with every device
written on the new master or answers an error naming exactly the devices not written; the next call
works on the new master without a restart; a decision made across the failover lifts exactly once."""
import itertools
import os
import re
import signal
import subprocess

import pytest

from conftest import RAMPARTCTL, metrics_text, wait_for, wait_serving
from stack import SentinelGroup
from test_faults import record_logins
from test_redis_secured import ready
from test_vanishing_peers import hold_next_query

HALL, CODES = "10.37.9.1", 20000
DEVICES = [f"{HALL}-dev-{i}" for i in range(CODES)]
FAILED = re.compile(r"failed add blacklist user to userweight, devicecode: (\S+), error: ")
_groups = itertools.count()


@pytest.fixture(scope="module")
def logins(stack, daemon_factory_module):
    """20 000 devices behind one hall in the log service, recorded once for the module."""
    d = daemon_factory_module(config(stack)).start()
    d.wait_stderr("run rivet server")
    record_logins(stack, HALL, CODES)
    d.signal(signal.SIGTERM)
    d.wait()


@pytest.fixture(scope="module")
def daemon_factory_module():
    from conftest import Daemon
    made = []

    def make(cfg):
        made.append(Daemon(cfg))
        return made[-1]

    yield make
    for d in made:
        d.close()


def config(stack, **overrides):
    cfg = stack.config(**overrides)
    cfg["kafka"] = dict(cfg["kafka"], groupid=f"failover-{os.getpid()}-{next(_groups)}")
    return cfg


def ipdisable_in_background(cfg):
    return subprocess.Popen([RAMPARTCTL, "ipdisable", "--addr", cfg["rivet_addr"], "--service", cfg["name"], HALL],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def banned_on(redis):
    """The devices of the hall holding -1 on `redis`."""
    auth = ["--no-auth-warning", "-a", redis.password] if redis.password else []
    out = subprocess.run(["redis-cli", "-p", str(redis.port), *auth, "--no-raw", "HGETALL", "userweight"],
                         capture_output=True, text=True, check=True).stdout
    values = re.findall(r'"([^"]*)"', out)
    return {values[i] for i in range(0, len(values) - 1, 2) if values[i + 1] == "-1"}


PASSWORD, SENTINEL_PASSWORD = "Redis-pw-37", "Sentinel-pw-37"


@pytest.mark.parametrize("how,ledger,secured", [("failover", False, False), ("failover", True, False),
                                                ("sigkill", False, False), ("sigkill", True, False),
                                                ("failover", False, True)])
def test_ipdisable_across_a_change_of_master(daemon_factory, stack, logins, how, ledger, secured):
    group = SentinelGroup(password=PASSWORD if secured else None,
                          sentinel_password=SENTINEL_PASSWORD if secured else None)
    try:
        redis = {"sentinels": group.addrs, "master_name": group.name}
        if secured:  # passwords towards Redis and the sentinels, logged at the most verbose level
            redis.update(password=PASSWORD, sentinel_password=SENTINEL_PASSWORD)
        overrides = {"redis": redis}
        kept = DEVICES[::97]  # devices with a weight of their own before the ban
        if ledger:
            overrides["decisions"] = {"ban_ttl": "8s", "expiry_check": "200ms"}
            group.master.cli("HSET", "userweight", *[x for c in kept for x in (c, "7")])
            wait_for(lambda: group.replica.cli("HLEN", "userweight") == str(len(kept)), what="the weights replicated")
        if secured:
            overrides["loglevel"] = -1
        cfg = config(stack, **overrides)
        d = daemon_factory(cfg).start()
        wait_serving(d, cfg)
        assert f"successfully connect redis. [Addr: 127.0.0.1:{group.master.port}, Index: 0]" in d.stderr()

        # The call's query is held while the master changes; its writes meet the change.
        held = hold_next_query(stack.sls, 1500)
        call = ipdisable_in_background(cfg)
        wait_for(held, what="the query to reach the log service")
        if how == "failover":
            was = group.failover()
        else:
            was = group.master.port
            group.master.proc.kill()
            group.master.proc.wait()
        out, err = call.communicate(timeout=120)
        wait_for(lambda: group.settled(was), timeout=60, what="every sentinel naming the new master")
        new = group.current()

        failed = set(FAILED.findall(d.stderr()))
        if call.returncode == 0:
            assert f"successfully added {CODES} user to blacklist" in out
            assert not failed
            assert banned_on(new) == set(DEVICES)
        else:
            assert err.startswith("error: "), out + err
            assert failed and failed == set(DEVICES) - banned_on(new)

        # The next call works on the new master without a restart.
        r = subprocess.run([RAMPARTCTL, "ipdisable", "--addr", cfg["rivet_addr"], "--service", cfg["name"], HALL],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert banned_on(new) == set(DEVICES)
        assert f"redis master is now 127.0.0.1:{new.port} (was 127.0.0.1:{was})" in d.stderr()
        assert re.search(r"^rampart_redis_master_changes_total [1-9]", metrics_text(cfg["http_port"]), re.M)
        wait_for(lambda: ready(cfg) == (200, {"ready": True, "notes": {"redis": f"master 127.0.0.1:{new.port}"}}),
                 what="/ready naming the new master")
        assert PASSWORD not in d.stdout() + d.stderr() and SENTINEL_PASSWORD not in d.stdout() + d.stderr()

        # rampartctl finds the new master through the same keys.
        config_file = os.path.join(d.dir, "config.yaml")
        if ledger:
            listed = subprocess.run([RAMPARTCTL, "decisions", "list", "--config", config_file], capture_output=True,
                                    text=True, timeout=60)
            assert listed.returncode == 0 and f'ip="{HALL}"' in listed.stdout, listed.stderr
        else:
            un = subprocess.run([RAMPARTCTL, "unban", "--config", config_file, DEVICES[0]], capture_output=True,
                                text=True, timeout=60)
            assert un.returncode == 0, un.stderr
            assert banned_on(new) == set(DEVICES[1:])
            checked = subprocess.run([RAMPARTCTL, "check-config", "--connect", config_file], capture_output=True,
                                     text=True, timeout=120)
            line = f"redis master {group.name} (sentinels): ok ("
            assert f"{line}{'AUTH, ' if secured else ''}PING, master 127.0.0.1:{new.port})" in checked.stdout, \
                checked.stdout + checked.stderr

        if ledger:
            # Both decisions expire on the new master: every weight comes back once, none stays banned.
            ids = re.findall(r"IPDisable audit: .* decision=(\S+)", d.stderr())
            wait_for(lambda: len(re.findall(r"decision lifted: id=\S+ by=expiry", d.stderr())) >= len(ids),
                     timeout=60, what="the decisions lifted")
            lifted = re.findall(r"decision lifted: id=(\S+) by=expiry", d.stderr())
            assert sorted(lifted) == sorted(ids)
            assert banned_on(new) == set()
            assert new.cli("HLEN", "userweight") == str(len(kept))
            assert {new.cli("HGET", "userweight", c) for c in kept} == {"7"}
    finally:
        group.stop()


def test_a_dead_replica_does_not_stop_the_bans(daemon_factory, stack, logins):
    """The master's only replica killed: a write's WAIT falls short, but no replica was promoted,
    so the write stands on the master, and later calls no longer wait for the replica."""
    group = SentinelGroup()
    try:
        cfg = config(stack, redis={"sentinels": group.addrs, "master_name": group.name})
        d = daemon_factory(cfg).start()
        wait_serving(d, cfg)
        group.replica.proc.kill()
        group.replica.proc.wait()
        for _ in range(2):
            r = subprocess.run([RAMPARTCTL, "ipdisable", "--addr", cfg["rivet_addr"], "--service", cfg["name"],
                                HALL], capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
            assert banned_on(group.master) == set(DEVICES)
            group.master.cli("DEL", "userweight")
        assert "redis master is now" not in d.stderr()
        assert not FAILED.findall(d.stderr())
    finally:
        group.stop()


def test_with_no_master_left_a_call_fails_naming_every_device(daemon_factory, stack, logins):
    """Master and replica both killed: the call looks for a new master for a bounded time, then
    answers an error naming Redis, with one error line for each device of the hall."""
    group = SentinelGroup()
    try:
        cfg = config(stack, redis={"sentinels": group.addrs, "master_name": group.name})
        d = daemon_factory(cfg).start()
        wait_serving(d, cfg)
        for r in group.redis:
            r.proc.kill()
            r.proc.wait()
        r = subprocess.run([RAMPARTCTL, "ipdisable", "--addr", cfg["rivet_addr"], "--service", cfg["name"], HALL],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 1, r.stdout + r.stderr
        assert f"redis 127.0.0.1:{group.master.port}: connect: Connection refused" in r.stderr, r.stderr
        assert sorted(FAILED.findall(d.stderr())) == sorted(DEVICES)
        assert d.proc.poll() is None
    finally:
        group.stop()
