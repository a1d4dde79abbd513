#!/usr/bin/python3
"""SMTP peer for the relay's integration tests (Python's smtplib).

usage: smtp_client.py PORT SCENARIO [ARGS...]; prints one result line per
step as "code message" (or "refused <code> <message>" for refused
recipients) so that the C++ test can compare them.
"""
import smtplib
import socket
import ssl
import sys
import time

port = int(sys.argv[1])
scenario = sys.argv[2]
args = sys.argv[3:]


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def reply_text(msg):
    return msg.decode() if isinstance(msg, bytes) else msg


def connect():
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    s.ehlo("client.test")
    return s


def tls_context():
    # The test's own self-signed certificate: encryption, not identity, is tested.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def client_hello():
    """The first bytes a TLS client sends: a real ClientHello record."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_context().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def read_until_eof(f):
    try:
        while f.readline():
            pass
    except (ConnectionError, OSError):
        pass
    say("eof")


if scenario == "auth":  # user password
    s = connect()
    try:
        code, msg = s.login(args[0], args[1])
        say(code, reply_text(msg))
    except smtplib.SMTPAuthenticationError as e:
        say(e.smtp_code, reply_text(e.smtp_error))
    s.quit()
elif scenario == "send":  # file from rcpt... [--auth user pass]
    path, rcpts = args[0], args[1:]
    auth = None
    if "--auth" in rcpts:
        i = rcpts.index("--auth")
        auth = rcpts[i + 1:i + 3]
        rcpts = rcpts[:i]
    s = connect()
    if auth:
        s.login(auth[0], auth[1])
    with open(path, "rb") as f:
        data = f.read()
    code, msg = s.mail("alert@provider.example")
    say(code, reply_text(msg))
    for r in rcpts:
        code, msg = s.rcpt(r)
        say(code, reply_text(msg))
    code, msg = s.data(data)
    say(code, reply_text(msg))
    s.quit()
elif scenario == "sendmail":  # file rcpt: the high-level call, SIZE declared
    s = connect()
    with open(args[0], "rb") as f:
        data = f.read()
    try:
        refused = s.sendmail("a@x.test", [args[1]], data)
        say("sent", len(refused))
    except smtplib.SMTPSenderRefused as e:
        say(e.smtp_code, reply_text(e.smtp_error))
    except smtplib.SMTPRecipientsRefused as e:
        for r, (code, msg) in e.recipients.items():
            say("refused", code, reply_text(msg))
    s.quit()
elif scenario == "big":  # rcpt bytes: DATA beyond the limit without SIZE
    s = connect()
    s.mail("a@x.test")
    s.rcpt(args[0])
    body = b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * (int(args[1]) // 1000)
    code, msg = s.data(body)
    say(code, reply_text(msg))
    code, msg = s.noop()
    say(code, reply_text(msg))
    s.quit()
elif scenario == "raw":  # payload (with \r\n escapes) lines [marker]
    # Sends the payload in one write and prints `lines` reply lines. With a
    # marker path: then creates that file and waits for the server to close.
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = sock.makefile("rb")
    say(f.readline().decode().rstrip("\r\n"))
    payload = args[0].encode().decode("unicode_escape").encode("latin-1")
    sock.sendall(payload)
    for _ in range(int(args[1])):
        say(f.readline().decode().rstrip("\r\n"))
    if len(args) > 2:
        open(args[2], "w").close()
        while f.readline():
            pass
        say("eof")
    sock.close()
elif scenario == "idle":  # read greeting, then wait for the server to speak or close
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = sock.makefile("rb")
    say(f.readline().decode().rstrip("\r\n"))
    start = time.monotonic()
    line = f.readline().decode().rstrip("\r\n")
    say(line)
    say("eof" if f.readline() == b"" else "open")
elif scenario == "tls":  # file rcpt [--auth user pass]: the mail over STARTTLS
    path, rcpt = args[0], args[1]
    s = connect()
    say("offered" if s.has_extn("starttls") else "not offered")
    code, msg = s.starttls(context=tls_context())
    say(code, reply_text(msg), s.sock.version())
    s.ehlo("client.test")
    say("offered again" if s.has_extn("starttls") else "not offered again")
    if "--auth" in args:
        i = args.index("--auth")
        code, msg = s.login(args[i + 1], args[i + 2])
        say(code, reply_text(msg))
    with open(path, "rb") as f:
        data = f.read()
    for step in (lambda: s.mail("alert@provider.example"), lambda: s.rcpt(rcpt), lambda: s.data(data)):
        code, msg = step()
        say(code, reply_text(msg))
    s.quit()
elif scenario == "tlsraw":  # payload-before lines-before payload-after lines-after
    # Sends the first payload in the clear (it must end with STARTTLS), reads
    # its replies, upgrades, then sends the second payload over TLS.
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = sock.makefile("rb")
    say(f.readline().decode().rstrip("\r\n"))
    sock.sendall(args[0].encode().decode("unicode_escape").encode("latin-1"))
    for _ in range(int(args[1])):
        say(f.readline().decode().rstrip("\r\n"))
    tls = tls_context().wrap_socket(sock)
    f = tls.makefile("rb")
    tls.sendall(args[2].encode().decode("unicode_escape").encode("latin-1"))
    for _ in range(int(args[3])):
        say(f.readline().decode().rstrip("\r\n"))
    tls.close()
elif scenario == "badtls":  # hello-in-clear | garbage | cut: a peer that breaks TLS
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = sock.makefile("rb")
    say(f.readline().decode().rstrip("\r\n"))
    hello = client_hello()
    if args[0] == "hello-in-clear":
        sock.sendall(hello)
        sock.shutdown(socket.SHUT_WR)
    else:
        sock.sendall(b"EHLO p\r\nSTARTTLS\r\n")
        line = f.readline()
        while line[3:4] == b"-":
            line = f.readline()
        say(f.readline().decode().rstrip("\r\n"))
        if args[0] == "garbage":
            sock.sendall(b"this is no TLS record at all\r\n" * 8)
        else:  # cut: half a ClientHello, then the write side closes
            sock.sendall(hello[: len(hello) // 2])
            sock.shutdown(socket.SHUT_WR)
    read_until_eof(f)
    sock.close()
else:
    sys.exit("unknown scenario " + scenario)
