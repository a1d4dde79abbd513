"""rampart as an operator deploys it: options, config checks, /ready, sd_notify, the unit, the package."""
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import urllib.error
import urllib.request

import pytest

from conftest import BUILD, RAMPART, RAMPARTCTL, ROOT, Daemon, Redis, wait_for
from stack import SLSEmulator, login_event
UNIT = os.path.join(ROOT, "packaging", "rampart.service")
BANNER = re.compile(r"^Build Time: \d{8}\.\d{6}, Git Commit Hash: [0-9a-f]{8}, GCC Version: \S+ linux/\S+\n$")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)


@pytest.mark.parametrize("args,status,stdout,stderr", [
    (["--version"], 0, BANNER, ""),
    (["--help"], 0, re.compile(r"^usage: rampart \[--config PATH\]"), ""),
    (["--bogus"], 64, "", re.compile(r"^rampart: unknown option --bogus\nusage: rampart ")),
    (["--config"], 64, "", re.compile(r"^rampart: option --config needs a PATH\nusage: rampart ")),
    (["--config=/x", "extra"], 64, "", re.compile(r"^rampart: unknown option extra\n")),
])
def test_options(args, status, stdout, stderr):
    # From an empty directory: none of these needs a configuration.
    with tempfile.TemporaryDirectory() as cwd:
        r = run([RAMPART, *args], cwd=cwd)
    assert r.returncode == status, r.stderr
    for got, want in ((r.stdout, stdout), (r.stderr, stderr)):
        assert want.search(got) if isinstance(want, re.Pattern) else got == want, got


def get(url):
    """(status, body) of a GET; 0 when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError:
        return 0, ""


def ready(cfg):
    status, body = get(f"http://127.0.0.1:{cfg['http_port']}/ready")
    return status, (json.loads(body) if body else None)


_groups = itertools.count()


def own_group_config(stack, **overrides):
    """The stack's configuration with a consumer group of its own: a daemon that joins a group
    another test's daemon left without leaving waits out that member's session before it is
    given partitions."""
    cfg = stack.config(**overrides)
    cfg["kafka"] = dict(cfg["kafka"], groupid=f"deploy-{os.getpid()}-{next(_groups)}")
    return cfg


def test_config_elsewhere(stack, tmp_path):
    cfg = own_group_config(stack)
    path = tmp_path / "etc" / "rampart.yaml"
    path.parent.mkdir()
    path.write_text(json.dumps(cfg))
    d = Daemon(None)  # nothing beside the binary
    try:
        d.proc = subprocess.Popen([d.binary, "--config", str(path)], cwd=d.dir, stdout=open(d.out_path, "wb"),
                                  stderr=open(d.err_path, "wb"))
        d.wait_stderr("server running...")
        assert wait_for(lambda: get(f"http://127.0.0.1:{cfg['http_port']}/test") == (200, "ok"),
                        what="/test of the daemon configured elsewhere")
        d.signal(signal.SIGTERM)
        assert d.wait() == 0, d.stderr()
        assert "\tINFO\t" in d.stderr() and "received SIGTERM, stopping" in d.stderr()
    finally:
        d.close()


# A configuration that check-config passes, with no service behind it.
COMPLETE = {
    "name": "rampart-test", "rivet_addr": "127.0.0.1:7000", "smtp_port": "2525", "http_port": "8080",
    "kafka": {"brokers": ["127.0.0.1:9092"], "groupid": "g", "topic": ["player-login"]},
    "sls": {"name": "p", "endpoint": "127.0.0.1:1", "access_key_id": "i", "access_key_secret": "s"},
    "nacos": {"namespaceid": "public", "ip": "127.0.0.1", "port": 8848},
}


def with_changes(drop=(), **changes):
    cfg = json.loads(json.dumps(COMPLETE))
    for key in drop:
        cfg.pop(key)
    cfg.update(changes)
    return cfg


@pytest.mark.parametrize("cfg,warnings,errors,status", [
    (with_changes(redis={"adr": "127.0.0.1:6380"}), ["unknown key redis.adr \u2014 did you mean redis.addr?"], [], 1),
    (with_changes(drop=["smtp_port"], smtp_prot="25"), ["unknown key smtp_prot \u2014 did you mean smtp_port?"],
     ["required key smtp_port is empty"], 2),
    (with_changes(topics=["player-login"]), ["unknown key topics \u2014 did you mean kafka.topic?"], [], 1),
    (with_changes(frobnicate=1), ["unknown key frobnicate"], [], 1),
    (with_changes(kafka={"brokers": [], "groupid": "g", "topic": ["player-login"]}), [],
     ["required key kafka.brokers is empty"], 2),
    (with_changes(drop=["sls"]), [], ["required key sls is empty", "config sls record missing"], 2),
    (with_changes(rivet_allow=["127.0.0.1/32", "10.0.0.0/33"]), [], ["config rivet_allow: invalid network: 10.0.0.0/33"], 2),
    (with_changes(rivet_allow=["localhost"]), [], ["config rivet_allow: invalid network: localhost"], 2),
    (with_changes(decisions={"prefix": "d:", "ban_ttl": "1h", "never_ban": []}, smtp_require_tls=False,
                  rivet_max_frame=1048576, rivet_allow=["127.0.0.1", "::1/128"], http_bind="127.0.0.1"), [], [], 0),
])
def test_config_typos(tmp_path, cfg, warnings, errors, status):
    path = tmp_path / "config.yaml"
    path.write_text(json.dumps(cfg))
    r = run([RAMPARTCTL, "check-config", str(path)])
    assert r.returncode == status, r.stderr
    assert r.stderr.splitlines() == warnings + errors
    assert r.stdout == ("ok\n" if status == 0 else "")

    # The daemon names the same keys in one warn line each, and goes on (here to stop at the empty name).
    d = Daemon(json.dumps({k: v for k, v in cfg.items() if k != "name"}))
    try:
        d.start()
        assert d.wait() == 2
        got = [line.split("\t")[-1] for line in d.stderr().splitlines() if "\tWARN\t" in line]
        assert got == warnings, d.stderr()
        assert "config service name empty" in d.stderr()
    finally:
        d.close()


def test_ready_follows_redis(daemon_factory, stack):
    redis = Redis()  # its own: it is stopped and started again
    try:
        cfg = own_group_config(stack, redis={"addr": redis.addr})
        d = daemon_factory(cfg).start()
        assert wait_for(lambda: ready(cfg) == (200, {"ready": True}), what="/ready 200")
        redis.stop()
        status, body = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(ready(cfg)), what="/ready 503")
        assert list(body["not_ready"]) == ["redis"] and body["not_ready"]["redis"].startswith("PING: "), body
        redis.start()
        assert wait_for(lambda: ready(cfg) == (200, {"ready": True}), what="/ready 200 again")
        assert get(f"http://127.0.0.1:{cfg['http_port']}/test") == (200, "ok")
        d.signal(signal.SIGTERM)
        assert d.wait() == 0, d.stderr()
    finally:
        redis.stop()


def test_ready_follows_the_log_service(daemon_factory, stack):
    cfg = own_group_config(stack)
    daemon_factory(cfg).start()
    assert wait_for(lambda: ready(cfg) == (200, {"ready": True}), what="/ready 200")
    stack.sls.fault(op="PutLogs", status=401, count=1000, error_code="Unauthorized", message="refused")
    try:
        from stack import login_event
        stack.kafka.produce(stack.topic, [login_event(4000, "10.1.1.9", "refused-key")])
        status, body = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(ready(cfg)), timeout=20,
                                what="/ready 503 naming the log service")
        assert "logstore" in body["not_ready"], body
    finally:
        stack.sls.clear_faults()


def test_ready_waits_for_a_kafka_assignment(daemon_factory, stack):
    with socket.socket() as nothing:  # a broker address where nothing answers
        nothing.bind(("127.0.0.1", 0))
        cfg = stack.config(kafka={"brokers": [f"127.0.0.1:{nothing.getsockname()[1]}"], "groupid": "g",
                                  "topic": [stack.topic]})
        d = daemon_factory(cfg).start()
        d.wait_stderr("server running...")
        status, body = wait_for(lambda: (lambda r: r if r[0] != 0 else None)(ready(cfg)), what="/ready")
        assert status == 503 and "kafka" in body["not_ready"], body


def test_notify_socket(daemon_factory, stack, tmp_path):
    cfg = own_group_config(stack)
    path = str(tmp_path / "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(30)
    d = daemon_factory(cfg)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="400000")
    d.proc = subprocess.Popen([d.binary], cwd=d.dir, env=env, stdout=open(d.out_path, "wb"),
                              stderr=open(d.err_path, "wb"))

    def next_message(skip_watchdog=True):
        while True:
            msg = sock.recv(4096).decode()
            if not (skip_watchdog and msg == "WATCHDOG=1"):
                return msg

    assert next_message() == "READY=1"
    # Ready means serving: the listeners answer and so does /ready.
    host, port = cfg["rivet_addr"].rsplit(":", 1)
    socket.create_connection((host, int(port)), timeout=5).close()
    socket.create_connection(("127.0.0.1", int(cfg["smtp_port"])), timeout=5).close()
    assert ready(cfg) == (200, {"ready": True})
    assert next_message(skip_watchdog=False) == "WATCHDOG=1"  # every 200 ms: half of WATCHDOG_USEC
    d.signal(signal.SIGTERM)
    assert next_message() == "STOPPING=1"
    assert d.wait() == 0, d.stderr()
    sock.close()


def test_unit_file():
    tool = shutil.which("systemd-analyze")
    assert tool, "systemd-analyze is missing: install systemd (scripts/bootstrap)"
    with tempfile.TemporaryDirectory() as tmp:
        # verify checks that ExecStart names an executable: the unit as shipped, run from the build tree.
        unit = os.path.join(tmp, "rampart.service")
        with open(UNIT) as f:
            text = f.read()
        assert "ExecStart=/usr/bin/rampart --config /etc/rampart/config.yaml\n" in text
        with open(unit, "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/rampart ", f"ExecStart={RAMPART} "))
        r = run([tool, "verify", "--man=no", unit])
        assert (r.returncode, r.stdout + r.stderr) == (0, "")  # a bad setting is only a warning line
    r = run([tool, "security", "--offline=true", UNIT])
    level = re.search(r"Overall exposure level for rampart\.service: ([0-9.]+) (\w+)", r.stdout)
    assert level and level.group(2) in ("OK", "SAFE"), r.stdout[-400:]


def test_cmake_install(tmp_path):
    r = run(["cmake", "--install", BUILD, "--prefix", str(tmp_path)])
    assert r.returncode == 0, r.stdout + r.stderr
    for path in ("bin/rampart", "bin/rampartctl", "lib/systemd/system/rampart.service", "etc/rampart/config.yaml",
                 "share/rampart/prometheus/rampart-rules.yml", "share/doc/rampart/runbook.md",
                 "share/doc/rampart/configuration.md", "share/doc/rampart/deploying.md",
                 "share/rampart/grafana/rampart.json",
                 "share/man/man8/rampart.8.gz", "share/man/man1/rampartctl.1.gz", "share/man/man5/rampart.yaml.5.gz"):
        assert (tmp_path / path).is_file(), path
    assert os.access(tmp_path / "bin" / "rampart", os.X_OK)
    example = (tmp_path / "etc" / "rampart" / "config.yaml").read_text()
    assert example.startswith("# rampart configuration.")
    # Behind the host's mail server: neither listener is reachable from other hosts until opened.
    assert "\nsmtp_bind: 127.0.0.1\n" in example and "\nhttp_bind: 127.0.0.1\n" in example
    ctl = run([str(tmp_path / "bin" / "rampartctl"), "check-config", str(tmp_path / "etc/rampart/config.yaml")])
    assert (ctl.returncode, ctl.stdout) == (0, "ok\n"), ctl.stderr


# What each manual page must show once rendered, one line of each.
MANUAL_PAGES = {
    "man8/rampart.8.gz": "rampart - login-defence daemon for game lobby servers",
    "man1/rampartctl.1.gz": "rampartctl - operator's command line for rampart",
    "man5/rampart.yaml.5.gz": "rampart.yaml - configuration file of rampart",
}


def check_manual_pages(root, deb):
    """The pages render with man -l (and groff finds nothing to warn about); rampart.yaml(5) names
    every key; lintian reports no missing page nor the hardening it checks."""
    if shutil.which("man") is None or shutil.which("groff") is None:
        pytest.fail("man and groff are needed: scripts/bootstrap installs man-db and groff-base")
    for page, name_line in MANUAL_PAGES.items():
        path = str(root / "usr" / "share" / "man" / page)
        shown = subprocess.run(["man", "-l", path], capture_output=True, text=True, env={**os.environ, "MANWIDTH": "100"})
        assert shown.returncode == 0, shown.stderr
        assert name_line in re.sub(r"\s+", " ", shown.stdout), shown.stdout[:400]
        source = subprocess.run(["zcat", path], capture_output=True, text=True, check=True).stdout
        lint = subprocess.run(["groff", "-man", "-ww", "-z"], input=source, capture_output=True, text=True)
        assert lint.stderr == "", (page, lint.stderr)
    # rampartctl(1) names every command of `rampartctl help`.
    usage = run([RAMPARTCTL, "help"]).stdout
    commands = set(re.findall(r"^  ([a-z][a-z-]*)", usage, re.M))
    assert {"ping", "ipdisable", "dead-letters", "check-config"} <= commands, usage
    page = subprocess.run(["man", "-l", str(root / "usr/share/man/man1/rampartctl.1.gz")], capture_output=True,
                          text=True, env={**os.environ, "MANWIDTH": "200"}).stdout
    for command in commands:
        assert re.search(rf"^ +{re.escape(command)}\b", page, re.M), f"rampartctl(1) lacks the command {command}"
    keys = subprocess.run(["man", "-l", str(root / "usr/share/man/man5/rampart.yaml.5.gz")], capture_output=True,
                          text=True, env={**os.environ, "MANWIDTH": "200"}).stdout
    for key in ("kafka.dead_letter_topic", "decisions.ban_ttl", "rivet_allow", "redis.pool_size"):
        assert re.search(rf"^ +{re.escape(key)}\b", keys, re.M), key
    if shutil.which("lintian") is None:
        pytest.fail("lintian is needed: scripts/bootstrap installs it")
    tags = subprocess.run(["lintian", "--tags", "no-manual-page,hardening-no-bindnow,hardening-no-fortify-functions,"
                           "hardening-no-relro,systemd-service-file-missing-documentation-key", deb],
                          capture_output=True, text=True, timeout=600)
    assert re.findall(r"^[EWI]: .*", tags.stdout, re.M) == [], tags.stdout


def test_package_installs_and_runs(stack, tmp_path):
    assert shutil.which("cpack") and shutil.which("dpkg-deb"), "cpack or dpkg-deb is missing (scripts/bootstrap)"
    out = tmp_path / "pkg"
    # The release tree as built: cpack installs from it without building again.
    r = run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD)
    assert r.returncode == 0, r.stdout + r.stderr
    deb = [p for p in os.listdir(out) if re.fullmatch(r"rampart_[0-9.]+_\w+\.deb", p)]
    assert len(deb) == 1, os.listdir(out)
    deb = str(out / deb[0])
    assert run(["dpkg-deb", "-f", deb, "Package"]).stdout == "rampart\n"
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", deb, str(control)], check=True)
    assert (control / "conffiles").read_text() == "/etc/rampart/config.yaml\n"
    assert "adduser --system" in (control / "postinst").read_text()
    # The package as Debian's own checker sees it: no error, and no warning but the manual pages
    # the binaries do not ship yet.
    assert shutil.which("lintian"), "lintian is missing (scripts/bootstrap)"
    lint = subprocess.run(["lintian", "--allow-root", "--tag-display-limit", "0", deb], capture_output=True,
                          text=True, timeout=300)
    tags = [line for line in lint.stdout.splitlines() if re.match(r"[EWX]: ", line)]
    assert lint.returncode == 0 and all(re.fullmatch(r"W: rampart: no-manual-page \[usr/bin/\w+\]", t) for t in tags), \
        lint.stdout + lint.stderr

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    for path in ("usr/bin/rampart", "usr/bin/rampartctl", "usr/lib/systemd/system/rampart.service",
                 "etc/rampart/config.yaml"):
        assert (root / path).exists(), path
    assert "not stripped" not in run(["file", str(root / "usr" / "bin" / "rampart")]).stdout
    check_manual_pages(root, deb)

    # The installed example configuration, pointed at the stack and at a project without the
    # logstore, which the installed rampartctl then provisions.
    sls = SLSEmulator(project="deploy-package", logstore=False, db=str(tmp_path / "sls.sqlite"))
    try:
        run_installed(root, tmp_path, own_group_config(stack), sls, stack)
    finally:
        sls.stop()


def run_installed(root, tmp_path, cfg, sls, stack):
    config_path = root / "etc" / "rampart" / "config.yaml"
    config_path.write_text(point_installed_config(config_path.read_text(), cfg, sls))
    ctl = run([str(root / "usr" / "bin" / "rampartctl"), "provision", "--settle", "0.1", str(config_path)])
    assert ctl.returncode == 0 and "ok: logstore login_for_defense of project deploy-package" in ctl.stdout, \
        ctl.stdout + ctl.stderr
    err = open(tmp_path / "stderr.log", "wb")
    proc = subprocess.Popen([str(root / "usr" / "bin" / "rampart"), "--config", str(config_path)],
                            stdout=open(tmp_path / "stdout.log", "wb"), stderr=err)
    try:
        assert wait_for(lambda: ready(cfg) == (200, {"ready": True}), timeout=60,
                        what="/ready of the installed binary")
        codes = {f"pkg-{i}" for i in range(50)}  # (the topic may hold other tests' logins too)
        stack.kafka.produce(stack.topic, [login_event(7000 + i, "10.1.7.1", c) for i, c in enumerate(sorted(codes))])
        wait_for(lambda: codes <= set(sls.values("devicecode")), timeout=60,
                 what="the logins recorded by the installed daemon: " + (tmp_path / "stdout.log").read_text()[-3000:]
                 + (tmp_path / "stderr.log").read_text()[-3000:])
        status, metrics = get(f"http://127.0.0.1:{cfg['http_port']}/metrics")
        assert re.search(r'^rampart_build_info\{version="[0-9.]+",commit="[0-9a-f]{8}"\} 1$', metrics, re.M), metrics
        for family in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                       "process_max_fds", "process_threads", "process_start_time_seconds"):
            assert re.search(rf"^{family} [0-9.e+]+$", metrics, re.M), family
        assert shutil.which("promtool"), "promtool is missing: scripts/bootstrap puts it in /usr/local/bin"
        lint = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True)
        assert lint.returncode == 0 and lint.stdout + lint.stderr == "", lint.stdout + lint.stderr
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0, (tmp_path / "stderr.log").read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def point_installed_config(text, cfg, sls):
    """The packaged example configuration with its addresses, names and key replaced: each line
    "<indent><key>: ..." of the list below, which must occur once."""
    values = [("", "rivet_addr", cfg["rivet_addr"]), ("", "smtp_port", json.dumps(cfg["smtp_port"])),
              ("", "http_port", json.dumps(cfg["http_port"])),
              ("  ", "brokers", json.dumps(cfg["kafka"]["brokers"])), ("  ", "groupid", cfg["kafka"]["groupid"]),
              ("  ", "topic", json.dumps(cfg["kafka"]["topic"])),
              ("  ", "name", sls.project), ("  ", "endpoint", sls.endpoint),
              ("  ", "access_key_id", sls.key_id), ("  ", "access_key_secret", sls.key_secret),
              ("  ", "addr", cfg["redis"]["addr"]), ("  ", "port", str(cfg["nacos"]["port"]))]
    for indent, key, value in values:
        text, n = re.subn(rf"^{indent}{key}: .*$", f"{indent}{key}: {value}", text, flags=re.M)
        assert n == 1, (key, n)
    return text
