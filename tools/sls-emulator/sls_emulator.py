#!/usr/bin/python3
"""A loopback emulator of the log service's REST API for tests and the local stack.

It checks every request's v1 signature against the configured keys, takes PutLogs (LZ4 or
plain LogGroup bodies, decoded with Google's protobuf runtime from log.proto), answers GetLogs
(analytic queries run their SQL on SQLite over the stored rows of the time range and topic),
GetLogStore, CreateLogStore and CreateIndex, and answers errors as the service does:
{"errorCode": ..., "errorMessage": ...} with an x-log-requestid header.

Tests steer it through unsigned control calls under /_emulator/ (see CONTROL below): inject
faults (fail the next N requests of an operation with a status, or delay them), count stored
records, read the request log, create projects and logstores directly.

Run: sls_emulator.py --port 0 --keys id:secret[,id:secret] [--db FILE] [--project NAME]...
The bound port is printed on standard output as one line.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from email.utils import parsedate_to_datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import lz4.block
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

HERE = os.path.dirname(os.path.abspath(__file__))

CONTROL = """
GET    /_emulator/health                        -> "ok"
POST   /_emulator/faults   {"op":"PutLogs"|"*", "status":503, "count":3, "skip":0,
                            "error_code":"ServerBusy", "message":"...", "delay_ms":0,
                            "raw_body":"text instead of JSON"}   -> {"id": n}
GET    /_emulator/faults                        -> [rule, ...], each with "taken": the requests
                                                   it has met so far (a delayed one from its start)
DELETE /_emulator/faults                        -> clears every fault
GET    /_emulator/count?project=&logstore=&topic= -> {"count": n}
GET    /_emulator/stats                         -> {"requests": {op: n}, "records": n, ...}
GET    /_emulator/requests                      -> [{op, method, path, status, query, ...}]
POST   /_emulator/reset                         -> clears faults, request log and counters
POST   /_emulator/projects {"name": p}          -> creates a project
POST   /_emulator/logstores {"project": p, "name": ls} -> creates a logstore
GET    /_emulator/logstores?project=p           -> [{name, ttl, shardCount, ..., index}]
DELETE /_emulator/logstores?project=p&name=ls   -> deletes a logstore and its rows (404 if absent)
POST   /_emulator/keys {"keys": "id:secret,..."} -> replaces the accepted access keys
"""


def load_log_group_class():
    """Compiles log.proto with protoc and returns the LogGroup message class."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "log.desc")
        subprocess.run(["protoc", "--proto_path=" + HERE, "--descriptor_set_out=" + out,
                        os.path.join(HERE, "log.proto")], check=True)
        with open(out, "rb") as f:
            fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    desc = pool.FindMessageTypeByName("sls.LogGroup")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


class ServiceError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


def request_id():
    return "%024X" % random.getrandbits(96)


# ---------------------------------------------------------------- signature


def string_to_sign(method, headers, path, params):
    """The v1 canonical string; `headers` lower-cased name -> value, `params` decoded pairs."""
    lines = [method, headers.get("content-md5", ""), headers.get("content-type", ""),
             headers.get("date", headers.get("x-log-date", ""))]
    canon = sorted((k, v.strip()) for k, v in headers.items()
                   if (k.startswith("x-log-") or k.startswith("x-acs-")) and k != "x-log-date")
    text = "\n".join(lines) + "\n" + "".join("%s:%s\n" % kv for kv in canon) + path
    if params:
        text += "?" + "&".join("%s=%s" % kv for kv in sorted(params, key=lambda kv: kv[0]))
    return text


def parse_query_string(raw):
    params = []
    if not raw:
        return params
    for part in raw.split("&"):
        key, _, value = part.partition("=")
        params.append((urllib.parse.unquote_plus(key), urllib.parse.unquote_plus(value)))
    return params


# ---------------------------------------------------------------- query language


class SearchParser:
    """The search part: *, key:value, key:"quoted \\" value", and/or/not, parentheses.

    Field conditions compare the stored value exactly (token matching simplified to equality).
    Produces an SQL condition and its parameters.
    """

    TOKEN = re.compile(r'\s*(\(|\)|"(?:[^"\\]|\\.)*"|[^\s()":]+|:|.)', re.S)

    def __init__(self, text):
        self.tokens = [t for t in self.TOKEN.findall(text) if t.strip()]
        self.i = 0
        self.params = []

    def parse(self):
        if not self.tokens:
            return "1", []
        sql = self.expr()
        if self.i != len(self.tokens):
            raise self.error("unexpected %r" % self.tokens[self.i])
        return sql, self.params

    def error(self, why):
        return ServiceError(400, "InvalidQueryString", "emulator: unsupported search syntax: " + why)

    def peek(self):
        return self.tokens[self.i] if self.i < len(self.tokens) else None

    def take(self):
        tok = self.peek()
        if tok is None:
            raise self.error("unexpected end of search")
        self.i += 1
        return tok

    def expr(self):
        parts = [self.term()]
        while self.peek() is not None and self.peek().lower() == "or":
            self.take()
            parts.append(self.term())
        return "(" + " OR ".join(parts) + ")"

    def term(self):
        parts = [self.factor()]
        while self.peek() is not None and self.peek() != ")" and self.peek().lower() != "or":
            if self.peek().lower() == "and":
                self.take()
            parts.append(self.factor())
        return "(" + " AND ".join(parts) + ")"

    def factor(self):
        tok = self.take()
        low = tok.lower()
        if low == "not":
            return "(NOT " + self.factor() + ")"
        if tok == "(":
            inner = self.expr()
            if self.take() != ")":
                raise self.error("missing )")
            return inner
        if tok == "*":
            return "1"
        key = self.unquote(tok)
        if self.peek() != ":":
            raise self.error("full-text or non-field condition %r" % tok)
        self.take()
        value = self.take()
        if value.startswith("'"):
            raise self.error("single-quoted value")
        self.params.append(self.unquote(value))
        return "(%s = ?)" % quote_ident(key)

    @staticmethod
    def unquote(tok):
        if tok.startswith('"'):
            if len(tok) < 2 or not tok.endswith('"'):
                raise ServiceError(400, "InvalidQueryString", "unterminated quoted text")
            return re.sub(r"\\(.)", r"\1", tok[1:-1], flags=re.S)
        return tok


def split_query(query):
    """Splits 'search | sql' at the first bar outside double quotes."""
    in_quote = False
    i = 0
    while i < len(query):
        c = query[i]
        if in_quote and c == "\\":
            i += 2
            continue
        if c == '"':
            in_quote = not in_quote
        elif c == "|" and not in_quote:
            return query[:i].strip(), query[i + 1:].strip()
        i += 1
    return query.strip(), None


CLAUSE = re.compile(r"(where|group\s+by|having|order\s+by|limit)\b", re.I)
LIMIT = re.compile(r"\blimit\s+(\d+)\s*(?:,\s*(\d+))?\s*$", re.I)


def top_level_positions(sql):
    """Yields indexes of characters outside quotes and parentheses."""
    depth, quote = 0, None
    for i, c in enumerate(sql):
        if quote:
            if c == quote:
                quote = None
            continue
        if c in "'\"":
            quote = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif depth == 0:
            yield i


def add_from_clause(sql):
    """Inserts 'FROM log' after the select list when the statement has no FROM."""
    positions = list(top_level_positions(sql))
    for i in positions:
        if re.match(r"from\b", sql[i:], re.I) and (i == 0 or not sql[i - 1].isalnum()):
            return sql
    for i in positions:
        if (i == 0 or not (sql[i - 1].isalnum() or sql[i - 1] == "_")) and CLAUSE.match(sql, i):
            return sql[:i] + " FROM log " + sql[i:]
    return sql + " FROM log"


def limit_of(sql):
    """The statement without its trailing LIMIT, and (offset, count); 100 rows by default."""
    m = LIMIT.search(sql)
    if not m:
        return sql, 0, 100
    if m.group(2) is None:
        offset, count = 0, int(m.group(1))
        if count > 1000000:
            raise ServiceError(400, "ParameterInvalid", "limit exceeds 1000000")
    else:
        offset, count = int(m.group(1)), int(m.group(2))
        if count > 10000 or offset > 1000000 or offset + count > 1000000:
            raise ServiceError(400, "ParameterInvalid", "invalid limit %d, %d" % (offset, count))
    return sql[:m.start()].rstrip(), offset, count


def as_text(value):
    if value is None:
        return "null"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


# ---------------------------------------------------------------- state


class Store:
    """Projects, logstores and their rows in SQLite. Thread-safe (one lock)."""

    def __init__(self, db_path):
        self.lock = threading.RLock()
        self.db = sqlite3.connect(db_path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=MEMORY")
        self.db.execute("CREATE TABLE IF NOT EXISTS projects (name TEXT PRIMARY KEY)")
        self.db.execute("""CREATE TABLE IF NOT EXISTS logstores (
            project TEXT, name TEXT, ttl INTEGER, shard_count INTEGER, auto_split INTEGER,
            max_split_shard INTEGER, created INTEGER, index_json TEXT, tbl TEXT,
            PRIMARY KEY (project, name))""")
        self.columns = {}
        self.tables_made = 0  # the highest ls_N made, so that a deleted logstore's name is not reused

    def add_project(self, name):
        with self.lock:
            self.db.execute("INSERT OR IGNORE INTO projects VALUES (?)", (name,))

    def has_project(self, name):
        with self.lock:
            return self.db.execute("SELECT 1 FROM projects WHERE name=?", (name,)).fetchone() is not None

    def logstore(self, project, name):
        with self.lock:
            row = self.db.execute(
                "SELECT name, ttl, shard_count, auto_split, max_split_shard, created, index_json, tbl "
                "FROM logstores WHERE project=? AND name=?", (project, name)).fetchone()
        if row is None:
            return None
        keys = ["logstoreName", "ttl", "shardCount", "autoSplit", "maxSplitShard", "createTime",
                "index", "tbl"]
        info = dict(zip(keys, row))
        info["autoSplit"] = bool(info["autoSplit"])
        info["index"] = json.loads(info["index"]) if info["index"] else None
        return info

    def logstores(self, project):
        with self.lock:
            names = [r[0] for r in self.db.execute(
                "SELECT name FROM logstores WHERE project=? ORDER BY rowid", (project,))]
        return [self.logstore(project, n) for n in names]

    def create_logstore(self, project, name, ttl=30, shard_count=2, auto_split=False, max_split=0):
        with self.lock:
            if self.logstore(project, name) is not None:
                raise ServiceError(400, "LogStoreAlreadyExist", "logstore %s already exists" % name)
            # Unique also after deletions: one more than the highest table number ever used.
            used = [int(r[0][3:]) for r in self.db.execute("SELECT tbl FROM logstores")]
            self.tables_made = max([self.tables_made] + used) + 1
            tbl = "ls_%d" % self.tables_made
            self.db.execute(
                "CREATE TABLE %s (__time__ INTEGER, __time_ns__ INTEGER, __topic__ TEXT, "
                "__source__ TEXT)" % tbl)
            self.db.execute("CREATE INDEX %s_time ON %s (__time__)" % (tbl, tbl))
            self.db.execute("INSERT INTO logstores VALUES (?,?,?,?,?,?,?,?,?)",
                            (project, name, ttl, shard_count, int(auto_split), max_split,
                             int(time.time()), None, tbl))
            self.columns[tbl] = {"__time__", "__time_ns__", "__topic__", "__source__"}

    def delete_logstore(self, project, name):
        """Drops the logstore and its rows; False when it does not exist."""
        with self.lock:
            info = self.logstore(project, name)
            if info is None:
                return False
            self.db.execute("DROP TABLE %s" % info["tbl"])
            self.db.execute("DELETE FROM logstores WHERE project=? AND name=?", (project, name))
            self.columns.pop(info["tbl"], None)
            return True

    def set_index(self, project, name, index_json):
        with self.lock:
            self.db.execute("UPDATE logstores SET index_json=? WHERE project=? AND name=?",
                            (index_json, project, name))

    def ensure_columns(self, tbl, names):
        known = self.columns.get(tbl)
        if known is None:
            known = {r[1] for r in self.db.execute("PRAGMA table_info(%s)" % tbl)}
            self.columns[tbl] = known
        for n in names:
            if n not in known:
                self.db.execute("ALTER TABLE %s ADD COLUMN %s TEXT" % (tbl, quote_ident(n)))
                known.add(n)

    def put(self, tbl, group):
        rows = []
        tags = {"__tag__:" + t.Key: t.Value for t in group.LogTags}
        for log in group.Logs:
            row = {"__time__": log.Time, "__time_ns__": log.Time_ns, "__topic__": group.Topic,
                   "__source__": group.Source}
            row.update(tags)
            for c in log.Contents:
                row[c.Key] = c.Value
            rows.append(row)
        with self.lock:
            by_shape = {}
            for row in rows:
                by_shape.setdefault(tuple(row.keys()), []).append(tuple(row.values()))
            self.db.execute("BEGIN")
            try:
                for shape, values in by_shape.items():
                    self.ensure_columns(tbl, shape)
                    self.db.executemany("INSERT INTO %s (%s) VALUES (%s)" % (
                        tbl, ",".join(quote_ident(k) for k in shape), ",".join("?" * len(shape))), values)
                self.db.execute("COMMIT")
            except Exception:
                self.db.execute("ROLLBACK")
                raise
        return len(rows)

    def count(self, project, logstore, topic=None):
        info = self.logstore(project, logstore)
        if info is None:
            return 0
        sql, args = "SELECT COUNT(*) FROM %s" % info["tbl"], []
        if topic is not None:
            sql, args = sql + " WHERE __topic__ = ?", [topic]
        with self.lock:
            return self.db.execute(sql, args).fetchone()[0]

    def query(self, tbl, frm, to, topic, query, line, offset, reverse):
        search, sql = split_query(query)
        if search in ("", "*"):
            cond, cond_args = "1", []
        else:
            cond, cond_args = SearchParser(search).parse()
        base = "SELECT * FROM %s WHERE __time__ >= ? AND __time__ < ?" % tbl
        args = [frm, to]
        if topic:
            base += " AND __topic__ = ?"
            args.append(topic)
        base += " AND " + cond
        args += cond_args
        if sql is None:
            order = "DESC" if reverse else "ASC"
            stmt = "%s ORDER BY __time__ %s, rowid %s LIMIT ? OFFSET ?" % (base, order, order)
            return self.run(tbl, stmt, args + [min(line, 100), offset], search_only=True), False
        body, lim_offset, lim_count = limit_of(sql)
        stmt = "WITH log AS (%s) %s LIMIT %d OFFSET %d" % (base, add_from_clause(body), lim_count,
                                                          lim_offset)
        return self.run(tbl, stmt, args, search_only=False), True

    def run(self, tbl, stmt, args, search_only):
        for _ in range(50):
            try:
                with self.lock:
                    cur = self.db.execute(stmt, args)
                    names = [d[0] for d in cur.description]
                    result = cur.fetchall()
                break
            except sqlite3.OperationalError as e:
                m = re.match(r"no such column: (.+)$", str(e))
                if not m:
                    raise ServiceError(400, "InvalidQueryString", "emulator SQL: %s" % e)
                # A field that no record carried yet: the service would see an empty column.
                with self.lock:
                    self.ensure_columns(tbl, [m.group(1)])
        else:
            raise ServiceError(400, "InvalidQueryString", "emulator SQL: too many unknown columns")
        rows = []
        for values in result:
            row = {}
            for n, v in zip(names, values):
                if search_only and (v is None or n == "__time_ns__"):
                    continue
                row[n] = as_text(v)
            if not search_only:
                row.setdefault("__source__", "")
                row.setdefault("__time__", str(int(time.time())))
            rows.append(row)
        return rows


class Faults:
    """Injected faults, consumed in order of creation."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 1

    def add(self, rule):
        with self.lock:
            rule = dict(rule)
            rule.setdefault("op", "*")
            rule.setdefault("count", 1)
            rule.setdefault("skip", 0)
            rule["taken"] = 0
            rule["id"] = self.next_id
            self.next_id += 1
            self.rules.append(rule)
            return rule["id"]

    def clear(self):
        with self.lock:
            self.rules = []

    def take(self, op):
        with self.lock:
            for rule in self.rules:
                if rule["op"] not in ("*", op) or rule["count"] <= 0:
                    continue
                if rule["skip"] > 0:
                    rule["skip"] -= 1
                    return None
                rule["count"] -= 1
                rule["taken"] += 1
                return dict(rule)
        return None

    def list(self):
        with self.lock:
            return [dict(rule) for rule in self.rules]


# ---------------------------------------------------------------- HTTP


class Emulator:
    def __init__(self, keys, db, projects, skew_check):
        self.keys = keys
        self.store = Store(db)
        self.faults = Faults()
        self.skew_check = skew_check
        self.log_group = load_log_group_class()
        self.stats_lock = threading.Lock()
        self.requests = []
        self.op_counts = {}
        self.records = 0
        for p in projects:
            self.store.add_project(p)

    def note(self, entry):
        with self.stats_lock:
            self.op_counts[entry["op"]] = self.op_counts.get(entry["op"], 0) + 1
            self.requests.append(entry)
            if len(self.requests) > 10000:
                del self.requests[:1000]

    def reset(self):
        self.faults.clear()
        with self.stats_lock:
            self.requests, self.op_counts, self.records = [], {}, 0


def classify(method, parts, params):
    """The operation of a project-scoped request, from its method and path segments."""
    if parts == ["logstores"]:
        return {"POST": "CreateLogStore", "GET": "ListLogStores"}.get(method)
    if len(parts) >= 2 and parts[0] == "logstores":
        if len(parts) == 2:
            if method == "GET":
                return "GetLogs" if params.get("type") == "log" else "GetLogStore"
            if method == "POST":
                return "PutLogs"
        if len(parts) == 3 and parts[2] == "index":
            return {"POST": "CreateIndex", "PUT": "UpdateIndex", "GET": "GetIndex"}.get(method)
        if len(parts) == 4 and parts[2] == "shards" and parts[3] in ("lb", "route") and method == "POST":
            return "PutLogs"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    emu = None  # set by main

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    entry = None  # the request-log entry of the service request being answered

    def reply(self, status, body=b"", content_type="application/json", headers=None):
        # Log the request before answering, so that a client that has its answer also finds
        # the request in the log.
        if self.entry is not None:
            self.entry["status"] = status
            self.emu.note(self.entry)
            self.entry = None
        self.send_response(status)
        self.send_header("x-log-requestid", request_id())
        # The service sends no JSON content type on a bodyless success (PutLogs, CreateLogStore,
        # CreateIndex): clients that parse every application/json answer break on the empty body.
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def reply_json(self, status, value, headers=None):
        self.reply(status, json.dumps(value).encode(), headers=headers)

    def reply_error(self, err):
        self.reply_json(err.status, {"errorCode": err.code, "errorMessage": err.message})

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        raw_path, _, raw_query = self.path.partition("?")
        if raw_path.startswith("/_emulator/"):
            return self.control(method, raw_path, raw_query, body)
        entry = {"op": "Unknown", "method": method, "path": raw_path, "status": 200}
        self.entry = entry
        try:
            self.service(method, raw_path, raw_query, body, entry)
        except ServiceError as e:
            entry["error_code"] = e.code
            self.reply_error(e)
        except Exception as e:  # a bug of the emulator: say so in the answer
            self.reply_json(500, {"errorCode": "InternalServerError", "errorMessage": "emulator: %r" % e})
        finally:
            if self.entry is not None:
                self.emu.note(self.entry)
                self.entry = None

    def check_signature(self, method, raw_path, params, body):
        headers = {k.lower(): v for k, v in self.headers.items()}
        auth = headers.get("authorization")
        if auth is None:
            raise ServiceError(401, "Unauthorized", "missing Authorization header")
        m = re.match(r"^LOG ([^:\s]+):(\S+)$", auth)
        if not m:
            raise ServiceError(400, "ParameterInvalid", "malformed Authorization header")
        key_id, signature = m.groups()
        secret = self.emu.keys.get(key_id)
        if secret is None:
            raise ServiceError(401, "Unauthorized", "AccessKeyId not found: " + key_id)
        date = headers.get("date") or headers.get("x-log-date")
        if not date:
            raise ServiceError(400, "MissingDate", "missing Date header")
        if self.emu.skew_check:
            try:
                skew = abs(time.time() - parsedate_to_datetime(date).timestamp())
            except (TypeError, ValueError):
                raise ServiceError(400, "InvalidDateFormat", "invalid Date header: " + date)
            if skew > 900:
                raise ServiceError(400, "RequestTimeExpired", "request time expired")
        sha256 = headers.get("x-log-signaturemethod", "hmac-sha1") == "hmac-sha256"
        text = string_to_sign(method, headers, raw_path, params)
        digest = hmac.new(secret.encode(), text.encode(), hashlib.sha256 if sha256 else hashlib.sha1).digest()
        if not hmac.compare_digest(base64.b64encode(digest).decode(), signature):
            raise ServiceError(401, "SignatureNotMatch", "signature %s not match" % signature)
        md5 = headers.get("content-md5")
        if md5 is not None and md5.upper() != hashlib.md5(body).hexdigest().upper():
            raise ServiceError(400, "PostBodyInvalid", "Content-MD5 does not match the body")
        return headers

    def service(self, method, raw_path, raw_query, body, entry):
        param_list = parse_query_string(raw_query)
        params = dict(param_list)
        parts = [urllib.parse.unquote(p) for p in raw_path.strip("/").split("/") if p]
        op = classify(method, parts, params) or "Unknown"
        entry["op"] = op
        if op == "GetLogs":
            entry["query"] = params.get("query", "")
        headers = self.check_signature(method, raw_path, param_list, body)
        fault = self.emu.faults.take(op)
        self.progress = (fault or {}).get("progress", "Complete")
        if fault is not None:
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault.get("status"):
                if "raw_body" in fault:
                    self.reply(fault["status"], fault["raw_body"].encode(), content_type="text/html")
                    return
                raise ServiceError(fault["status"], fault.get("error_code", "InternalServerError"),
                                   fault.get("message", "injected fault"))
        host = headers.get("host", "")
        project = host.split(".", 1)[0] if "." in host else ""
        if not self.emu.store.has_project(project):
            raise ServiceError(404, "ProjectNotExist", "The Project does not exist : " + project)
        if op == "CreateLogStore":
            return self.create_logstore(project, body)
        if op == "Unknown" or op == "ListLogStores":
            raise ServiceError(400, "ParameterInvalid", "emulator: unsupported request %s %s" % (method, raw_path))
        name = parts[1]
        info = self.emu.store.logstore(project, name)
        if info is None:
            raise ServiceError(404, "LogStoreNotExist", "logstore %s does not exist" % name)
        if op == "GetLogStore":
            info = {k: v for k, v in info.items() if k not in ("index", "tbl")}
            return self.reply_json(200, info)
        if op in ("CreateIndex", "UpdateIndex"):
            return self.create_index(project, name, info, body, op)
        if op == "GetIndex":
            if info["index"] is None:
                raise ServiceError(404, "IndexConfigNotExist", "index config does not exist")
            return self.reply_json(200, info["index"])
        if op == "PutLogs":
            return self.put_logs(info, headers, body, entry)
        return self.get_logs(info, params, entry)

    def create_logstore(self, project, body):
        try:
            req = json.loads(body)
            name = req["logstoreName"]
        except (ValueError, KeyError, TypeError):
            raise ServiceError(400, "ParameterInvalid", "invalid logstore definition")
        if not re.fullmatch(r"[a-z0-9][a-z0-9_-]{1,61}[a-z0-9]", name or ""):
            raise ServiceError(400, "LogstoreInfoInvalid", "invalid logstore name " + str(name))
        self.emu.store.create_logstore(project, name, req.get("ttl", 30), req.get("shardCount", 2),
                                       req.get("autoSplit", False), req.get("maxSplitShard", 0))
        self.reply(200)

    def create_index(self, project, name, info, body, op):
        try:
            index = json.loads(body)
        except ValueError:
            raise ServiceError(400, "ParameterInvalid", "index config is not JSON")
        if not isinstance(index, dict) or ("line" not in index and "keys" not in index):
            raise ServiceError(400, "ParameterInvalid", "index needs line or keys")
        if op == "CreateIndex" and info["index"] is not None:
            raise ServiceError(400, "IndexAlreadyExist", "index already exists")
        self.emu.store.set_index(project, name, json.dumps(index))
        self.reply(200)

    def put_logs(self, info, headers, body, entry):
        compress = headers.get("x-log-compresstype", "")
        raw_size = headers.get("x-log-bodyrawsize")
        entry["compress"] = compress
        entry["wire_size"] = len(body)
        if compress == "lz4":
            if raw_size is None:
                raise ServiceError(400, "MissingBodyRawSize", "missing x-log-bodyrawsize")
            try:
                data = lz4.block.decompress(body, uncompressed_size=int(raw_size))
            except Exception:
                raise ServiceError(400, "PostBodyUncompressError", "lz4 decompression failed")
        elif compress == "":
            data = body
        else:
            raise ServiceError(400, "InvalidCompressType", "unknown compress type " + compress)
        if raw_size is not None and int(raw_size) != len(data):
            raise ServiceError(400, "InvalidBodyRawSize", "body raw size does not match")
        entry["raw_size"] = len(data)
        group = self.emu.log_group()
        try:
            group.ParseFromString(data)
        except Exception as e:
            raise ServiceError(400, "PostBodyInvalid", "not a LogGroup: %s" % e)
        n = self.emu.store.put(info["tbl"], group)
        entry["records"] = n
        with self.emu.stats_lock:
            self.emu.records += n
        self.reply(200)

    def get_logs(self, info, params, entry):
        try:
            frm, to = int(params.get("from", "")), int(params.get("to", ""))
            line = int(params.get("line", "100") or 100)
            offset = int(params.get("offset", "0") or 0)
        except ValueError:
            raise ServiceError(400, "ParameterInvalid", "from, to, line and offset must be integers")
        if frm >= to:
            raise ServiceError(400, "InvalidTimeRange", "from must be less than to")
        reverse = params.get("reverse", "false") == "true"
        rows, has_sql = self.emu.store.query(info["tbl"], frm, to, params.get("topic", ""),
                                             params.get("query", ""), line, offset, reverse)
        entry["rows"] = len(rows)
        self.reply_json(200, rows, headers={
            "x-log-progress": self.progress, "x-log-count": str(len(rows)),
            "x-log-processed-rows": str(len(rows)), "x-log-elapsed-millisecond": "1",
            "x-log-has-sql": "true" if has_sql else "false", "x-log-query-info": "{}"})

    def control(self, method, path, raw_query, body):
        q = dict(parse_query_string(raw_query))
        store, emu = self.emu.store, self.emu
        try:
            arg = json.loads(body) if body else {}
        except ValueError:
            return self.reply_json(400, {"error": "body is not JSON"})
        if path == "/_emulator/health":
            return self.reply(200, b"ok", content_type="text/plain")
        if path == "/_emulator/faults" and method == "POST":
            return self.reply_json(200, {"id": emu.faults.add(arg)})
        if path == "/_emulator/faults" and method == "GET":
            return self.reply_json(200, emu.faults.list())
        if path == "/_emulator/faults" and method == "DELETE":
            emu.faults.clear()
            return self.reply_json(200, {})
        if path == "/_emulator/count":
            return self.reply_json(200, {"count": store.count(q.get("project", ""), q.get("logstore", ""),
                                                               q.get("topic"))})
        if path == "/_emulator/stats":
            with emu.stats_lock:
                return self.reply_json(200, {"requests": dict(emu.op_counts), "records": emu.records})
        if path == "/_emulator/requests":
            with emu.stats_lock:
                return self.reply_json(200, list(emu.requests))
        if path == "/_emulator/reset" and method == "POST":
            emu.reset()
            return self.reply_json(200, {})
        if path == "/_emulator/projects" and method == "POST":
            store.add_project(arg["name"])
            return self.reply_json(200, {})
        if path == "/_emulator/logstores" and method == "POST":
            store.add_project(arg["project"])
            try:
                store.create_logstore(arg["project"], arg["name"], arg.get("ttl", 30), arg.get("shardCount", 2))
            except ServiceError as e:
                return self.reply_error(e)
            return self.reply_json(200, {})
        if path == "/_emulator/logstores" and method == "DELETE":
            if not store.delete_logstore(q.get("project", ""), q.get("name", "")):
                return self.reply_json(404, {"error": "no such logstore"})
            return self.reply_json(200, {})
        if path == "/_emulator/keys" and method == "POST":
            try:
                emu.keys = parse_keys(arg["keys"])
            except (KeyError, SystemExit) as e:
                return self.reply_json(400, {"error": "keys wants id:secret pairs: %s" % e})
            return self.reply_json(200, {})
        if path == "/_emulator/logstores" and method == "GET":
            stores = [{k: v for k, v in s.items() if k != "tbl"} for s in store.logstores(q.get("project", ""))]
            return self.reply_json(200, stores)
        return self.reply_json(404, {"error": "unknown control call", "calls": CONTROL})


def parse_keys(text):
    keys = {}
    for pair in filter(None, (p.strip() for p in text.split(","))):
        key_id, sep, secret = pair.partition(":")
        if not sep:
            raise SystemExit("--keys wants id:secret pairs")
        keys[key_id] = secret
    return keys


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1", help="listen address (loopback only)")
    ap.add_argument("--port", type=int, default=0, help="0: the kernel picks a free port")
    ap.add_argument("--keys", default="testAccessKeyId:testAccessKeySecret", help="id:secret[,id:secret]")
    ap.add_argument("--db", default=":memory:", help="SQLite file; default in memory")
    ap.add_argument("--project", action="append", default=[], help="a project that exists (repeatable)")
    ap.add_argument("--logstore", action="append", default=[], help="PROJECT/NAME created at start")
    ap.add_argument("--no-skew-check", action="store_true", help="accept any Date")
    args = ap.parse_args(argv)
    if not (args.host.startswith("127.") or args.host in ("::1", "localhost")):
        raise SystemExit("the emulator listens on loopback only")
    emu = Emulator(parse_keys(args.keys), args.db, args.project, not args.no_skew_check)
    for entry in args.logstore:
        project, _, name = entry.partition("/")
        emu.store.add_project(project)
        if emu.store.logstore(project, name) is None:
            emu.store.create_logstore(project, name)
    Handler.emu = emu
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
