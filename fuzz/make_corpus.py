#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a handful of
real-looking inputs per target. Run again after changing it; the files are
kept in the tree so that a fuzz run starts from them."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def text_field(num, value):
    value = value.encode() if isinstance(value, str) else value
    return varint(num << 3 | 2) + varint(len(value)) + value


def int_field(num, value):
    return varint(num << 3) + varint(value & 0xFFFFFFFFFFFFFFFF)


def header(service="", method="", error="", meta=None, seq=0, type_=0, status=0):
    out = b""
    if service:
        out += text_field(1, service)
    if method:
        out += text_field(2, method)
    if error:
        out += text_field(3, error)
    for k, v in (meta or {}).items():
        out += text_field(4, text_field(1, k) + text_field(2, v))
    if seq:
        out += int_field(5, seq)
    if type_:
        out += int_field(6, type_)
    if status:
        out += int_field(7, status)
    return out


def frame(hdr, body):
    return b"\xac\xdf\x00\x00" + struct.pack(">II", 12 + len(hdr) + len(body), len(hdr)) + hdr + body


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def main():
    req = text_field(1, "10.20.30.40") + text_field(2, "ddos")
    rep = int_field(1, 0) + text_field(2, "ok")
    rep_err = int_field(1, -1) + text_field(2, "redis: connection refused")
    call = header("Rampart", "IPDisable", meta={"trace-id": "4bf92f3577b34da6"}, seq=1)
    reply = header("Rampart", "IPDisable", seq=1, type_=1)
    failed = header("Rampart", "IPDisable", error="service not found", seq=7, type_=1, status=404)
    unknown = header("Rampart", "IPDisable", seq=2) + text_field(9, "extension") + int_field(12, 5)

    for name, hdr in [("call", call), ("reply", reply), ("error", failed), ("unknown_fields", unknown)]:
        write("proto_header", name, hdr)
    write("proto_header", "empty_meta_value", header("S", "M", meta={"k": ""}, seq=2**63))

    write("pb_ipdisable", "request", req)
    write("pb_ipdisable", "reply_ok", rep)
    write("pb_ipdisable", "reply_negative_status", rep_err)
    write("pb_ipdisable", "request_unknown_field", req + text_field(3, "x") + int_field(4, 1))

    # rivet_frame: the first byte steers the chunking, then a stream of frames.
    write("rivet_frame", "one_call", b"\x00" + frame(call, req))
    write("rivet_frame", "two_calls_pipelined", b"\x07" + frame(call, req) + frame(header("Rampart", "IPDisable", seq=2), req))
    write("rivet_frame", "reply", b"\x13" + frame(reply, rep))
    write("rivet_frame", "empty_frame", b"\x01" + frame(b"", b""))
    write("rivet_frame", "claims_4GiB", b"\x02" + b"\xac\xdf\x00\x00\xff\xff\xff\xff\x00\x00\x00\x10" + call)
    write("rivet_frame", "bad_magic", b"\x00GET / HTTP/1.1\r\n\r\n")
    write("rivet_frame", "truncated", b"\x05" + frame(call, req)[:-3])

    # smtp_session: the first byte steers how the bytes arrive.
    session = ("EHLO client.example.com\r\nAUTH PLAIN AHUAcA==\r\nMAIL FROM:<alert@cloud.example.com> SIZE=120\r\n"
               "RCPT TO:<ddos@example.com>\r\nDATA\r\nSubject: alert\r\n\r\nhello\r\n..dot\r\n.\r\nQUIT\r\n")
    write("smtp_session", "auth_and_send", "\x00" + session)
    write("smtp_session", "anonymous_pipelined", "\x09HELO a\r\nMAIL FROM:<>\r\nRCPT TO:<a@b>\r\nRCPT TO:<bad@b>\r\n"
          "DATA\r\nfail\r\n.\r\nRSET\r\nNOOP\r\nVRFY x\r\nQUIT\r\n")
    write("smtp_session", "auth_continuation", "\x03EHLO x\r\nAUTH PLAIN\r\nAHUAcA==\r\nAUTH LOGIN\r\nQUIT\r\n")
    write("smtp_session", "long_line", "\x3fEHLO x\r\n" + "NOOP " + "a" * 600 + "\r\nNOOP\r\n")
    write("smtp_session", "too_many_rcpt", "\x01EHLO x\r\nMAIL FROM:<a@b> BODY=8BITMIME\r\n" +
          "".join("RCPT TO:<r%d@b>\r\n" % i for i in range(6)) + "DATA\r\n" + "x" * 3000 + "\r\n.\r\n")
    write("smtp_session", "bare_lf_and_cr", "\x00EHLO a\rb\nMAIL FROM:<a\r@b>\nDATA\n")

    for i, line in enumerate(["MAIL FROM:<alert@cloud.example.com> SIZE=2048 BODY=8BITMIME",
                              "RCPT TO:<ddos@example.com>", "rcpt to:   <a@b>  NOTIFY=NEVER",
                              "MAIL FROM:<>", "AUTH PLAIN AGFsZXJ0cwBjaGFuZ2UtbWU=", "EHLO [127.0.0.1]"]):
        write("smtp_command", "line%d" % i, line)

    testdata = os.path.join(ROOT, "src", "smtp", "testdata")
    os.makedirs(os.path.join(HERE, "corpus", "smtp_mail"), exist_ok=True)
    for name in sorted(os.listdir(testdata)) if os.path.isdir(testdata) else []:
        if name.endswith(".eml"):
            shutil.copy(os.path.join(testdata, name), os.path.join(HERE, "corpus", "smtp_mail", name))
    write("smtp_mail", "html_cell.eml",
          "From: a@b\r\nTo: c@d\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Content-Transfer-Encoding: 8bit\r\n\r\n<html><body><table><tr><td>IP 1.2.3.4 遭受攻击&nbsp;</td></tr>"
          "</table></body></html>\r\n")

    write("config", "example.yaml", """loglevel: 0
name: rampart
rivet_addr: 127.0.0.1:7000
smtp_port: 2525
http_port: 8080
smtp_username: alerts
smtp_password: change-me
mails:
  ddos@example.com: https://hooks.example.com/notify?token=abc
worker_count: 8
kafka: {brokers: [127.0.0.1:9092], groupid: rampart, topic: [player-login]}
sls: {name: game-defense, endpoint: 127.0.0.1:8000, access_key_id: id, access_key_secret: secret}
redis: {addr: 127.0.0.1:6379, password: "", dbindex: 0, pool_size: 0}
nacos: {namespaceid: public, ip: 127.0.0.1, port: 8848}
""")
    write("config", "block_style.yaml", "kafka:\n  brokers:\n    - a:1\n    - b:2\n  groupid: g\n  topic:\n    - t\n"
          "sls:\n  name: p\n  endpoint: http://127.0.0.1:8000\nloglevel: -1\n")
    write("config", "anchors.yaml", "base: &b {addr: 'x:1'}\nredis: *b\nnacos: {port: 8848}\n")
    write("config", "bad_range.yaml", "loglevel: 300\nnacos: {port: -1}\n")
    write("config", "not_a_map.yaml", "- a\n- b\n")

    events = [
        '{"userid":10001,"appid":3,"channelid":12,"version":20231101,"devicecode":"A1B2C3D4E5",'
        '"actiontime":"2026-12-21 09:15:00","event":32,"hallip":"10.20.30.40","hallid":7,"hallport":8001,'
        '"ismingamelogin":false}',
        '{"UserID":1,"ActionTime":"2026-02-29 9:05:07.250","Event":33,"HallIP":"10.0.0.1","extra":{"a":[1,2]}}',
        '{"userid":0,"devicecode":null,"event":-1}',
        'null',
        '{"userid":4294967296}',
    ]
    for i, e in enumerate(events):
        write("login_msg", "event%d.json" % i, e)
    write("login_msg", "time_only", "2026-12-31 23:59:59")

    inst = ('{"instanceId":"10.0.0.5#7000#DEFAULT#DEFAULT_GROUP@@rampart","ip":"10.0.0.5","port":7000,'
            '"weight":1.0,"healthy":true,"enabled":true,"ephemeral":true,"clusterName":"DEFAULT",'
            '"serviceName":"DEFAULT_GROUP@@rampart","metadata":{"version":"1.0","zone":"a"}}')
    write("nacos_json", "list_2x.json", '{"name":"DEFAULT_GROUP@@rampart","groupName":"DEFAULT_GROUP","clusters":"",'
          '"cacheMillis":10000,"hosts":[%s],"lastRefTime":1766300000000,"checksum":"","allIPs":false,'
          '"reachProtectionThreshold":false,"valid":true}' % inst)
    write("nacos_json", "list_1x.json", '{"hosts":[{"valid":true,"marked":false,"instanceId":"x","port":1,"ip":"1.2.3.4",'
          '"weight":1,"metadata":{}}],"dom":"rampart","name":"DEFAULT_GROUP@@rampart","cacheMillis":3000,'
          '"lastRefTime":1,"checksum":"abc","useSpecifiedURL":false,"clusters":"","env":"","metadata":{}}')
    write("nacos_json", "list_unknown_service.json", '{"name":"g@@s","clusters":"","cacheMillis":3000,"hosts":[]}')
    write("nacos_json", "beat_ok.json", '{"clientBeatInterval":5000,"code":10200,"lightBeatEnabled":true}')
    write("nacos_json", "beat_unknown.json", '{"clientBeatInterval":5000,"code":20404}')

    rows = ('[{"__time__":"1766300100","__source__":"10.0.0.9","devicecode":"A1B2C3","hallip":"10.20.30.40"},'
            '{"__time__":"1766300101","devicecode":"Z9","n":3}]')
    write("logstore_json", "rows.json", rows)
    write("logstore_json", "error.json", '{"errorCode":"LogStoreNotExist","errorMessage":"logstore login_for_defense does not exist"}')
    write("logstore_json", "struct.json", '{"from":1766300000,"small":7,"tiny":255,"ratio":0.5,"done":true,"text":"t",'
          '"numbers":[1,-2,3],"items":[{"name":"a","count":1}],"tags":{"k":"v"},"inner":{"NAME":"x"},"any":[null,{}]}')
    write("logstore_json", "wrong_types.json", '{"from":"1","tiny":256,"numbers":{},"done":1}')

    # logstore_response: status selector byte, request id up to NUL, body.
    write("logstore_response", "rows_200", b"\x00" + b"req-1\x00" + rows.encode())
    write("logstore_response", "empty_200", b"\x01\x00[]")
    write("logstore_response", "not_exist_404", b"\x08" + b"5F1A\x00" + b'{"errorCode":"LogStoreNotExist","errorMessage":"no such logstore"}')
    write("logstore_response", "unauthorized_401", b"\x06\x00" + b'{"errorCode":"Unauthorized","errorMessage":"signature mismatch"}')
    write("logstore_response", "unavailable_503_html", b"\x0b\x00<html>503 Service Unavailable</html>")
    write("logstore_response", "row_not_object", b"\x02\x00[{\"a\":\"1\"},2]")


if __name__ == "__main__":
    main()
