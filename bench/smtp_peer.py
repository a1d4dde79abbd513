#!/usr/bin/python3
"""The benchmark's peer relay on aiosmtpd: the same job as our relay for one
mailbox (parse the MIME message, prefer the HTML body, cut the notification
text out with the same three expressions, POST {"time","data"} JSON to the
webhook with the same headers) so that bench/smtp can compare mails/s.

  smtp_peer.py WEBHOOK_URL    prints its port, runs until stdin closes
"""
import asyncio
import email
import email.policy
import http.client
import json
import re
import socket
import sys
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

from aiosmtpd.controller import Controller

WS = "[ \t\n\f\r]"  # the relay's white space, exactly
CELL = re.compile("<td[^>]+>" + WS + "*尊敬的[\\s\\S]+阿里云计算有限公司</td>")
CELL_STRIP = re.compile("(<[^>]+>|&nbsp;|" + WS + "|阿里云计算有限公司)")
BODY_STRIP = re.compile("(<[^>]+>|&nbsp;|" + WS + ")")

URL = urllib.parse.urlsplit(sys.argv[1])
_local = threading.local()


def post(document):
    # One kept-alive connection per worker thread, as our relay keeps one per thread.
    conn = getattr(_local, "conn", None)
    if conn is None:
        conn = _local.conn = http.client.HTTPConnection(URL.hostname, URL.port, timeout=30)
    path = URL.path + ("?" + URL.query if URL.query else "")
    try:
        conn.request("POST", path, body=document.encode(),
                     headers={"User-Agent": "QZMonitor", "Content-Type": "application/json"})
        return conn.getresponse().read()
    except Exception:
        _local.conn = None
        raise


def extract(body):
    found = CELL.findall(body)
    if len(found) == 1:
        return "【阿里云】" + CELL_STRIP.sub("", found[0]) + "viaEmail"
    return BODY_STRIP.sub("", body)


def bodies(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    html = msg.get_body(preferencelist=("html",))
    text = msg.get_body(preferencelist=("plain",))
    html = html.get_content() if html is not None else ""
    text = text.get_content() if text is not None else ""
    return html or text


class Handler:
    def __init__(self, pool):
        self.pool = pool

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address != "ops@example.com":
            return "451 4.0.0 invaild receive address"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        text = extract(bodies(envelope.original_content))
        document = json.dumps({"time": time.strftime("%Y-%m-%d %H:%M:%S"), "data": text},
                              ensure_ascii=False, separators=(",", ":"))
        try:
            await asyncio.get_running_loop().run_in_executor(self.pool, post, document)
        except Exception as e:  # noqa: BLE001 - any failure is the 554 reply
            return "554 5.0.0 Error: transaction failed, blame it on the weather: " + str(e)
        return "250 2.0.0 OK: queued"


def main():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    pool = ThreadPoolExecutor(max_workers=32)
    controller = Controller(Handler(pool), hostname="127.0.0.1", port=port,
                            data_size_limit=1048576, decode_data=False)
    controller.start()
    print(port, flush=True)
    sys.stdin.read()
    controller.stop()
    pool.shutdown()


if __name__ == "__main__":
    main()
