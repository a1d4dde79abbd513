"""Every login reaches the log service through crashes, outages and refusals (at least once).

Each row produces logins with distinct device codes at a steady rate, injects a fault while they
flow, recovers, and then finds every login in the log-service emulator at least once. Repeats are
reported, not failed: at-least-once allows them."""
import re
import signal
import threading
import time

import pytest

from conftest import metrics_text, wait_for
from stack import Stack, login_event

TOTAL = 1500
RATE = 250  # logins per second
# What the daemon's memory may reach beyond the producer's budget (100 MiB) during an outage.
RSS_LIMIT_KIB = (100 + 160) * 1024


class SteadyProducer(threading.Thread):
    """Produces TOTAL logins of distinct devices "<prefix>-<i>" at RATE per second."""

    def __init__(self, stack, prefix):
        super().__init__(daemon=True)
        self.stack, self.prefix = stack, prefix
        self.codes = [f"{prefix}-{i}" for i in range(TOTAL)]

    def run(self):
        chunk = RATE // 5
        for start in range(0, TOTAL, chunk):
            began = time.monotonic()
            self.stack.kafka.produce(self.stack.topic, [login_event(10_000 + i, "10.9.0.1", self.codes[i])
                                                        for i in range(start, min(start + chunk, TOTAL))])
            time.sleep(max(0.0, 0.2 - (time.monotonic() - began)))


def start(daemon_factory, cfg):
    d = daemon_factory(cfg).start()
    d.wait_stderr("run rivet server")
    return d


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def metrics(cfg):
    return metrics_text(cfg["http_port"])


def start_flowing(daemon_factory, st, cfg, producer, arrived):
    """Starts the daemon and the producer; returns the daemon once `arrived` logins are in the log service."""
    d = start(daemon_factory, cfg)
    producer.start()
    wait_for(lambda: st.sls.count() >= arrived, timeout=60, what="logins arriving")
    return d


def sigkill_then_restart(daemon_factory, st, cfg, producer):
    # Past a background commit (every 5 s) with batches still on their way.
    d = start_flowing(daemon_factory, st, cfg, producer, 600)
    d.signal(signal.SIGKILL)
    d.wait()
    producer.join()
    # The same group again: it resumes from what the dead member committed.
    return start(daemon_factory, cfg), 0


def outage_503_then_recovery(daemon_factory, st, cfg, producer):
    d = start_flowing(daemon_factory, st, cfg, producer, 100)
    st.sls.fault(op="PutLogs", status=503, count=1_000_000, error_code="ServerBusy", message="busy")
    peak = 0
    for _ in range(60):  # 15 s of outage
        peak = max(peak, rss_kib(d.proc.pid))
        time.sleep(0.25)
    assert d.proc.poll() is None
    assert "[ERROR] sending to the log service fails: the log service fails or is unavailable " \
           f"(HTTP 503 ServerBusy: busy) from http://{st.sls.endpoint}; the records wait and are retried" in d.stdout()
    assert 'rampart_log_producer_accepting 0' in metrics(cfg)
    st.sls.clear_faults()
    wait_for(lambda: "the log service accepts records again after " in d.stdout(), timeout=90,
             what="the recovery line")
    assert peak <= RSS_LIMIT_KIB, f"resident memory {peak} KiB during the outage"
    return d, 0


def wrong_key_then_right_key(daemon_factory, st, cfg, producer):
    wrong = dict(cfg, sls=dict(cfg["sls"], access_key_secret="not-the-secret"))
    d = start(daemon_factory, wrong)
    producer.start()
    wait_for(lambda: "[ERROR] sending to the log service fails: the log service refuses the access key (HTTP 401 "
             in d.stdout(), timeout=60, what="the refused-key line")
    producer.join()
    time.sleep(6)  # a background commit passes: nothing of this may be committed
    assert "gave up sending" not in d.stdout()
    assert st.sls.count() == 0
    d.signal(signal.SIGKILL)
    d.wait()
    return start(daemon_factory, cfg), 0


def poison_batch_given_up(daemon_factory, st, cfg, producer):
    d = start_flowing(daemon_factory, st, cfg, producer, 200)
    st.sls.fault(op="PutLogs", status=400, count=1, error_code="PostBodyInvalid", message="poison")
    line = wait_for(lambda: re.search(r"\[ERROR\] gave up sending (\d+) records to logstore login_for_defense",
                                      d.stdout()), timeout=60, what="the give-up line")
    assert "the log service rejects a batch for good: the log service calls the request malformed " \
           "(HTTP 400 PostBodyInvalid: poison)" in d.stdout()
    producer.join()
    wait_for(lambda: 'rampart_log_batches_given_up_total{cause="http_400"} 1' in metrics(cfg), timeout=30,
             what="the given-up counter")
    return d, int(line.group(1))


ROWS = [sigkill_then_restart, outage_503_then_recovery, wrong_key_then_right_key, poison_batch_given_up]


@pytest.mark.parametrize("row", ROWS, ids=[r.__name__ for r in ROWS])
def test_every_login_reaches_the_log_service(daemon_factory, tmp_path, row):
    st = Stack(sls_db=str(tmp_path / "records.db"))
    try:
        cfg = st.config()
        producer = SteadyProducer(st, row.__name__)
        d, given_up = row(daemon_factory, st, cfg, producer)
        producer.join()
        want = set(producer.codes)

        def missing():
            return want - set(st.sls.values("devicecode"))
        # A restart waits for the dead member's session to end (45 s) before it gets partitions.
        wait_for(lambda: len(missing()) <= given_up, timeout=150, interval=0.5,
                 what=f"every login in the log service ({given_up} given up)")
        assert len(missing()) == given_up
        stored = [v for v in st.sls.values("devicecode") if v in want]
        print(f"{row.__name__}: {len(stored) - len(set(stored))} logins stored more than once")
        assert d.proc.poll() is None
    finally:
        st.stop()
