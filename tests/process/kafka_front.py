"""A small Kafka front for tests: TLS and SASL in front of the librdkafka mock cluster.

The mock speaks neither TLS nor SASL and advertises its own plaintext listeners, so the front
  * terminates TLS (optionally asking for a client certificate signed by a given CA),
  * adds SaslHandshake and SaslAuthenticate to the mock's ApiVersions answer and checks
    PLAIN and SCRAM-SHA-256 credentials itself,
  * rewrites the brokers advertised in Metadata and FindCoordinator answers to its own
    listeners (one per mock broker),
  * and relays every other request and answer unchanged.
It is a test front, not a broker: it knows only what librdkafka's client asks of it here.
"""
import asyncio
import base64
import hashlib
import hmac
import os
import ssl
import struct
import threading

API_METADATA, API_FIND_COORDINATOR, API_SASL_HANDSHAKE, API_API_VERSIONS, API_SASL_AUTHENTICATE = 3, 10, 17, 18, 36
# The first flexible (compact, tagged) version of the requests the front reads.
FIRST_FLEXIBLE = {API_METADATA: 9, API_FIND_COORDINATOR: 3, API_API_VERSIONS: 3}
ERR_UNSUPPORTED_SASL_MECHANISM, ERR_ILLEGAL_SASL_STATE, ERR_SASL_AUTHENTICATION_FAILED = 33, 34, 58
SCRAM_ITERATIONS = 4096


class _Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def int16(self):
        return struct.unpack(">h", self.take(2))[0]

    def int32(self):
        return struct.unpack(">i", self.take(4))[0]

    def uvarint(self):
        shift = value = 0
        while True:
            b = self.take(1)[0]
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                return value
            shift += 7

    def string(self, flexible):
        n = self.uvarint() - 1 if flexible else self.int16()
        return None if n < 0 else self.take(n).decode()

    def array_len(self, flexible):
        return self.uvarint() - 1 if flexible else self.int32()

    def skip_tags(self):
        for _ in range(self.uvarint()):
            self.uvarint()
            self.take(self.uvarint())


def _uvarint(n):
    out = bytearray()
    while True:
        if n < 0x80:
            out.append(n)
            return bytes(out)
        out.append((n & 0x7F) | 0x80)
        n >>= 7


def _string(text, flexible):
    data = text.encode()
    return (_uvarint(len(data) + 1) if flexible else struct.pack(">h", len(data))) + data


def _nullable(text):
    return struct.pack(">h", -1) if text is None else _string(text, False)


def _bytes(data):
    return struct.pack(">i", len(data)) + data


class _Scram:
    """The server side of one SCRAM-SHA-256 exchange."""

    def __init__(self, users):
        self.users, self.state = users, "first"

    def step(self, message):
        """(answer bytes, None) to go on, (answer, True) when authenticated, (None, reason) on failure."""
        text = message.decode()
        if self.state == "first":
            if not text.startswith("n,,"):
                return None, "bad SCRAM first message"
            self.bare = text[3:]
            attrs = dict(p.split("=", 1) for p in self.bare.split(","))
            self.user = attrs.get("n", "")
            self.client_nonce = attrs.get("r", "")
            self.nonce = self.client_nonce + base64.b64encode(os.urandom(12)).decode()
            self.salt = os.urandom(16)
            self.server_first = "r=%s,s=%s,i=%d" % (self.nonce, base64.b64encode(self.salt).decode(), SCRAM_ITERATIONS)
            self.state = "final"
            return self.server_first.encode(), None
        attrs = dict(p.split("=", 1) for p in text.split(","))
        without_proof = text[:text.rindex(",p=")]
        password = self.users.get(self.user)
        # librdkafka 2.0 echoes its own nonce before the combined one; either form is taken.
        if password is None or attrs.get("r") not in (self.nonce, self.client_nonce + self.nonce):
            return None, "Authentication failed: Invalid username or password"
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), self.salt, SCRAM_ITERATIONS)
        client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
        auth_message = ",".join([self.bare, self.server_first, without_proof]).encode()
        signature = hmac.new(hashlib.sha256(client_key).digest(), auth_message, hashlib.sha256).digest()
        proof = bytes(a ^ b for a, b in zip(client_key, signature))
        if base64.b64decode(attrs.get("p", "")) != proof:
            return None, "Authentication failed: Invalid username or password"
        server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
        server_signature = hmac.new(server_key, auth_message, hashlib.sha256).digest()
        return ("v=" + base64.b64encode(server_signature).decode()).encode(), True


class KafkaFront:
    """Listens on 127.0.0.1 once per mock broker; `bootstrap` is what clients dial.

    tls: (certificate file, key file) or None for plaintext; client_ca: CA file whose
    certificates clients must present; sasl_users: {user: password} turns SASL on with
    `mechanisms`. Failed authentications are counted in `auth_failures`."""

    def __init__(self, mock_bootstrap, tls=None, client_ca=None, sasl_users=None,
                 mechanisms=("PLAIN", "SCRAM-SHA-256"), host="localhost"):
        self.upstream = [(h, int(p)) for h, p in (b.rsplit(":", 1) for b in mock_bootstrap.split(","))]
        self.sasl_users, self.mechanisms, self.host = sasl_users, list(mechanisms), host
        self.auth_failures = 0
        self.ssl = None
        if tls:
            self.ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl.load_cert_chain(*tls)
            if client_ca:
                self.ssl.verify_mode = ssl.CERT_REQUIRED
                self.ssl.load_verify_locations(client_ca)
        self.loop = asyncio.new_event_loop()
        self.ports = {}  # upstream (host, port) -> our port
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(30)
        self.bootstrap = ",".join("%s:%d" % (host, self.ports[u]) for u in self.upstream)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.servers = []
        for up in self.upstream:
            server = self.loop.run_until_complete(asyncio.start_server(
                lambda r, w, up=up: self._serve(r, w, up), "127.0.0.1", 0, ssl=self.ssl))
            self.servers.append(server)
            self.ports[up] = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    def stop(self):
        def close():
            for s in self.servers:
                s.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(close)
        self.thread.join(10)

    # --- one client connection -----------------------------------------------------------

    async def _serve(self, reader, writer, upstream):
        try:
            up_reader, up_writer = await asyncio.open_connection(*upstream)
        except OSError:
            writer.close()
            return
        pending = {}  # correlation id -> (api key, version) of requests relayed upstream
        relay = asyncio.ensure_future(self._answers(up_reader, writer, pending))
        session = {"authenticated": not self.sasl_users, "mechanism": None, "scram": None}
        try:
            while True:
                frame = await self._frame(reader)
                if frame is None:
                    break
                r = _Reader(frame)
                key, version, corr = r.int16(), r.int16(), r.int32()
                r.string(False)  # client id; SASL requests are never flexible here
                if key == API_SASL_HANDSHAKE:
                    writer.write(self._handshake(corr, r.string(False), session))
                elif key == API_SASL_AUTHENTICATE:
                    answer, ok = self._authenticate(version, corr, r.take(r.int32()), session)
                    writer.write(answer)
                    if not ok:
                        break
                elif session["authenticated"] or key == API_API_VERSIONS:
                    pending[corr] = (key, version)
                    up_writer.write(struct.pack(">i", len(frame)) + frame)
                else:
                    break  # a request before authentication: a broker closes the connection
                await writer.drain()
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError, ValueError, IndexError, struct.error):
            pass
        finally:
            relay.cancel()
            up_writer.close()
            writer.close()

    @staticmethod
    async def _frame(reader):
        try:
            head = await reader.readexactly(4)
            return await reader.readexactly(struct.unpack(">i", head)[0])
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            return None

    async def _answers(self, up_reader, writer, pending):
        while True:
            frame = await self._frame(up_reader)
            if frame is None:
                writer.close()
                return
            corr = struct.unpack(">i", frame[:4])[0]
            key, version = pending.pop(corr, (None, None))
            if key == API_API_VERSIONS:
                frame = self._with_sasl_apis(frame, version)
            elif key in (API_METADATA, API_FIND_COORDINATOR):
                frame = self._rewritten(frame, key, version)
            writer.write(struct.pack(">i", len(frame)) + frame)
            await writer.drain()

    # --- SASL -------------------------------------------------------------------------------

    def _handshake(self, corr, mechanism, session):
        error = 0
        if mechanism in self.mechanisms and self.sasl_users is not None:
            session["mechanism"] = mechanism
            session["scram"] = _Scram(self.sasl_users) if mechanism == "SCRAM-SHA-256" else None
        else:
            error = ERR_UNSUPPORTED_SASL_MECHANISM
            self.auth_failures += 1
        body = struct.pack(">ih", corr, error) + struct.pack(">i", len(self.mechanisms))
        body += b"".join(_string(m, False) for m in self.mechanisms)
        return struct.pack(">i", len(body)) + body

    def _authenticate(self, version, corr, token, session):
        """(answer frame, whether the connection may go on)."""
        reply, reason, error = b"", None, 0
        mechanism = session["mechanism"]
        if mechanism == "PLAIN":
            parts = token.split(b"\0")  # authorisation id, user, password
            if len(parts) == 3 and self.sasl_users.get(parts[1].decode()) == parts[2].decode():
                session["authenticated"] = True
            else:
                reason = "Authentication failed: Invalid username or password"
        elif mechanism == "SCRAM-SHA-256":
            answer, result = session["scram"].step(token)
            if answer is None:
                reason = result
            else:
                reply = answer
                session["authenticated"] = result is True
        else:
            reason, error = "SaslAuthenticate before SaslHandshake", ERR_ILLEGAL_SASL_STATE
        if reason is not None:
            error = error or ERR_SASL_AUTHENTICATION_FAILED
            self.auth_failures += 1
        body = struct.pack(">ih", corr, error) + _nullable(reason) + _bytes(reply)
        if version >= 1:
            body += struct.pack(">q", 0)  # session lifetime: no re-authentication
        return struct.pack(">i", len(body)) + body, reason is None

    # --- answers relayed with changes ----------------------------------------------------------

    def _with_sasl_apis(self, frame, version):
        """The mock's ApiVersions answer with SaslHandshake v0-1 and SaslAuthenticate v0-1 added."""
        if not self.sasl_users:
            return frame
        flexible = version >= FIRST_FLEXIBLE[API_API_VERSIONS]
        r = _Reader(frame, 4)  # ApiVersions answers never carry header tags
        error = r.int16()
        if error != 0:
            return frame
        apis = []
        for _ in range(r.array_len(flexible)):
            key, low, high = r.int16(), r.int16(), r.int16()
            if flexible:
                r.skip_tags()
            if key not in (API_SASL_HANDSHAKE, API_SASL_AUTHENTICATE):
                apis.append((key, low, high))
        apis += [(API_SASL_HANDSHAKE, 0, 1), (API_SASL_AUTHENTICATE, 0, 1)]
        out = frame[:4] + struct.pack(">h", error)
        out += _uvarint(len(apis) + 1) if flexible else struct.pack(">i", len(apis))
        for key, low, high in apis:
            out += struct.pack(">hhh", key, low, high) + (b"\0" if flexible else b"")
        return out + frame[r.pos:]

    def _own(self, host, port):
        mine = self.ports.get((host, port))
        return (host, port) if mine is None else (self.host, mine)

    def _rewritten(self, frame, key, version):
        flexible = version >= FIRST_FLEXIBLE[key]
        r = _Reader(frame, 4)
        if flexible:
            r.skip_tags()  # response header tags
        if key == API_FIND_COORDINATOR:
            if version >= 1:
                r.take(4)  # throttle
            r.take(2)  # error code
            if version >= 1:
                r.string(flexible)  # error message
            r.take(4)  # node id
            start = r.pos
            host = r.string(flexible)
            port = r.int32()
            host, port = self._own(host, port)
            return frame[:start] + _string(host, flexible) + struct.pack(">i", port) + frame[r.pos:]
        if version >= 3:
            r.take(4)  # throttle
        start = r.pos
        brokers = []
        for _ in range(r.array_len(flexible)):
            node = r.int32()
            host, port = self._own(r.string(flexible), r.int32())
            entry = struct.pack(">i", node) + _string(host, flexible) + struct.pack(">i", port)
            if version >= 1:
                rack_at = r.pos
                r.string(flexible)
                entry += frame[rack_at:r.pos]
            if flexible:
                tags_at = r.pos
                r.skip_tags()
                entry += frame[tags_at:r.pos]
            brokers.append(entry)
        count = _uvarint(len(brokers) + 1) if flexible else struct.pack(">i", len(brokers))
        return frame[:start] + count + b"".join(brokers) + frame[r.pos:]
