"""Faults an operator must act on: rampart names each in /ready and in its log, waits without
losing a login, and is ready again once the fault is fixed, without a restart."""
import json
import re
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

from conftest import RAMPARTCTL, metrics_text, wait_for
from stack import Stack, login_event


def ready(cfg):
    """(status, not_ready) of /ready; (0, None) when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{cfg['http_port']}/ready", timeout=10) as r:
            return r.status, json.loads(r.read()).get("not_ready")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read()).get("not_ready")
    except OSError:
        return 0, None


def not_ready_on(cfg, check, text, timeout):
    """Waits until /ready answers 503 with `check` failing for a reason that contains `text`."""
    def probe():
        status, failing = ready(cfg)
        return status == 503 and text in (failing or {}).get(check, "") and failing[check]
    return wait_for(probe, timeout=timeout, what=f"/ready 503 with {check}: {text!r}; last {ready(cfg)}")


def provision(cfg_path):
    return subprocess.run([RAMPARTCTL, "provision", "--settle", "0.1", str(cfg_path)], capture_output=True,
                          text=True, timeout=60)


def missing_logstore_line(stack):
    return (f"the logstore login_for_defense does not exist in project {stack.sls.project} of the log service at "
            f"http://{stack.sls.endpoint}: create it with \"rampartctl provision <config file>\"")


# Each fault: how it is made (before or after the start), what /ready says (check, text, how
# soon in s), the line it logs (stream, text), and how it is fixed.
def logstore_missing_at_start(stack, cfg_path):
    return {"check": "logstore", "reason": missing_logstore_line(stack), "within": 10,
            "line": ("stderr", missing_logstore_line(stack)),
            "fix": lambda: check_provisioned(stack, provision(cfg_path))}


def logstore_deleted_while_running(stack, cfg_path):
    stack.sls.delete_logstore()
    return {"check": "logstore", "reason": missing_logstore_line(stack), "within": 30,
            "line": ("stdout", "sending to the log service fails: the logstore does not exist in the log service: "
                               "create it with \"rampartctl provision <config file>\" (HTTP 404 LogStoreNotExist: "),
            "fix": lambda: check_provisioned(stack, provision(cfg_path))}


def brokers_down(stack, cfg_path):
    stack.kafka.proc.send_signal(signal.SIGUSR1)  # every broker down, data kept
    return {"check": "kafka", "reason": "no Kafka broker reachable for ", "within": 30,
            "line": ("stdout", "kafka client FAIL: "),
            "fix": lambda: stack.kafka.proc.send_signal(signal.SIGUSR2)}


def wrong_key_while_idle(stack, cfg_path):
    stack.sls.set_keys("someoneElse:notOurSecret")
    reason = "the log service refuses the access key (log service at http://" + stack.sls.endpoint + ")"
    return {"check": "logstore", "reason": reason, "within": 45,  # found by the read after 30 s idle
            "line": ("stderr", reason + " (Unauthorized: "),
            "fix": lambda: stack.sls.set_keys(f"{stack.sls.key_id}:{stack.sls.key_secret}")}


def check_provisioned(stack, r):
    assert r.returncode == 0, r.stdout + r.stderr
    (store,) = [s for s in stack.sls.logstores() if s["logstoreName"] == "login_for_defense"]
    keys = store["index"]["keys"]
    for field in ("hallip", "devicecode"):  # what IPDisable's query reads
        assert (keys[field]["type"], keys[field]["doc_value"]) == ("text", True), keys


@pytest.mark.parametrize("fault", [logstore_missing_at_start, logstore_deleted_while_running, brokers_down,
                                   wrong_key_while_idle])
def test_operator_fault_is_named_waited_out_and_loses_nothing(daemon_factory, tmp_path, fault):
    stack = Stack(sls_db=str(tmp_path / "sls.sqlite"), sls_logstore=fault is not logstore_missing_at_start)
    try:
        cfg = stack.config()
        cfg_path = tmp_path / "config.yaml"
        cfg_path.write_text(json.dumps(cfg))
        d = daemon_factory(cfg).start()
        d.wait_stderr("server running...")
        hall = "10.9.0.1"
        before = []
        if fault is not logstore_missing_at_start:
            wait_for(lambda: ready(cfg)[0] == 200, timeout=90, what=f"/ready 200 first; last {ready(cfg)}")
            before = [f"before-{i}" for i in range(20)]
            stack.kafka.produce(stack.topic, [login_event(1 + i, hall, code) for i, code in enumerate(before)])
            wait_for(lambda: set(before) <= set(stack.sls.values("devicecode")), timeout=60, what="the first logins")
            wait_for(lambda: "rampart_kafka_consumer_lag{" in metrics_text(cfg["http_port"]), timeout=30,
                     what="the lag series")
        f = fault(stack, cfg_path)
        # Logins that arrive during the fault wait (in Kafka or in the producer) and are not given up.
        # (While the brokers are down none can arrive; a wrong key must first be found while idle.)
        during = [f"during-{i}" for i in range(40)]

        def produce_during():
            stack.kafka.produce(stack.topic, [login_event(100 + i, hall, code) for i, code in enumerate(during)])
        if fault not in (brokers_down, wrong_key_while_idle):
            produce_during()
        not_ready_on(cfg, f["check"], f["reason"], timeout=f["within"])
        stream, line = f["line"]
        wait_for(lambda: line in (d.stdout() if stream == "stdout" else d.stderr()), timeout=60,
                 what=f"{line!r} on {stream}")
        if fault is wrong_key_while_idle:
            produce_during()
        if fault is brokers_down:
            # The backlog's series stay while the brokers are away.
            text = metrics_text(cfg["http_port"])
            assert "rampart_kafka_brokers_up 0\n" in text and "rampart_kafka_consumer_lag{" in text, text
        f["fix"]()
        wait_for(lambda: ready(cfg)[0] == 200, timeout=90, what=f"/ready 200 after the fix; last {ready(cfg)}")
        after = [f"after-{i}" for i in range(40)]
        stack.kafka.produce(stack.topic, [login_event(200 + i, hall, code) for i, code in enumerate(after)])
        wanted = set(before) | set(after) | (set(during) if fault is not brokers_down else set())
        if fault in (logstore_deleted_while_running,):
            wanted -= set(before)  # they went with the deleted logstore
        wait_for(lambda: wanted <= set(stack.sls.values("devicecode")), timeout=120,
                 what=f"every login recorded; missing {sorted(wanted - set(stack.sls.values('devicecode')))[:5]}")
        assert "gave up" not in d.stdout()
        # librdkafka's failures are logged once, not again as consumer errors.
        client_lines = [l for l in d.stdout().splitlines() if "kafka client " in l]
        for l in d.stdout().splitlines():
            if "kafka consumer error: " in l:
                text = l.split("kafka consumer error: ", 1)[1]
                assert not any(c.endswith(text) for c in client_lines), l
        assert d.proc.poll() is None
    finally:
        stack.stop()


@pytest.mark.parametrize("fault", ["refuses the key", "is frozen"])
def test_stop_while_the_log_service_fails_fits_the_unit(daemon_factory, tmp_path, fault):
    stack = Stack(sls_db=str(tmp_path / "sls.sqlite"))
    try:
        cfg = stack.config()
        d = daemon_factory(cfg).start()
        wait_for(lambda: ready(cfg)[0] == 200, timeout=90, what="/ready 200")
        codes = [f"stop-{i}" for i in range(300)]
        if fault == "refuses the key":
            stack.sls.set_keys("someoneElse:notOurSecret")
            stack.kafka.produce(stack.topic, [login_event(300 + i, "10.9.0.2", c) for i, c in enumerate(codes)])
            wait_for(lambda: "sending to the log service fails: the log service refuses the access key" in d.stdout(),
                     timeout=60, what="the refusal")
        else:
            # Accepts connections and answers nothing: uploads hang in flight.
            stack.sls.proc.send_signal(signal.SIGSTOP)
            puts = lambda: int(re.search(r"^rampart_log_put_requests_total (\d+)$", metrics_text(cfg["http_port"]),
                                         re.M).group(1))
            before = puts()
            stack.kafka.produce(stack.topic, [login_event(300 + i, "10.9.0.2", c) for i, c in enumerate(codes)])
            wait_for(lambda: puts() > before, timeout=60, what="an upload in flight")
        d.signal(signal.SIGTERM)
        # The unit allows 45 s; rampart's own bound is 30 s.
        assert d.wait(timeout=30) == 0, d.stderr()
        out = d.stdout()
        assert "gave up" not in out, out
        # One line, also for the uploads a frozen service held: they are ended, not waited out.
        lines = [l for l in out.splitlines() if "not sent within the 15 s closing wait" in l]
        assert len(lines) == 1 and lines[0].endswith("they are delivered again after the restart"), out
        assert "tasks still running" not in d.stderr(), d.stderr()
        # Nothing was committed that the log service did not take: after the fix, a restart records all.
        if fault == "refuses the key":
            stack.sls.set_keys(f"{stack.sls.key_id}:{stack.sls.key_secret}")
        else:
            stack.sls.proc.send_signal(signal.SIGCONT)
        again = daemon_factory(cfg).start()
        again.wait_stderr("server running...", timeout=60)
        # (A frozen service, once it runs again, may also store what the first daemon had sent.)
        wait_for(lambda: set(codes) <= set(stack.sls.values("devicecode")), timeout=120,
                 what="every login after the restart")
        again.signal(signal.SIGTERM)
        assert again.wait(timeout=30) == 0, again.stderr()
    finally:
        stack.sls.proc.send_signal(signal.SIGCONT)
        stack.stop()
