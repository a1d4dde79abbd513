"""Kafka positions the broker no longer holds: the daemon says how many logins it skipped, counts
them, records every login still held, and shows its lag per partition."""
import re
import signal
import subprocess

import pytest

from conftest import metrics_text, wait_for
from stack import Stack, login_event

PARTITIONS = 2
# The mock keeps about 5 MiB per partition: 9000 events of about 1.7 KiB each are 15 MiB.
BACKLOG = 9000
PAD = "x" * 1500


@pytest.fixture
def own_stack():
    st = Stack(topic_partitions=PARTITIONS)
    yield st
    st.stop()


def produce(stack, partition, events):
    subprocess.run(["kcat", "-P", "-b", stack.kafka.bootstrap, "-t", stack.topic, "-p", str(partition),
                    "-X", "linger.ms=5"], input="".join(e + "\n" for e in events), text=True, check=True, timeout=120)


def watermark(stack, partition, which):
    """The partition's oldest offset held (which=-2) or its end (which=-1), from the broker."""
    out = subprocess.run(["kcat", "-Q", "-b", stack.kafka.bootstrap, "-t", f"{stack.topic}:{partition}:{which}"],
                         capture_output=True, text=True, check=True, timeout=30).stdout
    return int(re.search(rf"\[{partition}\] offset (-?\d+)", out).group(1))


def scrape(cfg):
    return metrics_text(cfg["http_port"])


def series(text, name, partition):
    m = re.search(rf'^{name}\{{topic="player-login",partition="{partition}"\}} (\d+)$', text, re.M)
    return int(m.group(1)) if m else None


def lags(cfg):
    text = scrape(cfg)
    return [series(text, "rampart_kafka_consumer_lag", p) for p in range(PARTITIONS)]


def test_reset_past_what_the_broker_keeps_is_logged_counted_and_the_rest_recorded(daemon_factory, own_stack):
    # One worker marks the messages in offset order, so that the group's position after the
    # closing commit is each partition's end.
    cfg = own_stack.config(worker_count=1)
    first = daemon_factory(cfg).start()
    first.wait_stderr("run rivet server")
    for p in range(PARTITIONS):
        produce(own_stack, p, [login_event(100 + 10 * p + i, "10.7.0.1", f"warm-{p}-{i}") for i in range(5)])
    wait_for(lambda: own_stack.sls.count() == 5 * PARTITIONS, timeout=60, what="the first logins recorded")
    wait_for(lambda: lags(cfg) == [0] * PARTITIONS, timeout=60, what="no lag once all is committed")
    first.signal(signal.SIGTERM)
    assert first.wait(timeout=60) == 0, first.stderr()
    # The closing commit covered everything handled: the group's position is each partition's end.
    committed = [watermark(own_stack, p, -1) for p in range(PARTITIONS)]
    assert committed == [5] * PARTITIONS

    for p in range(PARTITIONS):
        produce(own_stack, p, [login_event(10000 + BACKLOG * p + i, "10.7.0.2", f"late-{p}-{i}", pad=PAD)
                               for i in range(BACKLOG)])
    low = [watermark(own_stack, p, -2) for p in range(PARTITIONS)]
    high = [watermark(own_stack, p, -1) for p in range(PARTITIONS)]
    assert all(lo > c for lo, c in zip(low, committed)), (low, committed)  # the positions are gone
    assert high == [5 + BACKLOG] * PARTITIONS

    second = daemon_factory(cfg).start()
    for p in range(PARTITIONS):
        skipped = low[p] - committed[p]
        line = (f"[ERROR] [rampart-test] kafka offset reset on player-login [{p}]: position {committed[p]} "
                f"no longer held, continuing at {low[p]}: {skipped} messages skipped")
        wait_for(lambda: line in second.stdout(), timeout=60, what=f"{line!r} on standard output:\n{second.stdout()}")
    held = sum(h - lo for h, lo in zip(high, low))
    wait_for(lambda: own_stack.sls.count() >= 5 * PARTITIONS + held, timeout=120,
             what=f"the {held} logins still held recorded (have {own_stack.sls.count()})")
    assert own_stack.sls.count() == 5 * PARTITIONS + held

    text = scrape(cfg)
    for p in range(PARTITIONS):
        assert series(text, "rampart_kafka_offsets_skipped_total", p) == low[p] - committed[p]
        assert series(text, "rampart_kafka_offset_resets_total", p) == 1
    wait_for(lambda: lags(cfg) == [0] * PARTITIONS, timeout=60, what="the lag back at zero after the catch-up")
    assert second.stdout().count("kafka offset reset on ") == PARTITIONS
