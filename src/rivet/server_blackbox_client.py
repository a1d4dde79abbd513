#!/usr/bin/python3
"""Black-box peer of the rivet server: frames and headers built with Google's
protobuf runtime from proto/*.proto, independent of our own codec.

usage: server_blackbox_client.py SOURCE_DIR HOST:PORT
The server under test offers service "svc" with Echo (IPDisable -> IPDisable,
echoes IP), Slow (the same after a pause, on the blocking pool) and Fail
(answers the error "failed: " + IP). Exits 0 when every check passes.
"""
import importlib
import os
import socket
import struct
import subprocess
import sys
import tempfile

MAGIC = b"\xac\xdf"


def load_messages(source_dir, out_dir):
    proto_dir = os.path.join(source_dir, "proto")
    subprocess.run(["protoc", "-I", proto_dir, "--python_out", out_dir,
                    os.path.join(proto_dir, "header.proto"), os.path.join(proto_dir, "pb.proto")],
                   check=True)
    sys.path.insert(0, out_dir)
    return importlib.import_module("header_pb2"), importlib.import_module("pb_pb2")


class Peer:
    def __init__(self, addr, header_pb2):
        host, port = addr.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=20)
        self.h = header_pb2
        self.buf = b""

    def frame(self, header, body=b""):
        hb = header.SerializeToString()
        return MAGIC + b"\x00\x00" + struct.pack(">II", 12 + len(hb) + len(body), len(hb)) + hb + body

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("server closed the connection")
            self.buf += chunk

    def recv(self):
        self._need(12)
        assert self.buf[:2] == MAGIC, self.buf[:12]
        total, hlen = struct.unpack(">II", self.buf[4:12])
        self._need(total)
        header = self.h.Header()
        header.ParseFromString(self.buf[12:12 + hlen])
        body = self.buf[12 + hlen:total]
        self.buf = self.buf[total:]
        return header, body


def main():
    source_dir, addr = sys.argv[1], sys.argv[2]
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        header_pb2, pb_pb2 = load_messages(source_dir, tmp)
        H = header_pb2.Header
        peer = Peer(addr, header_pb2)

        def call(seq, method, ip, meta=None, type_=11, service="svc", body=None):
            h = H(Service=service, Method=method, Seq=seq, Type=type_)
            for k, v in (meta or {}).items():
                h.MetaData[k] = v
            if body is None:
                body = pb_pb2.IPDisable(IP=ip).SerializeToString()
            return peer.frame(h, body)

        # Heartbeat: echoed with type 9, same seq, no body, even for an unknown service.
        peer.send(peer.frame(H(Service="nobody", Seq=7, Type=9), b"ignored"))
        h, body = peer.recv()
        check(h.Type == 9 and h.Seq == 7 and body == b"" and h.Service == "nobody",
              "heartbeat echo: %s %r" % (h, body))

        # Pipelined in one write: the slow call first, the quick one second;
        # both answer, matched by seq, the quick one first.
        peer.send(call(1, "Slow", "10.0.0.1"), call(2, "Echo", "10.0.0.2"))
        replies = {}
        order = []
        for _ in range(2):
            h, body = peer.recv()
            order.append(h.Seq)
            replies[h.Seq] = (h, pb_pb2.IPDisable.FromString(body))
        check(order == [2, 1], "quick reply first: %s" % order)
        for seq, ip in ((1, "10.0.0.1"), (2, "10.0.0.2")):
            h, msg = replies.get(seq, (H(), pb_pb2.IPDisable()))
            check(h.Type == 12 and h.Status == 0 and h.Error == "" and msg.IP == ip,
                  "reply %d: %s %s" % (seq, h, msg))

        # Metadata is copied into the reply header; unknown fields come back too.
        h_req = H(Service="svc", Method="Echo", Seq=3, Type=11)
        h_req.MetaData["trace"] = "abc"
        raw = h_req.SerializeToString() + b"\x40\x01"  # unknown field 8, varint 1
        body = pb_pb2.IPDisable(IP="x").SerializeToString()
        peer.send(MAGIC + b"\x00\x00" + struct.pack(">II", 12 + len(raw) + len(body), len(raw)) + raw + body)
        h, body = peer.recv()
        check(h.Seq == 3 and dict(h.MetaData) == {"trace": "abc"}, "metadata kept: %s" % h)
        check(h.SerializeToString().endswith(b"\x40\x01"), "unknown field 8 written again")

        # Error replies.
        cases = [
            (call(4, "Echo", "a", service="other"), "can not find service: other"),
            (call(5, "echo", "a"), "can not find method: echo"),
            (call(6, "Echo", "", body=b"\x0a\x05\x41"), "can not decode request"),
            (call(7, "Fail", "boom"), "failed: boom"),
            (peer.frame(H(Seq=8, Type=10, Error="filter says no")), "filter says no"),
        ]
        for frame, want in cases:
            peer.send(frame)
            h, body = peer.recv()
            check(h.Type == 12 and h.Status == 1 and h.Error == want and body == b"",
                  "error reply %r: %s %r" % (want, h, body))

        # Ignore-reply: nothing comes back for the call; the heartbeat behind it
        # is the next frame.
        peer.send(call(9, "Echo", "quiet", meta={"rivet_ignore_reply": ""}),
                  peer.frame(H(Seq=10, Type=9)))
        h, _ = peer.recv()
        check(h.Seq == 10 and h.Type == 9, "ignore-reply: next frame %s" % h)

        # Many pipelined calls in one write: every reply arrives whole, once.
        peer.send(*[call(100 + i, "Echo", "ip%d" % i) for i in range(200)])
        seen = {}
        for _ in range(200):
            h, body = peer.recv()
            seen[h.Seq] = pb_pb2.IPDisable.FromString(body).IP
        check(seen == {100 + i: "ip%d" % i for i in range(200)}, "200 pipelined calls")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
