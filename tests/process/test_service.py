"""The whole service against the real parts: logins in through Kafka, IPDisable out to Redis."""
import re
import signal
import time
import urllib.request

from conftest import ipdisable, wait_for
from stack import login_event


def test_logins_to_blacklist_and_registration(daemon_factory, stack):
    cfg = stack.config()
    d = daemon_factory(cfg).start()
    d.wait_stderr("run rivet server")
    assert f"\tsuccessfully connect redis. [Addr: {cfg['redis']['addr']}, Index: 0]\n" in d.stderr()
    wait_for(lambda: stack.nacos.instances(cfg["name"]), what="the instance in Nacos")
    host = stack.nacos.instances(cfg["name"])[0]
    assert f'{host["ip"]}:{host["port"]}' == cfg["rivet_addr"]

    before = stack.sls.count()
    old = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() - 3600))
    events = []
    events += [login_event(100 + i, "10.9.0.1", f"hall-a-{i}") for i in range(30)]
    events += [login_event(200 + i, "10.9.0.2", f"hall-b-{i}") for i in range(20)]
    events += [login_event(300, "10.9.0.1", "too-old", when=old)]                 # outside 30 minutes
    events += [login_event(301, "10.9.0.1", "not-a-login", event=64)]             # bit 5 clear: not recorded
    events += [login_event(0, "10.9.0.1", "no-user")]                             # userid 0: not recorded
    stack.kafka.produce(stack.topic, events)
    wait_for(lambda: stack.sls.count() >= before + 51, timeout=60, what="records in the log service")
    assert "invalid message: " in d.stderr()

    r = ipdisable(cfg, "10.9.0.1")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "successfully added 30 user to blacklist" in r.stdout
    assert "\tneed add 30 blacklist userweight\n" in d.stderr()
    weights = stack.redis.cli("HGETALL", "userweight").split("\n")
    fields = dict(zip(weights[0::2], weights[1::2]))
    assert fields == {f"hall-a-{i}": "-1" for i in range(30)}

    # A quote in the address is searched for as that text and finds nothing.
    r = ipdisable(cfg, "10.9.0.1' or '1'='1")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "successfully added 0 user to blacklist" in r.stdout
    assert "\tneed add 0 blacklist userweight\n" in d.stderr()

    with urllib.request.urlopen(f"http://127.0.0.1:{cfg['http_port']}/metrics", timeout=10) as resp:
        metrics = resp.read().decode()
    assert 'rampart_rpc_calls_total{method="IPDisable",status="ok"} 2' in metrics
    assert "rampart_devices_blacklisted_total 30" in metrics
    assert re.search(r'rampart_log_records_total\{outcome="sent"\} (\d+)', metrics)
    assert re.search(r"rampart_login_messages_total (\d+)", metrics)

    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()
    assert stack.nacos.instances(cfg["name"]) == []
    assert re.search(r"service exit\. remaining threads: \d+", d.stderr())
    # The stop's last line stays the last one: what is destroyed after it (the jobs, their
    # clients, the libraries' static objects) writes nothing.
    assert re.search(r"\tservice exit\. remaining threads: \d+\n\Z", d.stderr()), d.stderr()[-2000:]
