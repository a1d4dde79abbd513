"""Load and abuse on the daemon's listeners: idle crowds, slow senders, lying frames, garbage.
The daemon keeps answering, its memory stays bounded and idle peers hold no thread."""
import random
import resource
import selectors
import socket
import subprocess
import threading
import time

import pytest

from conftest import RAMPARTCTL, wait_for
from stack import rivet_front


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["Threads"])


def ping(cfg, timeout=10):
    r = subprocess.run([RAMPARTCTL, "ping", "--timeout", str(timeout), cfg["rivet_addr"]], capture_output=True,
                       text=True, timeout=timeout + 10)
    return r.returncode == 0


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


@pytest.fixture
def running(daemon_factory, stack):
    cfg = stack.config()
    d = daemon_factory(cfg).start()
    d.wait_stderr("run rivet server")
    wait_for(lambda: ping(cfg), what="the first heartbeat")
    return cfg, d


@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 12000:
        pytest.skip("this machine allows fewer than 12000 open files")
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_ten_thousand_idle_connections(running, many_files):
    cfg, d = running
    rss_before, threads_before = status_of(d.proc.pid)
    conns = []
    try:
        for _ in range(10000):
            s = socket.create_connection(split(cfg["rivet_addr"]), timeout=10)
            conns.append(s)
        assert ping(cfg), "a heartbeat while 10 000 peers sit idle"
        rss, threads = status_of(d.proc.pid)
        # No thread per idle peer, and a bounded cost per connection.
        assert threads < threads_before + 50, (threads_before, threads)
        assert rss - rss_before < 10000 * 32 * 1024, (rss_before, rss)
    finally:
        for s in conns:
            s.close()
    assert d.proc.poll() is None


def test_slow_sender_holds_nobody_up(running):
    cfg, d = running
    # A heartbeat frame dribbled a byte at a time while other calls are answered.
    s = socket.create_connection(split(cfg["rivet_addr"]), timeout=10)
    frame = rivet_front(14, 2) + bytes([0x30, 0x09])  # header: Type = 9
    stop = threading.Event()

    def dribble():
        for b in frame[:-1]:
            if stop.is_set():
                return
            s.send(bytes([b]))
            time.sleep(0.3)

    t = threading.Thread(target=dribble)
    t.start()
    try:
        for _ in range(3):
            assert ping(cfg, timeout=5)
    finally:
        stop.set()
        t.join()
        s.close()


def test_frame_claiming_four_gib_reserves_nothing(running):
    cfg, d = running
    rss_before, _ = status_of(d.proc.pid)
    socks = []
    for _ in range(20):
        s = socket.create_connection(split(cfg["rivet_addr"]), timeout=10)
        s.sendall(rivet_front(0xFFFFFFFF, 0) + b"x" * 1000)
        socks.append(s)
    time.sleep(1)
    rss, _ = status_of(d.proc.pid)
    assert rss - rss_before < 256 * 1024 * 1024, (rss_before, rss)
    assert ping(cfg)
    for s in socks:
        s.close()


def test_bursts_of_garbage_frames(running):
    cfg, d = running
    rng = random.Random(11)
    for i in range(300):
        s = socket.create_connection(split(cfg["rivet_addr"]), timeout=10)
        kind = i % 3
        if kind == 0:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
        elif kind == 1:
            data = bytes.fromhex("acdf0100") + bytes(8)  # bad protocol type
        else:
            data = rivet_front(40, 30) + bytes(rng.randrange(256) for _ in range(28))
        try:
            s.sendall(data)
        except OSError:
            pass
        s.close()
    assert ping(cfg)
    assert d.proc.poll() is None


def test_thousand_concurrent_smtp_sessions(running, many_files):
    cfg, d = running
    port = int(cfg["smtp_port"])
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        conns.append(s)
        sel.register(s, selectors.EVENT_READ, {"buf": b"", "step": 0})
    done = 0
    deadline = time.monotonic() + 120
    while done < len(conns) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s, state = key.fileobj, key.data
            chunk = s.recv(4096)
            if not chunk:
                sel.unregister(s)
                done += 1
                continue
            state["buf"] += chunk
            if state["step"] == 0 and state["buf"].startswith(b"220 "):
                state["step"], state["buf"] = 1, b""
                s.sendall(b"EHLO load.example\r\nNOOP\r\nQUIT\r\n")
            elif state["step"] == 1 and b"221 " in state["buf"]:
                sel.unregister(s)
                done += 1
    for s in conns:
        s.close()
    assert done == 1000
    assert d.proc.poll() is None


def test_idle_smtp_peer_is_closed_by_the_time_out(running):
    cfg, d = running
    s = socket.create_connection(("127.0.0.1", int(cfg["smtp_port"])), timeout=30)
    assert s.recv(1024).startswith(b"220 ")
    start = time.monotonic()
    data = b""
    while True:
        chunk = s.recv(1024)
        if not chunk:
            break
        data += chunk
    assert data.startswith(b"421 "), data
    assert 8 < time.monotonic() - start < 25
