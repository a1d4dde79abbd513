"""The operations pack: the Prometheus alert rules (promtool's own check and the rules' unit tests),
a runbook section for every alert, the Grafana dashboard (its JSON, every panel's expression parsed
by promtool), and every metric the rules and the panels name exposed by a running daemon."""
import json
import os
import re
import shutil
import subprocess

import pytest
import yaml

from conftest import ROOT

RULES = os.path.join(ROOT, "packaging", "prometheus", "rampart-rules.yml")
RULE_TESTS = os.path.join(ROOT, "packaging", "prometheus", "rampart-rules.test.yml")
RUNBOOK = os.path.join(ROOT, "docs", "runbook.md")
DASHBOARD = os.path.join(ROOT, "packaging", "grafana", "rampart.json")
# What Grafana puts in for the dashboard's variables before it queries.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$instance": ".*"}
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


def dashboard_panels():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    assert dashboard["schemaVersion"] >= 36, "the Grafana 9 schema (36) or later"
    assert dashboard["uid"] == "rampart" and dashboard["title"] == "rampart"
    return dashboard, [p for p in dashboard["panels"] if p["type"] != "row"]


def panel_expressions():
    """(panel title, expression with the variables filled in) of every query."""
    _, panels = dashboard_panels()
    out = []
    for panel in panels:
        for target in panel["targets"]:
            expr = target["expr"]
            for var, value in GRAFANA_VARIABLES.items():
                expr = expr.replace(var, value)
            assert "$" not in expr, (panel["title"], expr)
            out.append((panel["title"], expr))
    return out


def test_dashboard_loads_and_every_panel_expression_parses(tmp_path):
    dashboard, panels = dashboard_panels()
    ids = [p["id"] for p in dashboard["panels"]]
    assert len(ids) == len(set(ids)), "panel ids repeat"
    variables = {v["name"] for v in dashboard["templating"]["list"]}
    assert variables == {"datasource", "instance"}
    for panel in panels:
        assert panel["datasource"] == {"type": "prometheus", "uid": "${datasource}"}, panel["title"]
        assert panel["targets"], panel["title"]
        assert set(panel["gridPos"]) == {"h", "w", "x", "y"} and panel["gridPos"]["x"] + panel["gridPos"]["w"] <= 24
    # promtool parses each expression as the body of a recording rule.
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query_{i}", "expr": expr} for i, (_, expr) in enumerate(panel_expressions())]}]}
    path = tmp_path / "dashboard-rules.yml"
    path.write_text(yaml.safe_dump(rules))
    check = subprocess.run([promtool(), "check", "rules", str(path)], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    # What the issue asks the dashboard to show, each by the metric that says it.
    shown = {n for _, expr in panel_expressions() for n in metric_names(expr)}
    for metric in ["rampart_login_messages_total", "rampart_log_records_total",
                   "rampart_login_oldest_unacknowledged_seconds", "rampart_log_records_waiting",
                   "rampart_kafka_consumer_lag", "rampart_log_batches_given_up_total",
                   "rampart_login_dead_letters_total", "rampart_rpc_calls_total", "rampart_devices_blacklisted_total",
                   "rampart_decisions_active", "rampart_mails_total", "rampart_readiness_check",
                   "process_cpu_seconds_total", "process_resident_memory_bytes", "process_threads"]:
        assert metric in shown, metric


def test_dashboard_reads_only_metrics_the_daemon_exposes(full_metrics):
    exposed = exposed_families(full_metrics)
    for title, expr in panel_expressions():
        missing = metric_names(expr) - exposed
        assert not missing, f"panel {title!r} reads {sorted(missing)}, which /metrics does not expose"
