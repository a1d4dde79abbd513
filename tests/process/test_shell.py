"""The service shell seen from outside: configuration errors, banner, signals, exit statuses."""
import re
import signal

import pytest

from conftest import free_port

BANNER = re.compile(r"^Build Time: \d{8}\.\d{6}, Git Commit Hash: [0-9a-f]{8}, GCC Version: \d+\.\d+\.\d+ \S+/\S+$",
                    re.M)


def test_missing_config_exits_2_before_banner(daemon_factory):
    d = daemon_factory(None).start()
    assert d.wait() == 2
    assert d.stdout() == ""
    assert d.stderr().startswith("配置文件无法读取: ")


def test_unparsable_config_exits_2_before_banner(daemon_factory):
    d = daemon_factory("loglevel: 300\n").start()
    assert d.wait() == 2
    assert d.stdout() == ""
    assert d.stderr().startswith("配置文件解析失败: ")


def test_empty_config_panics_on_empty_name(daemon_factory):
    d = daemon_factory("").start()
    assert d.wait() == 2
    assert BANNER.search(d.stdout()), d.stdout()
    assert re.search(r"\tPANIC\t[^\t]+\tconfig service name empty\n", d.stderr()), d.stderr()


def test_panic_line_dropped_at_loglevel_5_still_exits_2(daemon_factory):
    d = daemon_factory("loglevel: 5\n").start()
    assert d.wait() == 2
    assert "\tPANIC\t" not in d.stderr()


@pytest.mark.parametrize("missing", ["kafka", "sls"])
def test_missing_required_record_stops_at_start(daemon_factory, missing):
    config = {"name": "rampart", "kafka": {"brokers": ["127.0.0.1:1"]}, "sls": {"name": "p"}}
    del config[missing]
    d = daemon_factory(config).start()
    assert d.wait() == 2
    assert f"config {missing} record missing" in d.stderr()


def test_worker_count_below_one_stops_at_start(daemon_factory):
    d = daemon_factory({"name": "rampart", "worker_count": 0, "kafka": {}, "sls": {}}).start()
    assert d.wait() == 2
    assert "config worker_count must be at least 1, got 0" in d.stderr()


def test_invalid_rivet_allow_entry_stops_at_start(daemon_factory):
    config = {"name": "rampart", "kafka": {}, "sls": {}, "rivet_allow": ["127.0.0.1/32", "127.0.0.300"]}
    d = daemon_factory(config).start()
    assert d.wait() == 2
    assert re.search(r"\tPANIC\t[^\t]+\tconfig rivet_allow: invalid network: 127\.0\.0\.300\n", d.stderr()), d.stderr()


@pytest.mark.parametrize("override, line", [
    ({"rivet_addr": "127.0.0.1"}, r"failed to serve rivet: serve addr invalid\n"),
    ({"nacos": {"namespaceid": "public", "ip": "127.0.0.1", "port": "closed"}},
     r"failed to connect nacos registry: cannot reach nacos server 127\.0\.0\.1:\d+: "),
])
def test_rpc_service_that_cannot_start_stops_the_process(daemon_factory, service_config, override, line):
    config = dict(service_config, **override)
    if config["nacos"].get("port") == "closed":
        config["nacos"] = dict(config["nacos"], port=free_port())  # nothing listens there
    d = daemon_factory(config).start()
    assert d.wait() == 2
    assert re.search(r"\tPANIC\t[^\t]+\t" + line, d.stderr()), d.stderr()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT])
def test_each_termination_signal_stops_in_order(daemon_factory, service_config, sig):
    d = daemon_factory(service_config).start()
    d.wait_stderr("server running...")
    d.signal(sig)
    assert d.wait() == 0, d.stderr()
    assert BANNER.search(d.stdout())
    assert re.search(r"\tINFO\t[^\t]+\tservice exit\. remaining [^\n]*: \d+\n", d.stderr()), d.stderr()


def test_second_signal_during_stop_is_ignored(daemon_factory, service_config):
    d = daemon_factory(service_config).start()
    d.wait_stderr("server running...")
    d.signal(signal.SIGTERM)
    d.signal(signal.SIGINT)
    assert d.wait() == 0, d.stderr()
    assert d.stderr().count("service exit. remaining") == 1
