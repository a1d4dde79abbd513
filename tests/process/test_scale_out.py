"""Two instances in one consumer group and one Nacos service: they split the partitions, lose no
login, and the survivor takes over all partitions when the other stops."""
import re
import signal

import pytest

from conftest import wait_for
from stack import Stack, login_event

REBALANCE = re.compile(r"kafka consumer rebalance: \{kind: [^,]*, claimed: .*?, current: \{(?:player-login: \[([0-9 ]*)\])?\}\}")


def current_partitions(daemon):
    """The partitions an instance holds after its last rebalance line."""
    found = REBALANCE.findall(daemon.stdout())
    if not found:
        return None
    return sorted(int(p) for p in found[-1].split()) if found[-1] else []


@pytest.fixture
def eight_partitions():
    st = Stack(topic_partitions=8)
    yield st
    st.stop()


def test_two_instances_split_partitions_and_take_over(daemon_factory, eight_partitions):
    st = eight_partitions
    a = daemon_factory(st.config()).start()
    b = daemon_factory(st.config()).start()
    name = st.config()["name"]
    wait_for(lambda: len(st.nacos.instances(name)) == 2, timeout=60, what="both instances in Nacos")

    def split():
        pa, pb = current_partitions(a), current_partitions(b)
        return pa and pb and sorted(pa + pb) == list(range(8))

    # When one instance joins a group the other already holds, the mock holds the rebalance for
    # the joiner's session time-out less a second (45 s by default): 3 s when both join together,
    # 47 s seen when the second start lagged on a loaded machine, and a missed heartbeat adds a round.
    wait_for(split, timeout=240, what="the partitions split between the two instances")

    before = st.sls.count()
    st.kafka.produce(st.topic, [login_event(1 + i, f"10.3.0.{i % 50}", f"scale-{i}") for i in range(2000)])
    wait_for(lambda: st.sls.count() >= before + 2000, timeout=120, what="every login recorded at least once")

    a.signal(signal.SIGTERM)
    assert a.wait(timeout=90) == 0, a.stderr()
    wait_for(lambda: current_partitions(b) == list(range(8)), timeout=120, what="the survivor holding all partitions")
    wait_for(lambda: len(st.nacos.instances(name)) == 1, timeout=30, what="the stopped instance deregistered")

    before = st.sls.count()
    st.kafka.produce(st.topic, [login_event(5000 + i, "10.3.1.1", f"after-{i}") for i in range(300)])
    wait_for(lambda: st.sls.count() >= before + 300, timeout=90, what="logins after the take-over")
    b.signal(signal.SIGTERM)
    assert b.wait(timeout=90) == 0, b.stderr()
