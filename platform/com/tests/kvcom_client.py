#!/usr/bin/env python3
"""A client of a running probe server, written from platform/com/PROTOCOL.md alone (standard library
only). It activates the probe class through its entry in KVCOMDIR, calls it, hands it a sink and
serves the calls the server makes on that sink. Prints "OK" and exits 0 when every check held."""

import os
import socket
import struct
import sys
import uuid

HELLO, WELCOME, REFUSED, ACTIVATE, CALL, REPLY, RELEASE, PING = range(1, 9)
MAGIC = 0x4D4F4356
IID_PROBE = "{5E0B1A01-7C4D-4E21-9A11-306F2B4C1D01}"
CLSID_PROBE = "{5E0B1A02-7C4D-4E21-9A11-306F2B4C1D02}"
VT_I4, VT_BSTR = 3, 8


def guid(text):
    return uuid.UUID(text.strip("{}")).bytes_le


def bstr(s):
    if s is None:
        return b"\0"
    units = s.encode("utf-16-le")
    return b"\1" + struct.pack("<I", len(units) // 2) + units


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("frame too short")
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def bstr(self):
        if self.u8() == 0:
            return None
        n = self.u32()
        return self.take(2 * n).decode("utf-16-le")

    def objref(self):
        form = self.u8()
        if form == 0:
            return None
        if form not in (1, 2):
            raise ValueError("object form %d" % form)
        oid = self.u64()
        self.take(16)
        return (form, oid)


class Connection:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.next_call = 1
        self.exports = {}  # our objects the server holds: id -> handler
        self.got = []  # references we received, given back at the end

    def send(self, kind, call, body):
        self.s.sendall(struct.pack("<IBBHI", 8 + len(body), kind, 0, 0, call) + body)

    def recv_exact(self, n):
        b = b""
        while len(b) < n:
            chunk = self.s.recv(n - len(b))
            if not chunk:
                raise EOFError("connection closed")
            b += chunk
        return b

    def recv(self):
        length, kind, flags, reserved, call = struct.unpack("<IBBHI", self.recv_exact(12))
        return kind, call, self.recv_exact(length - 8)

    def request(self, kind, body):
        """Sends a request and waits for its reply, serving the server's calls meanwhile."""
        call = self.next_call
        self.next_call += 1
        self.send(kind, call, body)
        while True:
            k, c, b = self.recv()
            if k == REPLY and c == call:
                return Reader(b)
            if k == CALL:
                self.serve(c, b)
            elif k == PING:
                self.send(REPLY, c, struct.pack("<iB", 0, 0))

    def serve(self, call, body):
        r = Reader(body)
        oid, _iid, slot = r.u64(), r.take(16), r.u16()
        handler = self.exports.get(oid)
        hr, out = handler(self, slot, r) if handler else (0x80010108 - (1 << 32), b"")
        self.send(REPLY, call, struct.pack("<i", hr) + out + b"\0")

    def call(self, oid, slot, args):
        r = self.request(CALL, struct.pack("<Q", oid) + guid(IID_PROBE) + struct.pack("<H", slot) + args)
        return r.i32(), r


def main():
    comdir = os.environ.get("KVCOMDIR", "/tmp/kvcom")
    with open(os.path.join(comdir, CLSID_PROBE + ".entry")) as f:
        pid, name = f.read().split()
    conn = Connection(os.path.join(comdir, name))
    conn.send(HELLO, 1, struct.pack("<IHI", MAGIC, 1, os.getpid()))
    kind, _call, body = conn.recv()
    assert kind == WELCOME, kind
    r = Reader(body)
    assert r.u16() == 1 and r.u32() == int(pid)

    r = conn.request(ACTIVATE, guid(CLSID_PROBE) + guid(IID_PROBE))
    assert r.i32() == 0
    form, probe = r.objref()
    assert form == 1
    conn.got.append(probe)

    hr, r = conn.call(probe, 6, b"")  # Caller
    assert hr == 0 and r.i32() == os.getuid()

    # Echo: a text and a VARIANT of each form come back.
    for text, variant in [(None, struct.pack("<H", 0)), ("", struct.pack("<Hi", VT_I4, -5)),
                          ("h\u00e9llo", struct.pack("<H", VT_BSTR) + bstr("in a variant")),
                          ("arr", struct.pack("<HBHIiI", 0x2000 | VT_I4, 1, VT_I4, 1, -1, 2) + struct.pack("<ii", 7, 8))]:
        hr, r = conn.call(probe, 4, bstr(text) + variant)
        assert hr == 0, hex(hr)
        assert r.bstr() == text
        assert r.take(len(variant)) == variant

    # A sink: the server calls its CallBack, which calls the server back.
    calls = []

    def sink(c, slot, r):
        if slot == 7:
            ref = r.objref()
            depth = r.i32()
            calls.append(depth)
            if ref and ref[0] == 1:
                c.got.append(ref[1])
            if depth > 0 and ref:
                hr, _ = c.call(ref[1], 7, b"\1" + struct.pack("<Q", 1) + guid(IID_PROBE) + struct.pack("<i", depth - 1))
                return hr, b""
            return 0, b""
        if slot == 3:
            return 0, struct.pack("<i", 42)
        return 0x80010111 - (1 << 32), b""

    conn.exports[1] = sink
    hr, _ = conn.call(probe, 7, b"\1" + struct.pack("<Q", 1) + guid(IID_PROBE) + struct.pack("<i", 3))
    assert hr == 0, hex(hr)
    assert calls == [2, 0], calls

    # A failure carries error information.
    r = conn.call(probe, 8, struct.pack("<i", 0x80070057 - (1 << 32)))[1]
    assert r.u8() == 1
    r.take(16)
    r.bstr()
    assert r.bstr() == "the probe failed as asked"

    # References given back, one-way.
    body = struct.pack("<I", len(conn.got)) + b"".join(struct.pack("<QI", o, 1) for o in conn.got)
    conn.send(RELEASE, 0, body)
    r = conn.request(PING, b"")
    assert r.i32() == 0
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
