"""Self-tests of the log-service emulator: its signature check against the documented request
vectors, PutLogs with the documented plain and LZ4 bodies, the query subset, errors and faults.

Run: /usr/bin/python3 -m pytest tools/sls-emulator
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sls_emulator as emu  # noqa: E402

KEY_ID, SECRET = "testAccessKeyId", "testAccessKeySecret"
DATE = "Wed, 01 Jan 2025 00:00:00 GMT"
STORE = "login_for_defense"

# The documented PutLogs body (one log: hallip=10.1.2.3, devicecode=dev-001; topic rampart,
# source 10.0.0.8) and its LZ4 block from the service's official compressor.
PLAIN = bytes.fromhex(
    "0a3108808bd2bb0612120a0668616c6c6970120831302e312e322e3312150a0a646576696365636f6465"
    "12076465762d3030311a0772616d70617274220831302e302e302e38")
LZ4_THREE = bytes.fromhex(
    "ff280a3108808bd2bb0612120a0668616c6c6970120831302e312e322e3312150a0a646576696365636f"
    "646512076465762d3030300a31088133001b5f310a31088233001bf005321a0772616d70617274220831"
    "302e302e302e38")


def sign(text, sha256=False):
    digest = hmac.new(SECRET.encode(), text.encode(), hashlib.sha256 if sha256 else hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


@pytest.mark.parametrize("method,headers,path,params,sha256,expected", [
    ("GET", {"content-type": "application/json", "date": DATE, "x-log-apiversion": "0.6.0",
             "x-log-signaturemethod": "hmac-sha1"}, "/logstores/login_for_defense",
     [("topic", ""), ("query", 'hallip:"10.1.2.3" | select distinct devicecode limit 0, 10000'),
      ("line", "0"), ("offset", "0"), ("reverse", "false"), ("type", "log"), ("from", "1735687800"),
      ("to", "1735689600")], False, "f7PYchATw73M0E1mMUwNSYgC8Lk="),
    ("POST", {"content-md5": "BD07DA5AEA73D906B0475CC0E6897817", "content-type": "application/x-protobuf",
              "date": DATE, "x-log-apiversion": "0.6.0", "x-log-bodyrawsize": "70",
              "x-log-signaturemethod": "hmac-sha1"}, "/logstores/login_for_defense/shards/lb", [], False,
     "8XUipIe6dKmFJyqHFQHnJrX4m8w="),
    ("POST", {"content-md5": "1EBC894F94457FC44A8B7CC30B4292B0", "content-type": "application/x-protobuf",
              "date": DATE, "x-log-apiversion": "0.6.0", "x-log-bodyrawsize": "70",
              "x-log-compresstype": "lz4", "x-log-signaturemethod": "hmac-sha256"},
     "/logstores/login_for_defense/shards/lb", [], True, "KrWjSAIbNJz03T+VnnUhrSfWEEv/4SYcTRb1uq8ulXs="),
    ("GET", {"content-type": "application/json", "x-log-date": DATE, "x-log-apiversion": "0.6.0",
             "x-log-signaturemethod": "hmac-sha1"}, "/logstores/login_for_defense", [], False,
     "LxkskGiwPolczSmObyR0xdcGKHc="),
])
def test_string_to_sign_matches_documented_vectors(method, headers, path, params, sha256, expected):
    assert sign(emu.string_to_sign(method, headers, path, params), sha256) == expected


@pytest.mark.parametrize("sql,expected", [
    ("select distinct devicecode", "select distinct devicecode FROM log"),
    ("select a where b = 'x where y'", "select a  FROM log where b = 'x where y'"),
    ("select count(*) as n from log", "select count(*) as n from log"),
    ("select lower(a) as fromage order by a", "select lower(a) as fromage  FROM log order by a"),
])
def test_from_clause_is_added_after_the_select_list(sql, expected):
    assert emu.add_from_clause(sql) == expected


def test_search_parser_quoting_and_rejections():
    assert emu.SearchParser(r'hallip:"a\"b\\c"').parse() == ('((("hallip" = ?)))', ['a"b\\c'])
    assert emu.SearchParser('a:1 and (b: 2 or not c:"x y")').parse()[1] == ["1", "2", "x y"]
    for bad in ["hallip='10.1.2.3'", "keyword", 'a:"open']:
        with pytest.raises(emu.ServiceError):
            emu.SearchParser(bad).parse()


@pytest.fixture
def server():
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "sls_emulator.py"), "--port", "0",
                             "--project", "my-project", "--logstore", "my-project/" + STORE],
                            stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield port
    proc.terminate()
    proc.wait(timeout=30)


def call(port, method, path, params=None, body=b"", content_type="", extra=None, project="my-project",
         key_id=KEY_ID, secret=SECRET):
    params = params or []
    headers = {"date": time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime()), "x-log-apiversion": "0.6.0",
               "x-log-signaturemethod": "hmac-sha1", "x-log-bodyrawsize": str(len(body))}
    if body:
        headers["content-type"] = content_type
        headers["content-md5"] = hashlib.md5(body).hexdigest().upper()
    headers.update(extra or {})
    text = emu.string_to_sign(method, headers, path, params)
    digest = hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest()
    headers["authorization"] = "LOG %s:%s" % (key_id, base64.b64encode(digest).decode())
    headers["host"] = "%s.127.0.0.1:%d" % (project, port)
    query = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path + ("?" + query if query else ""), body=body or None, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), data


def control(port, method, path, value=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body=json.dumps(value) if value is not None else None)
    data = conn.getresponse().read()
    conn.close()
    return json.loads(data) if data[:1] in (b"{", b"[") else data


def put(port, body, lz4_raw=0, store=STORE, **kw):
    extra = {"x-log-compresstype": "lz4", "x-log-bodyrawsize": str(lz4_raw)} if lz4_raw else {}
    return call(port, "POST", "/logstores/%s/shards/lb" % store, body=body,
                content_type="application/x-protobuf", extra=extra, **kw)


def get_logs(port, query, frm=1735689000, to=1735690000, topic="", line=0):
    status, headers, data = call(port, "GET", "/logstores/" + STORE, [
        ("type", "log"), ("from", str(frm)), ("to", str(to)), ("topic", topic), ("query", query),
        ("line", str(line)), ("offset", "0"), ("reverse", "false")])
    return status, headers, json.loads(data)


def test_put_plain_and_lz4_then_query(server):
    assert put(server, PLAIN)[0] == 200
    assert put(server, LZ4_THREE, lz4_raw=172)[0] == 200
    assert control(server, "GET", "/_emulator/count?project=my-project&logstore=" + STORE) == {"count": 4}
    status, headers, rows = get_logs(server, 'hallip:"10.1.2.3" | select distinct devicecode order by devicecode')
    assert status == 200 and headers["x-log-progress"] == "Complete" and headers["x-log-count"] == "3"
    assert [r["devicecode"] for r in rows] == ["dev-000", "dev-001", "dev-002"]
    assert all("__source__" in r and "__time__" in r for r in rows)
    _, _, rows = get_logs(server, "* | select count(*) as n where devicecode = 'dev-001'")
    assert rows[0]["n"] == "2"
    _, _, rows = get_logs(server, "* | select devicecode limit 1, 2", frm=1735689601)
    assert [r["devicecode"] for r in rows] == ["dev-002"]
    _, _, rows = get_logs(server, "* | select devicecode", topic="other")
    assert rows == []
    _, _, rows = get_logs(server, 'devicecode:"dev-001"', line=100)
    assert len(rows) == 2
    assert rows[0]["__topic__"] == "rampart" and rows[0]["__source__"] == "10.0.0.8"


def test_limits_and_default_row_count(server):
    assert get_logs(server, "* | select 1 limit 990000, 10000")[0] == 200
    for q in ["* | select 1 limit 990001, 10000", "* | select 1 limit 0, 10001", "* | select 1 limit 1000001"]:
        status, _, body = get_logs(server, q)
        assert status == 400 and body["errorCode"] == "ParameterInvalid"
    logs = b"".join(PLAIN[:51] for _ in range(150)) + PLAIN[51:]
    assert put(server, logs)[0] == 200
    assert len(get_logs(server, "* | select devicecode")[2]) == 100


def test_request_errors(server):
    cases = [
        (put(server, PLAIN, secret="wrong"), 401, "SignatureNotMatch"),
        (put(server, PLAIN, key_id="nobody"), 401, "Unauthorized"),
        (put(server, PLAIN, project="nope"), 404, "ProjectNotExist"),
        (put(server, PLAIN, store="missing"), 404, "LogStoreNotExist"),
        (put(server, PLAIN[:-3]), 400, "PostBodyInvalid"),
        (put(server, LZ4_THREE, lz4_raw=171), 400, "PostBodyUncompressError"),
        (call(server, "GET", "/logstores/missing"), 404, "LogStoreNotExist"),
    ]
    for (status, headers, body), want_status, want_code in cases:
        assert status == want_status
        assert json.loads(body)["errorCode"] == want_code
        assert len(headers["x-log-requestid"]) == 24


def test_faults_fail_then_recover(server):
    control(server, "POST", "/_emulator/faults", {"op": "PutLogs", "status": 503, "count": 2, "skip": 1,
                                                  "error_code": "ServerBusy"})
    statuses = [put(server, PLAIN)[0] for _ in range(4)]
    assert statuses == [200, 503, 503, 200]
    control(server, "POST", "/_emulator/faults", {"op": "*", "status": 502, "raw_body": "<html>"})
    status, _, body = call(server, "GET", "/logstores/" + STORE)
    assert (status, body) == (502, b"<html>")
    control(server, "POST", "/_emulator/faults", {"op": "GetLogs", "progress": "Incomplete"})
    assert get_logs(server, "* | select 1")[1]["x-log-progress"] == "Incomplete"
    assert get_logs(server, "* | select 1")[1]["x-log-progress"] == "Complete"
    control(server, "POST", "/_emulator/faults", {"op": "GetLogStore", "delay_ms": 300})
    start = time.monotonic()
    assert call(server, "GET", "/logstores/" + STORE)[0] == 200
    assert time.monotonic() - start >= 0.3
    rules = control(server, "GET", "/_emulator/faults")
    assert [(r["op"], r["taken"], r["count"]) for r in rules][-2:] == [("GetLogs", 1, 0), ("GetLogStore", 1, 0)]
    requests = control(server, "GET", "/_emulator/requests")
    assert [r["status"] for r in requests if r["op"] == "PutLogs"] == [200, 503, 503, 200]


def test_create_logstore_and_index(server):
    body = json.dumps({"logstoreName": "new_store", "ttl": 7, "shardCount": 1, "autoSplit": True,
                       "maxSplitShard": 16}).encode()
    assert call(server, "POST", "/logstores", body=body, content_type="application/json")[0] == 200
    status, _, again = call(server, "POST", "/logstores", body=body, content_type="application/json")
    assert status == 400 and json.loads(again)["errorCode"] == "LogStoreAlreadyExist"
    index = json.dumps({"line": {"token": [","], "caseSensitive": False}}).encode()
    assert call(server, "POST", "/logstores/new_store/index", body=index, content_type="application/json")[0] == 200
    status, _, info = call(server, "GET", "/logstores/new_store")
    assert status == 200 and json.loads(info)["maxSplitShard"] == 16
    stores = control(server, "GET", "/_emulator/logstores?project=my-project")
    assert stores[1]["index"] == {"line": {"token": [","], "caseSensitive": False}}


def test_logstore_deleted_and_keys_replaced_at_run_time(server):
    assert put(server, PLAIN)[0] == 200
    assert control(server, "DELETE", "/_emulator/logstores?project=my-project&name=" + STORE) == {}
    status, _, body = put(server, PLAIN)
    assert status == 404 and json.loads(body)["errorCode"] == "LogStoreNotExist"
    assert control(server, "DELETE", "/_emulator/logstores?project=my-project&name=" + STORE)["error"]
    # Created again, it starts empty and takes records.
    control(server, "POST", "/_emulator/logstores", {"project": "my-project", "name": STORE})
    assert put(server, PLAIN)[0] == 200
    assert control(server, "GET", "/_emulator/count?project=my-project&logstore=" + STORE)["count"] == 1
    control(server, "POST", "/_emulator/keys", {"keys": "otherId:otherSecret"})
    status, _, body = put(server, PLAIN)
    assert status == 401, body
    assert put(server, PLAIN, key_id="otherId", secret="otherSecret")[0] == 200
