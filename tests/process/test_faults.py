"""Faults of the real parts while the daemon runs: it reports them, keeps serving and loses nothing."""
import signal
import subprocess
import time

import pytest

from conftest import ipdisable, wait_for, wait_serving
from stack import Stack, login_event


@pytest.fixture
def own_stack():
    st = Stack()
    yield st
    st.stop()


def start(daemon_factory, stack, **overrides):
    cfg = stack.config(**overrides)
    d = daemon_factory(cfg).start()
    wait_serving(d, cfg)
    return cfg, d


def record_logins(stack, hall, n, start_id=1):
    before = stack.sls.count()
    stack.kafka.produce(stack.topic, [login_event(start_id + i, hall, f"{hall}-dev-{i}") for i in range(n)])
    wait_for(lambda: stack.sls.count() >= before + n, timeout=90, what=f"{n} records")


def test_redis_killed_then_back(daemon_factory, own_stack):
    cfg, d = start(daemon_factory, own_stack)
    record_logins(own_stack, "10.1.1.1", 120)
    own_stack.redis.stop()
    r = ipdisable(cfg, "10.1.1.1")
    assert r.returncode == 1, r.stdout + r.stderr  # an error reply
    assert "failed add blacklist user to userweight, devicecode: 10.1.1.1-dev-" in d.stderr()
    own_stack.redis.start()
    r = ipdisable(cfg, "10.1.1.1")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "successfully added 120 user to blacklist" in r.stdout
    assert own_stack.redis.cli("HLEN", "userweight") == "120"
    assert d.proc.poll() is None


def test_log_service_unavailable_then_recovers_nothing_lost(daemon_factory, own_stack):
    cfg, d = start(daemon_factory, own_stack)
    record_logins(own_stack, "10.1.1.2", 10)  # the producer and the group are warm
    own_stack.sls.fault(op="PutLogs", status=503, count=4, error_code="ServerBusy", message="busy")
    before = own_stack.sls.count()
    own_stack.kafka.produce(own_stack.topic, [login_event(1000 + i, "10.1.1.2", f"retry-{i}") for i in range(200)])
    wait_for(lambda: own_stack.sls.count() >= before + 200, timeout=120, what="every record after the retries")
    assert own_stack.sls.count() == before + 200
    assert d.proc.poll() is None


@pytest.mark.parametrize("status,code", [(400, "ParameterInvalid")])
def test_log_service_refusal_is_given_up_and_logged(daemon_factory, own_stack, status, code):
    # Answers no retry can fix give the batch up at once (a 401 or a 404 is retried: see
    # test_delivery.py and test_operator_faults.py).
    cfg, d = start(daemon_factory, own_stack)
    record_logins(own_stack, "10.1.1.3", 5)
    own_stack.sls.fault(op="PutLogs", status=status, count=1000, error_code=code, message="refused")
    own_stack.kafka.produce(own_stack.topic, [login_event(2000, "10.1.1.3", "refused")])
    wait_for(lambda: "[ERROR] gave up sending 1 records to logstore login_for_defense" in d.stdout(), timeout=150,
             what="the give-up line on standard output")
    own_stack.sls.clear_faults()
    record_logins(own_stack, "10.1.1.3", 5, start_id=3000)  # later records still flow
    assert d.proc.poll() is None


def test_nacos_gone_and_back_registers_again(daemon_factory, own_stack):
    cfg, d = start(daemon_factory, own_stack)
    wait_for(lambda: own_stack.nacos.instances(cfg["name"]), what="registration")
    own_stack.nacos.stop()
    time.sleep(12)  # more than two beat intervals
    own_stack.nacos.restart()
    wait_for(lambda: own_stack.nacos.instances(cfg["name"]), timeout=60, what="registration again")
    r = ipdisable(cfg, "10.1.1.4")
    assert r.returncode == 0, r.stdout + r.stderr
    assert d.proc.poll() is None


def test_sigterm_under_load_keeps_committed_logins(daemon_factory, own_stack):
    cfg, d = start(daemon_factory, own_stack)
    record_logins(own_stack, "10.1.1.5", 10)
    base = own_stack.sls.count()
    total = 3000
    own_stack.kafka.produce(own_stack.topic, [login_event(5000 + i, "10.1.1.5", f"load-{i}") for i in range(total)])
    wait_for(lambda: own_stack.sls.count() > base, timeout=60, what="the load to start arriving")
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=90) == 0, d.stderr()
    # What the group did not commit is delivered to the next member; all the rest must be recorded.
    rest = subprocess.run(["kcat", "-b", own_stack.kafka.bootstrap, "-G", cfg["kafka"]["groupid"],
                           "-X", "auto.offset.reset=earliest", "-e", "-q", own_stack.topic],
                          capture_output=True, text=True, timeout=120).stdout.split("\n")
    redelivered = sum(1 for line in rest if '"load-' in line)
    committed = total - redelivered
    wait_for(lambda: own_stack.sls.count() - base >= committed, timeout=30,
             what=f"{committed} committed logins in the log service (have {own_stack.sls.count() - base})")


def test_kafka_gone_and_back_resumes_without_skipping(daemon_factory, own_stack):
    cfg, d = start(daemon_factory, own_stack)
    record_logins(own_stack, "10.1.1.6", 50)
    own_stack.kafka.proc.send_signal(signal.SIGUSR1)  # every broker down
    wait_for(lambda: "brokers down" in open(own_stack.kafka.err_path).read(), what="the brokers going down")
    wait_for(lambda: "kafka consumer error: " in d.stdout(), timeout=60, what="the consumer's error line")
    own_stack.kafka.proc.send_signal(signal.SIGUSR2)  # back, with their data and the group's offsets
    wait_for(lambda: "brokers up" in open(own_stack.kafka.err_path).read(), what="the brokers coming back")
    record_logins(own_stack, "10.1.1.6", 300, start_id=100)
    # Nothing was skipped: every login of both rounds is in the log service, each once (no restart
    # of the member, so nothing is delivered again either).
    assert own_stack.sls.count() == 350
    assert d.proc.poll() is None
