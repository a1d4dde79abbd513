"""The mail-alert relay seen by a sending mail server: what each webhook behaviour turns into
(reply class, enhanced code, what the webhook got, the log line, the metric), STARTTLS with the
daemon's own configuration, and the listen-address keys."""
import http.server
import re
import smtplib
import socket
import ssl
import subprocess
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import free_port, metrics_text, wait_for

MAIL = (b"From: alert@provider.example\r\nTo: ops@example.com\r\nSubject: disk\r\n\r\n"
        b"Disk almost full on host-1\r\n")
WEATHER = "Error: transaction failed, blame it on the weather: "


class BehavingWebhook:
    """A webhook receiver whose path says how it behaves; it keeps the paths it was sent."""

    def __init__(self):
        self.received = []
        self.release = threading.Event()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                path = self.path.split("?")[0]
                hook.received.append(path)
                if path == "/hang":  # past the relay's 30 s time-out
                    hook.release.wait(60)
                    return
                if path == "/cut":  # promises 100 bytes, sends 7, hangs up
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return
                status = int(path.strip("/"))
                body = b"answer-%d" % status
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}?token=t0psecret"

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


# name, webhook path (None: nothing listens), reply code, reply text after the code,
# whether the webhook got the POST, a text of the log line, its level, the metric outcome
CASES = [
    ("down", None, 451, "4.3.0 " + WEATHER + "webhook unreachable", False,
     "webhook {url}: Failed to connect to 127.0.0.1 port ", "ERROR", "failed"),
    ("hangs", "/hang", 451, "4.3.0 " + WEATHER + "webhook timed out", True,
     "webhook {url} timed out after 30 s: Operation t", "ERROR", "failed"),  # curl's "timed out" or "too slow"
    ("answers 200", "/200", 250, "2.0.0 OK: queued", True,
     "notify url: {url}, response: answer-200\n", "INFO", "relayed"),
    ("answers 404", "/404", 250, "2.0.0 OK: queued", True,
     "notify url: {url}, status: 404, response: answer-404\n", "ERROR", "refused"),
    ("answers 429", "/429", 451, "4.3.0 " + WEATHER + "webhook answered 429", True,
     "notify url: {url}, status: 429, response: answer-429\n", "ERROR", "failed"),
    ("answers 500", "/500", 451, "4.3.0 " + WEATHER + "webhook answered 500", True,
     "notify url: {url}, status: 500, response: answer-500\n", "ERROR", "failed"),
    ("answers 503", "/503", 451, "4.3.0 " + WEATHER + "webhook answered 503", True,
     "notify url: {url}, status: 503, response: answer-503\n", "ERROR", "failed"),
    ("closes mid-answer", "/cut", 451, "4.3.0 " + WEATHER + "webhook connection broken", True,
     "transfer closed with 93 bytes remaining to read", "ERROR", "failed"),
]


def mailbox(name):
    return name.replace(" ", "-") + "@example.com"


def send(port, rcpt, tls=False):
    s = smtplib.SMTP("127.0.0.1", port, timeout=90)
    s.ehlo("sender.test")
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s.starttls(context=ctx)
        s.ehlo("sender.test")
    s.mail("alert@provider.example")
    s.rcpt(rcpt)
    code, msg = s.data(MAIL)
    s.quit()
    return code, msg.decode()


def metric(port, outcome):
    text = metrics_text(port)
    m = re.search(r'^rampart_mails_total\{outcome="%s"\} (\d+)$' % outcome, text, re.M)
    return int(m.group(1)) if m else None


@pytest.fixture
def webhook():
    w = BehavingWebhook()
    yield w
    w.stop()


def test_webhook_behaviours_become_replies_a_sending_server_can_act_on(daemon_factory, service_config, webhook):
    dead = free_port()
    urls = {name: webhook.url(path) if path else f"http://127.0.0.1:{dead}/hook?token=t0psecret"
            for name, path, *_ in CASES}
    cfg = dict(service_config, mails={mailbox(name): url for name, url in urls.items()})
    d = daemon_factory(cfg).start()
    d.wait_stderr("server running...")
    port = int(cfg["smtp_port"])
    wait_for(lambda: metric(cfg["http_port"], "refused") == 0, what="/metrics")

    # All at once: the slowest case waits out the webhook time-out.
    with ThreadPoolExecutor(len(CASES)) as pool:
        replies = dict(zip([c[0] for c in CASES], pool.map(lambda c: send(port, mailbox(c[0])), CASES)))

    log = d.stderr()
    for name, path, code, text, received, line, level, outcome in CASES:
        got_code, got_text = replies[name]
        assert (got_code, got_text) == (code, text), name
        for internal in ("127.0.0.1", str(webhook.port), str(dead), "http", "token"):
            assert internal not in got_text, (name, got_text)
        assert (path in webhook.received) == received, (name, webhook.received)
        masked = urls[name].replace("t0psecret", "***")
        want = line.format(url=masked)
        assert re.search(r"\t%s\t[^\t]+\t[^\n]*%s" % (level, re.escape(want)), log), (name, want, log)
    assert "t0psecret" not in log
    for outcome in ("relayed", "refused", "failed"):
        assert metric(cfg["http_port"], outcome) == sum(1 for c in CASES if c[7] == outcome), outcome
    assert d.proc.poll() is None


@pytest.fixture
def tls_files():
    with tempfile.TemporaryDirectory(prefix="rampart-tls-") as tmp:
        cert, key = f"{tmp}/cert.pem", f"{tmp}/key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        yield cert, key


def test_starttls_on_the_loopback_listeners_only(daemon_factory, service_config, webhook, tls_files):
    cert, key = tls_files
    cfg = dict(service_config, mails={"ops@example.com": webhook.url("/200")}, smtp_tls_cert=cert,
               smtp_tls_key=key, smtp_require_tls=True, smtp_bind="127.0.0.1", http_bind="127.0.0.1")
    d = daemon_factory(cfg).start()
    d.wait_stderr("server running...")
    port = int(cfg["smtp_port"])
    wait_for(lambda: metric(cfg["http_port"], "relayed") == 0, what="/metrics")
    assert f"starting server at port: 127.0.0.1:{port}, health check port: {cfg['http_port']}, " in d.stderr()

    clear = smtplib.SMTP("127.0.0.1", port, timeout=30)
    clear.ehlo("sender.test")
    assert clear.has_extn("starttls")
    for command in ("AUTH PLAIN AGFsZXJ0AHMzY3JldA==", "MAIL FROM:<alert@provider.example>"):
        assert clear.docmd(command) == (530, b"5.7.0 Must issue a STARTTLS command first"), command
    clear.quit()
    assert send(port, "ops@example.com", tls=True) == (250, "2.0.0 OK: queued")
    assert webhook.received == ["/200"]
    assert metric(cfg["http_port"], "relayed") == 1
    # Bound to 127.0.0.1 only: another loopback address finds nothing listening.
    for p in (port, int(cfg["http_port"])):
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", p), timeout=5).close()


@pytest.mark.parametrize("key_name", ["smtp_tls_cert", "smtp_tls_key"])
def test_unreadable_tls_file_ends_the_start_naming_its_key(daemon_factory, service_config, tls_files, key_name):
    cert, key = tls_files
    files = {"smtp_tls_cert": cert, "smtp_tls_key": key}
    files[key_name] = "/nonexistent/file.pem"
    d = daemon_factory(dict(service_config, **files)).start()
    assert d.wait(timeout=60) == 2
    assert re.search(r"\tPANIC\t[^\t]+\t%s: cannot load /nonexistent/file.pem: " % key_name, d.stderr()), d.stderr()
    assert "starting server at port" not in d.stderr()
