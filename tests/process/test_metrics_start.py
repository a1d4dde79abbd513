"""The /metrics page of a daemon that has just started: every counter with a fixed label set is
there at 0 before its first event (so that an increase() over the first event sees it), and the
decisions gauges follow the ledger when decisions are on."""
import os
import re

from conftest import ipdisable, metrics_text, wait_for
from stack import login_event

# Read by alert rules and the dashboard: each must be on the first scrape, at 0.
AT_ZERO_FROM_START = [
    "rampart_smtp_connections_total 0",
    "rampart_smtp_recipients_rejected_total 0",
    'rampart_mails_total{outcome="relayed"} 0',
    'rampart_mails_total{outcome="logged"} 0',
    'rampart_mails_total{outcome="failed"} 0',
    'rampart_mails_total{outcome="refused"} 0',
    "rampart_webhook_post_seconds_count 0",
    "rampart_rpc_refused_connections_total 0",
    'rampart_rpc_calls_total{method="IPDisable",status="ok"} 0',
    'rampart_rpc_calls_total{method="IPDisable",status="error"} 0',
    'rampart_rpc_call_seconds_count{method="IPDisable"} 0',
    "rampart_devices_blacklisted_total 0",
    "rampart_decisions_total 0",
    "rampart_decision_devices_banned_total 0",
    "rampart_decision_allowlisted_total 0",
    "rampart_decision_lift_failures_total 0",
    'rampart_decision_devices_lifted_total{outcome="restored"} 0',
    'rampart_decision_devices_lifted_total{outcome="removed"} 0',
    'rampart_decision_devices_lifted_total{outcome="covered"} 0',
    'rampart_decision_devices_lifted_total{outcome="changed"} 0',
    'rampart_log_batches_given_up_total{cause="http_400"} 0',
    'rampart_log_batches_given_up_total{cause="http_413"} 0',
    "rampart_log_batches_split_total 0",
    "rampart_nacos_beat_failures_total 0",
]

READY = ["rampart_ready 1"] + [f'rampart_readiness_check{{check="{c}"}} 1'
                               for c in ["stop", "rpc", "smtp", "redis", "kafka", "logstore"]]


def lines(text):
    return set(text.splitlines())


def test_counters_read_zero_on_the_first_scrape_without_decisions(daemon_factory, stack):
    cfg = stack.config()
    d = daemon_factory(cfg).start()
    d.wait_stderr("run rivet server")
    text = metrics_text(cfg["http_port"])
    missing = [line for line in AT_ZERO_FROM_START if line not in lines(text)]
    assert not missing, text
    assert "rampart_decisions_active" not in text
    assert "rampart_banned_devices" not in text
    assert "rampart_login_dead_letters_total" not in text  # only with a dead-letter topic
    # Readiness as /ready sees it, once the group has assigned the partitions.
    wait_for(lambda: set(READY) <= lines(metrics_text(cfg["http_port"])), timeout=60, what="every check ready")
    stack.redis.stop()
    try:
        wait_for(lambda: {"rampart_ready 0", 'rampart_readiness_check{check="redis"} 0'}
                 <= lines(metrics_text(cfg["http_port"])), what="redis not ready")
    finally:
        stack.redis.start()


def test_decision_gauges_count_active_decisions_and_their_devices(daemon_factory, stack):
    hall, devices = "10.9.0.1", ["gauge-dev-a", "gauge-dev-b", "gauge-dev-c"]
    before = stack.sls.count()
    stack.kafka.produce(stack.topic, [login_event(7000 + i, hall, dev) for i, dev in enumerate(devices)])
    cfg = stack.config(decisions={"prefix": f"g{os.getpid()}:", "expiry_check": "100ms"})
    d = daemon_factory(cfg).start()
    d.wait_stderr("run rivet server")
    wait_for(lambda: "rampart_decisions_active 0" in lines(metrics_text(cfg["http_port"])),
             what="the active-decisions gauge at 0")
    text = metrics_text(cfg["http_port"])
    assert "rampart_banned_devices 0" in lines(text)
    assert not [line for line in AT_ZERO_FROM_START if line not in lines(text)], text

    wait_for(lambda: stack.sls.count() >= before + len(devices), timeout=60, what="the logins recorded")
    r = ipdisable(cfg, hall)
    assert "successfully added 3 user to blacklist" in r.stdout, r.stdout + r.stderr
    wait_for(lambda: {"rampart_decisions_active 1", "rampart_banned_devices 3"} <= lines(metrics_text(cfg["http_port"])),
             what="the gauges after one decision")
    assert re.search(r"^rampart_decisions_total 1$", metrics_text(cfg["http_port"]), re.M)
