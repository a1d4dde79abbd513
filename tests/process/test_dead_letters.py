"""Logins the log service refuses for good: a batch with one refused record (400) or a record too
large (413) is split until only that record is given up; with kafka.dead_letter_topic the original
message goes there, with headers naming why, before its offset is committed, and rampartctl
replays it once the log service takes it; without the key it is counted and logged as before."""
import os
import re
import subprocess
import tempfile

import pytest

from conftest import RAMPARTCTL, metrics_text, wait_for
from stack import Stack, login_event

HALL = "10.6.0.1"


@pytest.fixture
def own_stack():
    db = tempfile.NamedTemporaryFile(prefix="rampart-sls-", suffix=".sqlite", delete=False).name
    st = Stack(topic_partitions=1, sls_db=db)
    yield st
    st.stop()
    os.unlink(db)


def dead_letters(stack, topic):
    """(headers, value) of every message of the dead-letter topic, read with kcat."""
    out = subprocess.run(["kcat", "-C", "-b", stack.kafka.bootstrap, "-t", topic, "-e", "-q", "-f", "%h\\t%s\\n"],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    letters = []
    for line in out.splitlines():
        headers, value = line.split("\t", 1)
        letters.append((dict(h.split("=", 1) for h in headers.split(",")), value))
    return letters


def lag(cfg):
    m = re.search(r'^rampart_kafka_consumer_lag\{topic="player-login",partition="0"\} (\d+)$',
                  metrics_text(cfg["http_port"]), re.M)
    return int(m.group(1)) if m else None


def ctl(*args):
    return subprocess.run([RAMPARTCTL, "dead-letters", *args], capture_output=True, text=True, timeout=120)


# (case, the emulator's limits, the refused login's device code, the dead letter's cause and error code)
CASES = [
    ("record refused", {"refuse": [{"key": "devicecode", "value": "dl-bad"}]}, "dl-bad", "http_400",
     "PostBodyInvalid"),
    ("record too large", {"max_raw_bytes": 2500}, "dl-" + "x" * 3000, "http_413", "PostBodyTooLarge"),
]


@pytest.mark.parametrize("case,limits,refused,cause,code", CASES, ids=[c[0] for c in CASES])
def test_only_the_refused_record_becomes_a_dead_letter(daemon_factory, own_stack, case, limits, refused, cause, code):
    own_stack.sls.limits(**limits)
    good = [login_event(5000 + i, HALL, f"dl-ok-{i}") for i in range(30)]
    bad = login_event(4999, HALL, refused)
    own_stack.kafka.produce(own_stack.topic, good[:15] + [bad] + good[15:])
    cfg = own_stack.config(kafka={**own_stack.config()["kafka"], "dead_letter_topic": "logins-dead"})
    d = daemon_factory(cfg).start()

    wait_for(lambda: own_stack.sls.count() >= 30, timeout=60, what="every other login recorded")
    wait_for(lambda: dead_letters(own_stack, "logins-dead"), timeout=60, what="the dead letter")
    [(headers, value)] = dead_letters(own_stack, "logins-dead")
    assert value == bad  # the original message, byte for byte
    assert headers["rampart.cause"] == cause
    assert headers["rampart.error_code"] == code
    assert headers["rampart.origin"] == "player-login/0@15"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", headers["rampart.time"])
    assert sorted(own_stack.sls.values("devicecode")) == sorted(f"dl-ok-{i}" for i in range(30))
    wait_for(lambda: lag(cfg) == 0, timeout=60, what="every offset committed, the refused one included")
    text = metrics_text(cfg["http_port"])
    assert f'rampart_login_dead_letters_total{{cause="{cause}"}} 1' in text.splitlines()
    assert re.search(r"^rampart_log_batches_split_total [1-9]\d*$", text, re.M)
    assert "wrote 1 login messages of player-login/0 to the dead-letter topic logins-dead" in d.stderr() + d.stdout()


def test_replay_records_the_dead_letters_once_the_log_service_takes_them(daemon_factory, own_stack):
    own_stack.sls.limits(refuse=[{"key": "devicecode", "value": "dl-replayed"}])
    bad = login_event(4998, HALL, "dl-replayed")
    own_stack.kafka.produce(own_stack.topic, [login_event(4997, HALL, "dl-first"), bad])
    cfg = own_stack.config(kafka={**own_stack.config()["kafka"], "dead_letter_topic": "replay-dead"})
    d = daemon_factory(cfg).start()
    config = os.path.join(d.dir, "config.yaml")
    wait_for(lambda: dead_letters(own_stack, "replay-dead"), timeout=60, what="the dead letter")

    listed = ctl("list", "--config", config)
    assert listed.returncode == 0, listed.stderr
    [line, summary] = listed.stdout.splitlines()
    assert re.match(r"\d+@0 time=\d{4}-\d\d-\d\dT", line), line  # the topic's partition and offset
    assert " cause=http_400 error_code=PostBodyInvalid " in line
    assert " origin=player-login/0@1 value=" in line and "dl-replayed" in line
    assert summary == "1 dead letters in replay-dead, 1 not replayed"

    own_stack.sls.limits()  # the log service takes it now
    replay = ctl("replay", "--config", config)
    assert (replay.returncode, replay.stdout) == (0, "replayed 1 dead letters from replay-dead\n"), replay.stderr
    wait_for(lambda: "dl-replayed" in own_stack.sls.values("devicecode"), timeout=60, what="the replayed login")
    assert sorted(own_stack.sls.values("devicecode")) == ["dl-first", "dl-replayed"]
    assert ctl("list", "--config", config).stdout.splitlines()[-1] == "1 dead letters in replay-dead, 0 not replayed"
    again = ctl("replay", "--config", config)
    assert (again.returncode, again.stdout) == (0, "replayed 0 dead letters from replay-dead\n")


def test_without_a_dead_letter_topic_the_refused_record_is_counted_and_logged(daemon_factory, own_stack):
    own_stack.sls.limits(refuse=[{"key": "devicecode", "value": "dl-dropped"}])
    own_stack.kafka.produce(own_stack.topic, [login_event(4996, HALL, "dl-kept"), login_event(4995, HALL, "dl-dropped")])
    cfg = own_stack.config()
    d = daemon_factory(cfg).start()
    wait_for(lambda: "gave up sending 1 records to logstore login_for_defense (topic rampart)" in d.stdout() + d.stderr(),
             timeout=60, what="the give-up line")
    assert own_stack.sls.values("devicecode") == ["dl-kept"]
    assert 'rampart_log_records_total{outcome="given_up"} 1' in metrics_text(cfg["http_port"]).splitlines()
    wait_for(lambda: lag(cfg) == 0, timeout=60, what="the given-up offset committed as before")
    assert "dead-letter" not in d.stdout() + d.stderr()
    no = ctl("list", "--config", os.path.join(d.dir, "config.yaml"))
    assert no.returncode == 2 and "sets no kafka.dead_letter_topic" in no.stderr


def test_dead_letters_and_their_replay_reach_a_cluster_behind_tls_and_sasl(daemon_factory, own_stack):
    """The writer and rampartctl reach the cluster as the consumer does: through the TLS and SASL
    front, with the kafka record's security keys (the front relays to the mock, where kcat reads)."""
    import shutil
    from certs import ScratchCA
    from kafka_front import KafkaFront
    ca = ScratchCA()
    front = KafkaFront(own_stack.kafka.bootstrap, tls=ca.cert("localhost"), sasl_users={"rampart": "dl-pw-4d1e"})
    try:
        own_stack.sls.limits(refuse=[{"key": "devicecode", "value": "dl-secured"}])
        refused = login_event(4990, HALL, "dl-secured")
        own_stack.kafka.produce(own_stack.topic, [refused])
        kafka = {"brokers": front.bootstrap.split(","), "groupid": "rampart-dl-secured", "topic": [own_stack.topic],
                 "dead_letter_topic": "secured-dead", "security_protocol": "sasl_ssl", "ssl_ca_file": ca.ca_file,
                 "sasl_mechanism": "SCRAM-SHA-256", "sasl_username": "rampart", "sasl_password": "dl-pw-4d1e"}
        d = daemon_factory(own_stack.config(kafka=kafka)).start()
        wait_for(lambda: dead_letters(own_stack, "secured-dead"), timeout=90, what="the dead letter through the front")
        assert [v for _, v in dead_letters(own_stack, "secured-dead")] == [refused]
        own_stack.sls.limits()
        replay = ctl("replay", "--config", os.path.join(d.dir, "config.yaml"))
        assert (replay.returncode, replay.stdout) == (0, "replayed 1 dead letters from secured-dead\n"), replay.stderr
        wait_for(lambda: "dl-secured" in own_stack.sls.values("devicecode"), timeout=90, what="the replayed login")
        assert "dl-pw-4d1e" not in d.stdout() + d.stderr()
    finally:
        front.stop()
        shutil.rmtree(ca.dir, ignore_errors=True)
