"""Peers that vanish or fall silent in the middle of an exchange, and frames larger than the daemon
takes: each ends as an error of its own call or connection; the daemon stays up, its memory bounded."""
import contextlib
import os
import signal
import smtplib
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import RAMPARTCTL, ipdisable, wait_for
from stack import Stack, login_event, rivet_front
from test_faults import record_logins, start
from test_load import ping, split, status_of

MiB = 1024 * 1024
FAILED_LINE = "failed add blacklist user to userweight, devicecode: "
# The time-outs the daemon states for its outbound connections (seconds).
REDIS_READ_TIMEOUT = 3
LOG_SERVICE_READ_TIMEOUT = 20


@pytest.fixture
def own_stack():
    st = Stack()
    yield st
    st.stop()


def sigpipe_ignored(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigIgn:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGPIPE - 1)))
    return False


def ipdisable_in_background(cfg, ip):
    return subprocess.Popen([RAMPARTCTL, "ipdisable", "--addr", cfg["rivet_addr"], "--service", cfg["name"], ip],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def hold_next_query(sls, ms):
    """Delays the next GetLogs answer; gives a predicate true once that request is being held."""
    rule = sls.fault(op="GetLogs", delay_ms=ms)["id"]
    return lambda: any(r["id"] == rule and r["taken"] for r in sls.faults())


def log_text(d):
    return d.stdout() + d.stderr()


@contextlib.contextmanager
def silent_listener(port):
    """Listens on `port` in place of a stopped server; the kernel completes every handshake and
    nothing is ever read or answered."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    try:
        yield
    finally:
        s.close()


def test_redis_killed_during_ipdisable_then_back(daemon_factory, own_stack):
    cfg, d = start(daemon_factory, own_stack)
    assert sigpipe_ignored(d.proc.pid)
    hall, n = "10.2.0.1", 2500
    record_logins(own_stack, hall, n)
    # The query is held; Redis is killed while the call runs, with the daemon's connection to it open.
    held = hold_next_query(own_stack.sls, 1500)
    call = ipdisable_in_background(cfg, hall)
    wait_for(held, what="the query to reach the log service")
    own_stack.redis.proc.kill()
    own_stack.redis.proc.wait()
    out, err = call.communicate(timeout=60)
    assert call.returncode == 1, out + err  # an error reply
    assert err.startswith("error: "), err
    assert d.proc.poll() is None
    assert d.stderr().count(FAILED_LINE + hall + "-dev-") == n
    assert f"successfully added {n} user to blacklist" in d.stderr()

    own_stack.redis.start()
    r = ipdisable(cfg, hall)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"successfully added {n} user to blacklist" in r.stdout
    assert own_stack.redis.cli("HLEN", "userweight") == str(n)


# Each row makes one peer vanish while the daemon is in an exchange with it, and gives the
# outcome its caller sees.

def redis_stopped_then_killed_while_written(cfg, st, hook):
    hall = "10.2.1.1"
    devices = [f"{hall}-{i}-" + "d" * 300 for i in range(2000)]  # some 700 kB of HMSETs
    before = st.sls.count()
    st.kafka.produce(st.topic, [login_event(10 + i, hall, dev) for i, dev in enumerate(devices)])
    wait_for(lambda: st.sls.count() >= before + len(devices), timeout=90, what="the records")
    os.kill(st.redis.proc.pid, signal.SIGSTOP)  # the writes fill the socket and wait
    call = ipdisable_in_background(cfg, hall)
    wait_for(lambda: st.sls.requests("GetLogs") >= 1, what="the query")
    time.sleep(0.5)
    st.redis.proc.kill()
    st.redis.proc.wait()
    out, err = call.communicate(timeout=60)
    return call.returncode == 1 and err.startswith("error: ")


def log_service_killed_while_answering(cfg, st, hook):
    held = hold_next_query(st.sls, 5000)
    call = ipdisable_in_background(cfg, "10.2.1.2")
    wait_for(held, what="the query to reach the log service")
    st.sls.proc.kill()
    st.sls.proc.wait()
    out, err = call.communicate(timeout=60)
    return call.returncode == 1 and err.startswith("error: ")


def webhook_resets_while_posted(cfg, st, hook):
    seen = []

    def reset_after_a_few_bytes():
        conn, _ = hook.accept()
        seen.append(conn.recv(16))
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()  # a reset, with the POST half sent

    t = threading.Thread(target=reset_after_a_few_bytes, daemon=True)
    t.start()
    try:
        smtp = smtplib.SMTP("127.0.0.1", int(cfg["smtp_port"]), timeout=30)
        try:
            smtp.sendmail("alert@provider.example", ["ops@example.com"],
                          "Subject: disk\r\n\r\nDisk almost full on host-1\r\n")
            outcome = "relayed"
        except smtplib.SMTPResponseException as e:
            outcome = e.smtp_code
        smtp.quit()
    finally:
        t.join(timeout=30)
    return bool(seen) and outcome != "relayed"


def rpc_caller_killed_before_its_reply(cfg, st, hook):
    held = hold_next_query(st.sls, 1500)
    call = ipdisable_in_background(cfg, "10.2.1.4")
    wait_for(held, what="the query to reach the log service")
    call.kill()  # the reply is written to a connection whose peer is gone
    call.wait()
    time.sleep(2)
    return True


@pytest.mark.parametrize("vanish", [redis_stopped_then_killed_while_written, log_service_killed_while_answering,
                                    webhook_resets_while_posted, rpc_caller_killed_before_its_reply],
                         ids=lambda f: f.__name__)
def test_peer_vanishing_mid_exchange_leaves_the_daemon_up(daemon_factory, own_stack, vanish):
    hook = socket.socket()  # the mailbox's webhook: a listener of the test's own
    hook.bind(("127.0.0.1", 0))
    hook.listen(8)
    try:
        url = f"http://127.0.0.1:{hook.getsockname()[1]}/hook?token=t"
        cfg, d = start(daemon_factory, own_stack, mails={"ops@example.com": url})
        assert vanish(cfg, own_stack, hook), log_text(d)
    finally:
        hook.close()
    assert d.proc.poll() is None, log_text(d)
    assert ping(cfg)


def test_frames_above_and_within_the_limit(daemon_factory, stack):
    limit = 64 * MiB
    cfg, d = start(daemon_factory, stack, rivet_max_frame=limit)
    wait_for(lambda: ping(cfg), what="the first heartbeat")
    pid = d.proc.pid
    rss_start, _ = status_of(pid)

    # Above the limit: refused on its length, before any of the rest is kept.
    s = socket.create_connection(split(cfg["rivet_addr"]), timeout=10)
    s.sendall(rivet_front(0xFFFFFFFF, 0))
    try:
        for _ in range(32):
            s.sendall(b"x" * MiB)
        closed = s.recv(1) == b""
    except OSError:
        closed = True
    s.close()
    assert closed
    wait_for(lambda: "rivet.server.serveTransport: failed to read request: message length 4294967295 exceeds "
                     f"the limit of {limit} bytes" in log_text(d), what="the read failure line")
    rss, _ = status_of(pid)
    assert rss - rss_start < 8 * MiB, (rss_start, rss)

    # Within the limit, trickled: memory follows what has arrived, not what the frame claims.
    sent = 16 * MiB
    s = socket.create_connection(split(cfg["rivet_addr"]), timeout=10)
    s.sendall(rivet_front(limit, 0))
    piece = b"y" * (256 * 1024)
    for _ in range(sent // len(piece)):
        s.sendall(piece)
        time.sleep(0.01)
    wait_for(lambda: status_of(pid)[0] - rss_start > sent // 2, what="the daemon to take in what was sent")
    time.sleep(0.5)
    rss, _ = status_of(pid)
    assert rss - rss_start < sent + 8 * MiB, (rss_start, rss)  # far below the 64 MiB claim
    s.close()
    wait_for(lambda: status_of(pid)[0] - rss_start < 8 * MiB, what="the partial frame released with its connection")
    assert ping(cfg)


def ipdisable_while_silent(cfg, hall, port):
    """IPDisable while a listener on `port` accepts and never answers: its result and the seconds it took."""
    with silent_listener(port):
        began = time.monotonic()
        r = ipdisable(cfg, hall)
        return r, time.monotonic() - began


def test_silent_redis_and_log_service_fail_the_call_within_their_time_outs(daemon_factory, own_stack):
    cfg, d = start(daemon_factory, own_stack)
    hall = "10.2.2.1"
    record_logins(own_stack, hall, 5)

    own_stack.redis.stop()
    r, took = ipdisable_while_silent(cfg, hall, own_stack.redis.port)
    assert r.returncode == 1, r.stdout + r.stderr
    assert took < REDIS_READ_TIMEOUT + 15, took
    assert d.stderr().count(FAILED_LINE + hall + "-dev-") == 5

    own_stack.sls.stop()
    r, took = ipdisable_while_silent(cfg, hall, own_stack.sls.port)
    assert r.returncode == 1, r.stdout + r.stderr
    assert took < LOG_SERVICE_READ_TIMEOUT + 25, took
    assert d.proc.poll() is None
