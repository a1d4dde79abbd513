"""The operations pack: the Prometheus alert rules (promtool's own check and the rules' unit tests),
a runbook section for every alert, and every metric the rules name exposed by a running daemon."""
import os
import re
import shutil
import subprocess

import pytest
import yaml

from conftest import ROOT, metrics_text, wait_for

RULES = os.path.join(ROOT, "packaging", "prometheus", "rampart-rules.yml")
RULE_TESTS = os.path.join(ROOT, "packaging", "prometheus", "rampart-rules.test.yml")
RUNBOOK = os.path.join(ROOT, "docs", "runbook.md")
# Series Prometheus makes itself rather than reads from /metrics.
PROMETHEUS_OWN = {"up"}


def promtool():
    tool = shutil.which("promtool")
    if tool is None:
        pytest.fail("promtool is not on PATH: scripts/bootstrap installs it (Debian's prometheus package)")
    return tool


def alerts():
    with open(RULES) as f:
        return [r for g in yaml.safe_load(f)["groups"] for r in g["rules"]]


def metric_names(expr):
    """The metric names an expression reads (labels, functions and keywords left out)."""
    without_labels = re.sub(r"\{[^}]*\}", "", expr)
    without_ranges = re.sub(r"\[[^\]]*\]", "", without_labels)
    return {n for n in re.findall(r"\b[a-z_][a-z0-9_]*\b", without_ranges)
            if n.startswith(("rampart_", "process_")) or n in PROMETHEUS_OWN}


def exposed_families(text):
    """Every family on a /metrics page, histograms with their series' suffixes."""
    names = set()
    for name, kind in re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M):
        names.add(name)
        if kind == "histogram":
            names |= {name + "_bucket", name + "_sum", name + "_count"}
    return names


@pytest.fixture(scope="module")
def full_metrics(stack):
    """/metrics of a daemon with every optional part that adds metrics on: decisions, dead letters."""
    from conftest import Daemon
    cfg = stack.config(decisions={"prefix": f"ops{os.getpid()}:"},
                       kafka={**stack.config()["kafka"], "dead_letter_topic": "ops-dead-letters"})
    from stack import login_event
    stack.kafka.produce(stack.topic, [login_event(9000 + p, "10.5.0.1", f"ops-{p}") for p in range(8)])
    d = Daemon(cfg).start()
    try:
        d.wait_stderr("run rivet server")
        # The lag gauge comes with the first statistics after the group assigned the partitions.
        return wait_for(lambda: (lambda t: t if "rampart_kafka_consumer_lag{" in t else None)(
            metrics_text(cfg["http_port"])), timeout=60, what="the lag gauge")
    finally:
        d.close()


def test_alert_rules_pass_promtool_and_their_unit_tests():
    tool = promtool()
    check = subprocess.run([tool, "check", "rules", RULES], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    tests = subprocess.run([tool, "test", "rules", RULE_TESTS], capture_output=True, text=True,
                           cwd=os.path.dirname(RULE_TESTS))
    assert tests.returncode == 0, tests.stdout + tests.stderr
    # Every alert is exercised by the unit tests.
    with open(RULE_TESTS) as f:
        tested = {t["alertname"] for case in yaml.safe_load(f)["tests"] for t in case["alert_rule_test"]}
    assert {a["alert"] for a in alerts()} - tested == set()


def test_every_alert_points_at_its_runbook_section():
    with open(RUNBOOK) as f:
        text = f.read()
    sections = dict(re.findall(r"^## (\w+)\n(.*?)(?=^## |\Z)", text, re.M | re.S))
    for rule in alerts():
        name = rule["alert"]
        assert rule["annotations"]["runbook"] == "docs/runbook.md#" + name.lower(), name
        assert name in sections, f"docs/runbook.md has no section '## {name}'"
        for part in ("**Means.**", "**Look for.**", "**Do.**"):
            assert part in sections[name], f"section {name} of docs/runbook.md lacks {part}"
    assert set(sections) == {r["alert"] for r in alerts()}, "a runbook section without its alert"


def test_alert_rules_read_only_metrics_the_daemon_exposes(full_metrics):
    exposed = exposed_families(full_metrics) | PROMETHEUS_OWN
    for rule in alerts():
        missing = metric_names(rule["expr"]) - exposed
        assert not missing, f"{rule['alert']} reads {sorted(missing)}, which /metrics does not expose"
