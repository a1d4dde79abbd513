#!/usr/bin/python3
"""SMTP peer for the relay's integration tests (Python's smtplib).

usage: smtp_client.py PORT SCENARIO [ARGS...]; prints one result line per
step as "code message" (or "refused <code> <message>" for refused
recipients) so that the C++ test can compare them.
"""
import smtplib
import socket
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
else:
    sys.exit("unknown scenario " + scenario)
