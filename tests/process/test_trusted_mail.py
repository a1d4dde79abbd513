"""Alerts that cannot be forged: webhook POSTs signed with webhook_secret (checked here with Python's hmac),
SMTP peers outside smtp_allow turned away at connection, and smtp_require_auth refusing MAIL before AUTH
(driven by swaks)."""
import hashlib
import hmac
import json
import re
import signal
import smtplib
import socket
import subprocess
import time

import pytest

from conftest import metrics_text, wait_for
from stack import WebhookReceiver

MAIL = b"From: alert@provider.example\r\nTo: ops@example.com\r\nSubject: ddos\r\n\r\nattack on hall 7\r\n"


@pytest.fixture
def receiver():
    w = WebhookReceiver()
    yield w
    w.stop()


def start(daemon_factory, cfg):
    d = daemon_factory(cfg).start()
    d.wait_stderr("starting server at port")
    wait_for(lambda: _greets(int(cfg["smtp_port"])), what="the SMTP listener")
    return d


def _greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            return s.recv(512).startswith(b"220")
    except OSError:
        return False


def stop(d):
    d.signal(signal.SIGTERM)
    assert d.wait() == 0, d.stderr()


def send(port, login=None):
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    s.ehlo("sender.test")
    if login:
        s.login(*login)
    s.sendmail("alert@provider.example", ["ops@example.com"], MAIL)
    s.quit()


def verify(secret, header, body, now, tolerance=300):
    """A receiver's check: the signature over "<t>.<body>" and t within `tolerance` seconds of now."""
    parts = dict(p.split("=", 1) for p in header.split(","))
    want = hmac.new(secret.encode(), parts["t"].encode() + b"." + body, hashlib.sha256).hexdigest()
    return hmac.compare_digest(want, parts["v1"]) and abs(now - int(parts["t"])) <= tolerance


def test_signed_webhook_posts_verify_and_keep_their_body(daemon_factory, service_config, receiver):
    secret = "whsec-5a1d"
    cfg = dict(service_config, mails={"ops@example.com": receiver.url()}, webhook_secret=secret)
    d = start(daemon_factory, cfg)
    send(int(cfg["smtp_port"]))
    wait_for(lambda: receiver.received, what="the signed POST")
    [post] = receiver.received
    header = post["headers"]["X-Rampart-Signature"]
    assert re.fullmatch(r"t=\d+,v1=[0-9a-f]{64}", header), header
    assert verify(secret, header, post["raw"], time.time())
    assert not verify("other-secret", header, post["raw"], time.time())
    assert not verify(secret, header, post["raw"] + b" ", time.time())  # a changed body fails
    # The body is the unsigned relay's document: exactly its two members.
    assert list(json.loads(post["raw"])) == ["time", "data"]
    assert post["body"]["data"] == "attackonhall7"  # the relay drops blanks
    assert secret not in d.stderr() + d.stdout()
    stop(d)


def test_without_a_secret_posts_are_unsigned(daemon_factory, service_config, receiver):
    cfg = dict(service_config, mails={"ops@example.com": receiver.url()})
    d = start(daemon_factory, cfg)
    send(int(cfg["smtp_port"]))
    wait_for(lambda: receiver.received, what="the POST")
    assert "X-Rampart-Signature" not in receiver.received[0]["headers"]
    stop(d)


def test_peer_outside_smtp_allow_is_refused_at_connection(daemon_factory, service_config, receiver):
    cfg = dict(service_config, mails={"ops@example.com": receiver.url()}, smtp_allow=["127.0.0.1/32"])
    d = start(daemon_factory, cfg)
    assert "rampart_smtp_refused_connections_total 0" in metrics_text(cfg["http_port"])
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.settimeout(20)
    s.connect(("127.0.0.1", int(cfg["smtp_port"])))
    got = b""
    while True:
        chunk = s.recv(512)
        if not chunk:
            break
        got += chunk
    s.close()
    assert got == b"554 5.7.1 Access denied\r\n"
    wait_for(lambda: re.search(r"refused connection from 127\.0\.0\.2:\d+: address not allowed", d.stderr()),
             what="the refusal line\n" + d.stderr() + d.stdout())
    assert "rampart_smtp_refused_connections_total 1" in metrics_text(cfg["http_port"])
    send(int(cfg["smtp_port"]))  # an allowed peer is served
    wait_for(lambda: receiver.received, what="the allowed peer's POST")
    stop(d)


def swaks(port, *extra):
    return subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "alert@provider.example",
                           "--to", "ops@example.com", "--body", "attack on hall 9", "--timeout", "20", *extra],
                          capture_output=True, text=True, timeout=60)


def test_require_auth_refuses_mail_before_a_login(daemon_factory, service_config, receiver):
    cfg = dict(service_config, mails={"ops@example.com": receiver.url()}, smtp_require_auth=True,
               smtp_username="relay", smtp_password="pw-81c")
    d = start(daemon_factory, cfg)
    port = int(cfg["smtp_port"])
    anonymous = swaks(port)
    assert anonymous.returncode != 0
    assert "<** 530 5.7.0 Authentication required" in anonymous.stdout, anonymous.stdout
    wrong = swaks(port, "--auth", "PLAIN", "--auth-user", "relay", "--auth-password", "nope")
    assert wrong.returncode != 0 and "454 4.7.0 invalid username or password" in wrong.stdout
    assert receiver.received == []
    ok = swaks(port, "--auth", "PLAIN", "--auth-user", "relay", "--auth-password", "pw-81c")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    assert "250 2.0.0 OK: queued" in ok.stdout
    assert len(receiver.received) == 1
    stop(d)
