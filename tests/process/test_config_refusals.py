"""check-config and the daemon's start refuse the same configurations with the same words.

One table drives both: each row is a change to a configuration that is otherwise sound, the line
`rampartctl check-config` prints for it, and the line the daemon stops with. The configuration
points at a Redis and a Nacos that do not exist, so a fault the start check missed shows as the
daemon's Redis error instead of the expected line.
"""
import json
import re
import subprocess
import tempfile

import pytest

from conftest import RAMPARTCTL, free_port

BANNER = "Build Time: "


def base_config():
    return {
        "name": "rampart-test", "rivet_addr": "127.0.0.1:%d" % free_port(),
        "smtp_port": str(free_port()), "http_port": str(free_port()),
        "kafka": {"brokers": ["127.0.0.1:%d" % free_port()], "groupid": "g", "topic": ["player-login"]},
        "sls": {"name": "p", "endpoint": "127.0.0.1:%d" % free_port(), "access_key_id": "i", "access_key_secret": "s"},
        "redis": {"addr": "127.0.0.1:%d" % free_port()},
        "nacos": {"namespaceid": "public", "ip": "127.0.0.1", "port": free_port()},
    }


# (changes, the line check-config prints, the daemon's panic line or None for the same line).
# Lines that begin with "配置文件" are load errors: the daemon writes them to standard error
# before the banner instead of a panic line. "{smtp_port}", "{http_port}" and "{garbage}" (a
# file that is not PEM) are filled in per test; a None value removes the key.
ROWS = [
    pytest.param({"smtp_port": "25x"}, 'smtp_port: expected a port number from 0 to 65535, got "25x"',
                 "listen tcp :25x: unknown port", id="smtp port not a number"),
    pytest.param({"smtp_port": "70000"}, 'smtp_port: expected a port number from 0 to 65535, got "70000"',
                 "listen tcp :70000: unknown port", id="smtp port out of range"),
    pytest.param({"http_port": "80 80"}, 'http_port: expected a port number from 0 to 65535, got "80 80"',
                 "failed to start health check service at prot 80 80", id="http port not a number"),
    pytest.param({"smtp_bind": "localhost"},
                 'smtp_bind: expected an IP address such as 127.0.0.1 or ::1, got "localhost"',
                 "listen tcp localhost:{smtp_port}: not an IP address", id="smtp bind a host name"),
    pytest.param({"http_bind": "127.0.0.256"},
                 'http_bind: expected an IP address such as 127.0.0.1 or ::1, got "127.0.0.256"',
                 "failed to start health check service at prot {http_port}", id="http bind not an address"),
    pytest.param({"smtp_require_tls": True}, "smtp_require_tls needs smtp_tls_cert and smtp_tls_key", None,
                 id="tls required without files"),
    pytest.param({"smtp_tls_cert": "/nonexistent/cert.pem", "smtp_tls_key": "/nonexistent/key.pem"},
                 "smtp_tls_cert: cannot load /nonexistent/cert.pem: No such file or directory", None,
                 id="tls certificate missing"),
    pytest.param({"smtp_tls_cert": "{garbage}", "smtp_tls_key": "{garbage}"},
                 "smtp_tls_cert: cannot load {garbage}: no start line", None, id="tls certificate not PEM"),
    pytest.param({"smtp_tls_key": "/etc/hostname"}, "smtp_tls_cert: not set, but smtp_tls_key is", None,
                 id="tls key without certificate"),
    pytest.param({"smtp_allow": ["10.0.0.0/33"]}, "smtp_allow: invalid network: 10.0.0.0/33", None,
                 id="smtp allow not a network"),
    pytest.param({"smtp_require_auth": True}, "smtp_require_auth needs smtp_username and smtp_password", None,
                 id="logins required without a login"),
    pytest.param({"rivet_addr": "127.0.0.1"}, 'rivet_addr: expected host:port with exactly one ":", got "127.0.0.1"',
                 "failed to serve rivet: serve addr invalid", id="rivet addr without port"),
    pytest.param({"rivet_addr": "127.0.0.1:x"},
                 'rivet_addr: expected a port number from 1 to 65535 after the ":", got "127.0.0.1:x"',
                 "failed to serve rivet: failed to register service: invalid service addr[127.0.0.1:x]",
                 id="rivet port not a number"),
    pytest.param({"rivet_addr": "127.0.0.1:70000"},
                 'rivet_addr: expected a port number from 1 to 65535 after the ":", got "127.0.0.1:70000"',
                 "failed to serve rivet: address 127.0.0.1:70000: invalid port", id="rivet port out of range"),
    pytest.param({"rivet_addr": None}, 'rivet_addr: expected host:port with exactly one ":", got ""',
                 "failed to serve rivet: serve addr invalid", id="rivet addr missing"),
    pytest.param({"redis": {"addr": "127.0.0.1"}}, "redis addr 127.0.0.1: missing port", None,
                 id="redis addr without port"),
    pytest.param({"redis": {"pool_size": -1}}, "redis pool_size must not be negative", None,
                 id="redis pool negative"),
    pytest.param({"redis": {"addr": "127.0.0.1:6379", "sentinels": ["127.0.0.1:26379"], "master_name": "m"}},
                 "redis.addr and redis.sentinels are both set: give the sentinels (and redis.master_name) or addr, "
                 "not both", None, id="redis addr and sentinels"),
    pytest.param({"redis": {"tls": True, "tls_ca_file": "/nonexistent/ca.pem"}},
                 "redis: TLS: CA file /nonexistent/ca.pem: error:80000002:system library::No such file or directory; "
                 "error:10000080:BIO routines::no such file; error:05880002:x509 certificate routines::system lib",
                 None, id="redis TLS CA missing"),
    pytest.param({"nacos": {"ip": "127.0.0.1", "port": 0}}, "nacos.port: expected a port number from 1 to 65535, got 0",
                 "failed to connect nacos registry: invalid nacos server address 127.0.0.1:0", id="nacos port 0"),
    pytest.param({"nacos": None}, "nacos.ip: empty; the RPC service registers with the Nacos server there",
                 "failed to connect nacos registry: invalid nacos server address :0", id="nacos missing"),
    pytest.param({"rivet_allow": ["10.0.0.0/33"]}, "config rivet_allow: invalid network: 10.0.0.0/33", None,
                 id="rivet allow not a network"),
    pytest.param({"worker_count": 0}, "config worker_count must be at least 1, got 0", None, id="no workers"),
    pytest.param({"worker_count": 10001}, "config worker_count must be at most 10000, got 10001",
                 "kafka worker count must be between 1 and 10000", id="too many workers"),
    pytest.param({"name": ""}, "config service name empty", None, id="empty name"),
    pytest.param({"sls": None}, "config sls record missing", None, id="sls record missing"),
    pytest.param({"worker_count": "eight"}, '配置文件解析失败: worker_count: expected an integer, got "eight"', None,
                 id="worker count a word"),
    pytest.param({"loglevel": 300}, '配置文件解析失败: loglevel: expected an integer from -128 to 127, got "300"', None,
                 id="loglevel beyond 8 bits"),
    pytest.param({"decisions": {"ban_ttl": "-5s"}}, '配置文件解析失败: decisions.ban_ttl: invalid duration "-5s"', None,
                 id="negative ban ttl"),
    pytest.param({"decisions": {"max_devices": -1}},
                 '配置文件解析失败: decisions.max_devices: expected an integer of at least 0, got "-1"', None,
                 id="negative device cap"),
    pytest.param({"rivet_tokens": "t0"},
                 '配置文件解析失败: rivet_tokens: expected a list of {{name, token}} or {{name, token_file}}, got "t0"',
                 None, id="text for the token list"),
    pytest.param({"decisions": {"expiry_check": "0"}}, '配置文件解析失败: decisions.expiry_check: must be above 0, got "0"',
                 None, id="expiry check 0"),
    pytest.param({"kafka": "127.0.0.1:9092"}, '配置文件解析失败: kafka: expected a record, got "127.0.0.1:9092"', None,
                 id="text for the kafka record"),
    pytest.param({"kafka": {"brokers": ["127.0.0.1:9092"], "groupid": "g", "topic": "player-login"}},
                 '配置文件解析失败: kafka.topic: expected a list, got "player-login"', None, id="text for a list"),
    pytest.param({"smtp_require_tls": "sometimes"},
                 '配置文件解析失败: smtp_require_tls: expected true or false, got "sometimes"', None, id="flag a word"),
]


def fill(value, names):
    if isinstance(value, str):
        return value.format(**names)
    if isinstance(value, dict):
        return {k: fill(v, names) for k, v in value.items()}
    return value


@pytest.mark.parametrize("changes,check_line,start_line", ROWS)
def test_check_config_and_the_start_refuse_alike(tmp_path, daemon_factory, changes, check_line, start_line):
    cfg = base_config()
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("this is not a certificate\n")
    names = {"smtp_port": cfg["smtp_port"], "http_port": cfg["http_port"], "garbage": str(garbage)}
    for key, value in fill(changes, names).items():
        if value is None:
            cfg.pop(key, None)
        else:
            cfg[key] = value
    check_line = check_line.format(**names)
    start_line = start_line.format(**names) if start_line else check_line
    path = tmp_path / "config.yaml"
    path.write_text(json.dumps(cfg))

    r = subprocess.run([RAMPARTCTL, "check-config", str(path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2, r.stderr
    assert check_line in r.stderr.splitlines(), r.stderr
    assert r.stdout == ""

    d = daemon_factory(json.dumps(cfg)).start()
    assert d.wait(timeout=60) == 2, d.stderr()
    if check_line.startswith("配置文件"):
        assert d.stdout() == ""  # before the banner
        assert d.stderr() == check_line + "\n"
        return
    assert d.stdout().startswith(BANNER)
    panics = re.findall(r"\tPANIC\t[^\t]+\t([^\n]*)\n", d.stderr())
    assert panics == [start_line], d.stderr()
    if start_line != check_line:  # the daemon also names the key, in an error line
        assert re.search(r"\tERROR\t[^\t]+\t%s\n" % re.escape(check_line), d.stderr()), d.stderr()
    # Refused before anything started: no Redis, no listener.
    assert "successfully connect redis" not in d.stderr()
    assert "starting server at port" not in d.stderr()


def test_sound_base_passes_the_check():
    """The table's base configuration is sound: each row's refusal is the row's own change."""
    with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
        f.write(json.dumps(base_config()))
        f.flush()
        r = subprocess.run([RAMPARTCTL, "check-config", f.name], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "ok\n", "")
