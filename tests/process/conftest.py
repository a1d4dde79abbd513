"""Process tests: start the real rampart binary (and the real parts it talks to) on loopback."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("RAMPART_BINARY_DIR", os.path.join(ROOT, "build", "release"))
RAMPART = os.path.join(BUILD, "src", "cmd", "rampart", "rampart")
RAMPARTCTL = os.path.join(BUILD, "src", "cmd", "rampartctl", "rampartctl")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def ipdisable(cfg, ip):
    """One IPDisable call through rampartctl against the daemon of `cfg`."""
    return subprocess.run([RAMPARTCTL, "ipdisable", "--addr", cfg["rivet_addr"], "--service", cfg["name"], ip],
                          capture_output=True, text=True, timeout=60)


def wait_serving(d, cfg):
    """Waits until the daemon `d` of `cfg` takes RPC connections. It logs "run rivet server" just
    before it registers and listens, so a call right after that line may still be refused. The
    check connects and closes without a byte, which the server does not log."""
    d.wait_stderr("run rivet server")
    host, port = cfg["rivet_addr"].rsplit(":", 1)

    def accepts():
        try:
            socket.create_connection((host, int(port)), timeout=5).close()
            return True
        except OSError:
            return False
    wait_for(accepts, what="the RPC listener")


def produce_hall_logins(stack, first_id, halls):
    """Produces one login event per device of each hall of `halls` (hall -> device codes), with
    ids from `first_id`; returns the log service's record count once they are all recorded."""
    from stack import login_event
    before = stack.sls.count()
    events = [login_event(first_id + n, hall, dev) for n, (hall, devs) in enumerate(halls.items()) for dev in devs]
    stack.kafka.produce(stack.topic, events)
    return before + len(events)


def start_recording(daemon_factory, stack, logins, **overrides):
    """Starts a daemon on the stack's configuration with `overrides`; returns (config, daemon) once
    it takes RPC calls and the log service holds `logins` records."""
    cfg = stack.config(**overrides)
    d = daemon_factory(cfg).start()
    wait_serving(d, cfg)
    wait_for(lambda: stack.sls.count() >= logins, timeout=60, what="logins in the log service")
    return cfg, d


def npm_modules(package, marker):
    """The node_modules folder with npm `package` installed (once per build tree), for tests that
    check an emulator against an independent client; skips the test only when the install fails
    (no npm registry reachable). `marker` is a path below node_modules that shows the package is there."""
    assert shutil.which("node") and shutil.which("npm"), "node and npm are missing (scripts/bootstrap)"
    prefix = os.path.join(BUILD, "npm-" + package.rsplit("@", 1)[0].lstrip("@").replace("/", "-"))
    modules = os.path.join(prefix, "node_modules")
    if not os.path.exists(os.path.join(modules, marker)):
        os.makedirs(prefix, exist_ok=True)
        try:
            subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", prefix, package],
                           check=True, capture_output=True, timeout=240)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            pytest.skip("npm install %s failed: %s" % (package, e))
    return modules


def metrics_text(http_port):
    """The daemon's /metrics page."""
    with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/metrics", timeout=10) as resp:
        return resp.read().decode()


class Daemon:
    """A copy of the rampart binary in its own directory with a config.yaml beside it."""

    def __init__(self, config):
        self.dir = tempfile.mkdtemp(prefix="rampart-proc-")
        self.binary = os.path.join(self.dir, "rampart")
        shutil.copy(RAMPART, self.binary)
        if config is not None:
            with open(os.path.join(self.dir, "config.yaml"), "w") as f:
                f.write(config if isinstance(config, str) else json.dumps(config))  # JSON is YAML
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary], cwd=self.dir,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        return self

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_stderr(self, text, timeout=30.0):
        return wait_for(lambda: text in self.stderr() or (self.proc.poll() is not None and text in self.stderr()),
                        timeout, what=f"{text!r} on stderr; got:\n{self.stderr()}")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30.0):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def daemon_factory():
    made = []

    def make(config):
        d = Daemon(config)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


class Redis:
    password = None

    def __init__(self, extra_args=(), tls_port=False, password=None):
        """extra_args: more redis-server arguments; tls_port: also listen for TLS on self.tls_port
        (with the --tls-* files among extra_args), beside the plain port; password: the default
        user's, which cli() then gives."""
        if password:
            self.password = password
            extra_args = [*extra_args, "--requirepass", password, "--masterauth", password]
        self.port = free_port()
        self.tls_port = free_port() if tls_port else None
        self.extra_args = list(extra_args)
        self.start()

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="rampart-redis-")
        tls = ["--tls-port", str(self.tls_port)] if self.tls_port else []
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir, *tls, *self.extra_args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._ping, what="redis-server")

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def _ping(self):
        try:
            return self.cli("PING") == "PONG"
        except (subprocess.CalledProcessError, FileNotFoundError):
            return False

    def cli(self, *args):
        auth = ["--no-auth-warning", "-a", self.password] if self.password else []
        return subprocess.run(["redis-cli", "-p", str(self.port), *auth, *args], check=True,
                              capture_output=True, text=True).stdout.strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def redis():
    r = Redis()
    yield r
    r.stop()


@pytest.fixture(scope="module")
def stack():
    """Redis, both emulators and a Kafka mock for the tests of one module."""
    from stack import Stack
    st = Stack()
    yield st
    st.stop()


@pytest.fixture
def service_config(stack):
    """A configuration of the full service against the real parts on loopback."""
    return stack.config()


@pytest.fixture(scope="module")
def full_metrics(stack):
    """/metrics of a daemon with every optional part that adds metrics on (decisions with ban
    notifications, dead letters) and a few logins, once the lag gauge is there."""
    from stack import WebhookReceiver, login_event
    receiver = WebhookReceiver()
    cfg = stack.config(decisions={"prefix": f"full{os.getpid()}:", "notify_url": receiver.url("/bans")},
                       kafka={**stack.config()["kafka"], "dead_letter_topic": "full-dead-letters"})
    stack.kafka.produce(stack.topic, [login_event(9000 + p, "10.5.0.1", f"full-{p}") for p in range(8)])
    d = Daemon(cfg).start()
    try:
        d.wait_stderr("run rivet server")
        # The lag gauge comes with the first statistics after the group assigned the partitions.
        # A scrape that fails or is not answered within its 10 s is tried again until the 60 s
        # are over: on a machine running several test sessions one went unanswered once in a
        # few dozen runs, while this fixture is about which families show, not how fast.
        def lag_page():
            try:
                text = metrics_text(cfg["http_port"])
            except OSError:
                return None
            return text if "rampart_kafka_consumer_lag{" in text else None
        return wait_for(lag_page, timeout=60, what="the lag gauge")
    finally:
        d.close()
        receiver.stop()
