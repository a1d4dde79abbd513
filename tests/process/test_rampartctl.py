"""rampartctl's operator commands against the real parts."""
import json
import os
import re
import subprocess

import pytest

from conftest import RAMPARTCTL, wait_for
from stack import login_event


def ctl(*args):
    return subprocess.run([RAMPARTCTL, *args], capture_output=True, text=True, timeout=120)


@pytest.fixture
def config_file(tmp_path, stack):
    path = tmp_path / "config.yaml"
    path.write_text(json.dumps(stack.config()))
    return str(path)


@pytest.mark.parametrize("text,status,message", [
    (None, 0, "ok"),
    ("loglevel: 300\n", 2, "配置文件解析失败: "),
    ("", 2, "config service name empty"),
    ("name: x\nsls: {}\n", 2, "config kafka record missing"),
])
def test_check_config(tmp_path, config_file, text, status, message):
    path = config_file
    if text is not None:
        path = str(tmp_path / "other.yaml")
        open(path, "w").write(text)
    r = ctl("check-config", path)
    assert r.returncode == status, r.stderr
    assert message in (r.stdout + r.stderr)


def test_check_config_missing_file():
    r = ctl("check-config", "/nonexistent/config.yaml")
    assert r.returncode == 2
    assert r.stderr.startswith("配置文件无法读取: ")


def test_produce_devices_unban(daemon_factory, stack, config_file):
    d = daemon_factory(stack.config()).start()
    d.wait_stderr("run rivet server")
    before = stack.sls.count()
    r = ctl("produce-logins", "--brokers", stack.kafka.bootstrap, "--topic", stack.topic, "--rate", "5000",
            "--halls", "2", "--count", "2000")
    assert r.returncode == 0, r.stderr
    assert "produced 2000 login events" in r.stdout
    # 95% of the stream are logins (bit 5 of event); the recorder keeps exactly those.
    wait_for(lambda: stack.sls.count() - before >= 1700, timeout=90, what="the produced logins")

    stack.kafka.produce(stack.topic, [login_event(9, "10.77.0.1", code) for code in (" padded ", "dev-x", "dev-y")])
    wait_for(lambda: ctl("devices", "--config", config_file, "--ip", "10.77.0.1").stdout.split("\n")[:-1] ==
             ["dev-x", "dev-y", "padded"], timeout=60, what="the devices behind 10.77.0.1")
    as_json = ctl("devices", "--config", config_file, "--ip", "10.77.0.1", "-o", "json")
    assert as_json.returncode == 0, as_json.stderr
    assert json.loads(as_json.stdout) == {"ip": "10.77.0.1", "count": 3, "devices": ["dev-x", "dev-y", "padded"]}

    stack.redis.cli("HSET", "userweight", "dev-x", "-1", "dev-y", "-1")
    r = ctl("unban", "--config", config_file, "dev-x", "dev-z")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "removed 1 of 2 devices from userweight\n"
    assert stack.redis.cli("HKEYS", "userweight") == "dev-y"


# Every command that reads a configuration, with the arguments it needs besides --config.
CONFIG_COMMANDS = [
    ["devices", "--ip", "10.0.0.1"],
    ["unban", "dev-x"],
    ["decisions", "list"],
    ["decisions", "show", "d1"],
    ["decisions", "revoke", "d1"],
    ["check-config"],
]


def ctl_in(cwd, *args):
    return subprocess.run([RAMPARTCTL, *args], capture_output=True, text=True, timeout=60, cwd=cwd)


@pytest.mark.parametrize("command", CONFIG_COMMANDS, ids=" ".join)
@pytest.mark.parametrize("text,message", [
    (None, "配置文件无法读取: open {path}: No such file or directory"),
    ("loglevel: 300\n", '配置文件解析失败: loglevel: expected an integer from -128 to 127, got "300"'),
    ("redis: {dbindex: one}\n", '配置文件解析失败: redis.dbindex: expected an integer, got "one"'),
], ids=["missing", "loglevel out of range", "dbindex a word"])
def test_an_unusable_config_exits_2_in_every_command(tmp_path, command, text, message):
    path = tmp_path / "config.yaml"
    if text is not None:
        path.write_text(text)
    r = ctl_in(tmp_path, *command, "--config", str(path))
    assert r.returncode == 2, r.stderr
    assert r.stderr.splitlines()[0] == message.format(path=path)
    assert r.stdout == ""


@pytest.mark.parametrize("command", [c for c in CONFIG_COMMANDS if c[0] in ("unban", "decisions")], ids=" ".join)
def test_a_ledger_command_without_a_ledger_or_with_a_bad_redis_addr_exits_2(tmp_path, command):
    path = tmp_path / "config.yaml"
    path.write_text("redis: {addr: 127.0.0.1}\n")
    r = ctl_in(tmp_path, *command, "--config", str(path))
    assert r.returncode == 2, r.stderr
    want = "redis addr 127.0.0.1: missing port" if command[0] == "unban" else f"error: {path} has no decisions record"
    assert r.stderr == want + "\n"


@pytest.mark.parametrize("command", CONFIG_COMMANDS, ids=" ".join)
def test_config_lookup_order(tmp_path, command):
    """--config, else ./config.yaml when present, else the installed /etc/rampart/config.yaml."""
    here = tmp_path / "here"
    here.mkdir()
    (here / "config.yaml").write_text("worker_count: from-cwd\n")
    other = tmp_path / "other.yaml"

    r = ctl_in(here, *command, "--config", str(other))
    assert r.returncode == 2 and r.stderr.startswith(f"配置文件无法读取: open {other}: "), r.stderr

    r = ctl_in(here, *command)
    assert r.returncode == 2
    assert r.stderr.startswith('配置文件解析失败: worker_count: expected an integer, got "from-cwd"'), r.stderr

    if os.path.exists("/etc/rampart/config.yaml"):
        pytest.skip("this machine has an installed configuration")
    empty = tmp_path / "empty"
    empty.mkdir()
    r = ctl_in(empty, *command)
    assert r.returncode == 2
    assert r.stderr.startswith("配置文件无法读取: open /etc/rampart/config.yaml: "), r.stderr


def test_check_config_takes_its_file_as_an_argument_or_option(tmp_path):
    path = tmp_path / "x.yaml"
    path.write_text("loglevel: 300\n")
    for args in (["check-config", str(path)], ["check-config", "--config", str(path)]):
        r = ctl_in(tmp_path, *args)
        assert r.returncode == 2 and r.stderr.startswith("配置文件解析失败: loglevel: "), (args, r.stderr)
    r = ctl_in(tmp_path, "check-config", "--config", str(path), str(path))
    assert r.returncode == 64 and r.stderr == "usage: rampartctl check-config [--connect] [--config PATH | PATH]\n"


def test_version_prints_the_daemons_build_line():
    from conftest import RAMPART
    ctl_version = subprocess.run([RAMPARTCTL, "--version"], capture_output=True, text=True, timeout=30)
    daemon_version = subprocess.run([RAMPART, "--version"], capture_output=True, text=True, timeout=30)
    assert ctl_version.returncode == 0
    assert re.fullmatch(r"Build Time: \d{8}\.\d{6}, Git Commit Hash: [0-9a-f]{8}, GCC Version: \S+ \S+/\S+\n",
                        ctl_version.stdout), ctl_version.stdout
    # The same build: equal but for the stamp's time, which each executable takes when it is linked.
    assert ctl_version.stdout.split(", ")[1:] == daemon_version.stdout.split(", ")[1:]


@pytest.fixture
def bare_sls(tmp_path):
    """A log service whose project has no logstore yet."""
    from stack import SLSEmulator
    sls = SLSEmulator(project="provision-test", logstore=False)
    yield sls
    sls.stop()


def test_provision_creates_once_and_completes_what_is_there(tmp_path, stack, bare_sls):
    path = tmp_path / "config.yaml"
    path.write_text(json.dumps(stack.config(sls=bare_sls.sls_config())))

    def provision():
        return ctl("provision", "--settle", "0.1", str(path))

    r = provision()
    assert r.returncode == 0, r.stderr
    assert "[INFO] [1/1] creating login_for_defense\n" in r.stdout
    assert r.stdout.endswith("ok: logstore login_for_defense of project provision-test at "
                             f"http://{bare_sls.endpoint} is ready for rampart\n"), r.stdout
    (store,) = bare_sls.logstores()
    assert (store["ttl"], store["shardCount"], store["autoSplit"]) == (30, 2, True)
    keys = store["index"]["keys"]
    assert sorted(keys) == ["devicecode", "hallip"]
    assert all((k["type"], k["doc_value"]) == ("text", True) for k in keys.values()), keys

    # Again: nothing changes and it is no error.
    r = provision()
    assert r.returncode == 0 and "[INFO] [1/1] logstore login_for_defense was exist\n" in r.stdout, r.stdout
    assert bare_sls.logstores() == [store]

    # A logstore made by hand without an index gets the index, and keeps its settings.
    bare_sls.delete_logstore()
    bare_sls._control("POST", "logstores", {"project": bare_sls.project, "name": "login_for_defense", "ttl": 7})
    r = provision()
    assert r.returncode == 0 and "added the index of the existing logstore login_for_defense\n" in r.stdout, r.stdout
    (store,) = bare_sls.logstores()
    assert store["ttl"] == 7 and sorted(store["index"]["keys"]) == ["devicecode", "hallip"]


@pytest.mark.parametrize("change,status,message", [
    ({"name": "no-such-project"}, 1, "error: project not exist [no-such-project] ProjectNotExist: "),
    ({"access_key_secret": "wrong"}, 1, "error: unknown error: SignatureNotMatch: "),
    ({"endpoint": "127.0.0.1:1"}, 2, "error: unknown error: request to the log service at http://127.0.0.1:1 failed: "),
])
def test_provision_failures_say_what_and_where(tmp_path, stack, bare_sls, change, status, message):
    path = tmp_path / "config.yaml"
    path.write_text(json.dumps(stack.config(sls=dict(bare_sls.sls_config(), **change))))
    r = ctl("provision", str(path))
    assert r.returncode == status, r.stdout + r.stderr
    assert r.stderr.startswith(message), r.stderr
    assert bare_sls.logstores() == []
