#!/usr/bin/env python3
"""A client of the probe class, written from platform/com/PROTOCOL.md alone (standard library only).

It activates the class as a COM client does: through the class's entry in KVCOMDIR, and when no
server runs, by starting the class's LocalServer32 (read from the registry's HKEY_CLASSES_ROOT hive
file) with -Embedding and waiting for its entry. Then it calls the object (texts, VARIANTs, a record,
a counted array, error information), hands it a sink and serves the calls the server makes on that
sink, gives its references back, and stops the server it started. Prints "OK" and exits 0 when
every check held."""

import os
import signal
import socket
import struct
import subprocess
import sys
import time
import uuid

HELLO, WELCOME, REFUSED, ACTIVATE, CALL, REPLY, RELEASE, PING = range(1, 9)
MAGIC = 0x4D4F4356
IID_UNKNOWN = "{00000000-0000-0000-C000-000000000046}"
IID_PROBE = "{5E0B1A01-7C4D-4E21-9A11-306F2B4C1D01}"
IID_GEN = "{5E0B1A12-7C4D-4E21-9A11-306F2B4C1D12}"
IID_FORMS = "{5E0B1A13-7C4D-4E21-9A11-306F2B4C1D13}"
CLSID_PROBE = "{5E0B1A02-7C4D-4E21-9A11-306F2B4C1D02}"
VT_I4, VT_BSTR = 3, 8
RPC_E_DISCONNECTED = 0x80010108 - (1 << 32)
RPC_E_INVALID_METHOD = 0x80010111 - (1 << 32)


def guid(text):
    return uuid.UUID(text.strip("{}")).bytes_le


def bstr(s):
    if s is None:
        return b"\0"
    units = s.encode("utf-16-le")
    return b"\1" + struct.pack("<I", len(units) // 2) + units


def objref(oid, iid):
    """A reference to an object of this process (form 1)."""
    return b"\1" + struct.pack("<Q", oid) + guid(iid)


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


# ---- activation ---------------------------------------------------------------------------------

def local_server32(clsid):
    """The default value of HKEY_CLASSES_ROOT\\CLSID\\{clsid}\\LocalServer32 in the registry's hive
    file (REGEDIT4 text; key names compared without case)."""
    path = os.path.join(os.environ.get("KVREGISTRY", ""), "HKEY_CLASSES_ROOT.reg")
    want = ("[HKEY_CLASSES_ROOT\\CLSID\\%s\\LocalServer32]" % clsid).lower()
    inside = False
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                inside = line.lower() == want
            elif inside and line.startswith('@="') and line.endswith('"'):
                return line[3:-1].replace('\\"', '"').replace("\\\\", "\\")
    return None


def command_words(cmd):
    """Split at blanks; "..." keeps blanks (no shell)."""
    words, cur, quoted, any_ = [], "", False, False
    for c in cmd:
        if c == '"':
            quoted, any_ = not quoted, True
        elif c in " \t" and not quoted:
            if any_ or cur:
                words.append(cur)
            cur, any_ = "", False
        else:
            cur += c
    if any_ or cur:
        words.append(cur)
    return words


def connect_entry(comdir, clsid):
    """A connected socket to the class's running server and its pid, or None. A stale entry (its
    socket refuses and its process is gone) is removed."""
    entry = os.path.join(comdir, clsid + ".entry")
    try:
        with open(entry) as f:
            pid, name = f.read().split()
    except (OSError, ValueError):
        return None
    if "/" in name or not name.startswith("srv-"):
        return None
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(os.path.join(comdir, name))
        return s, int(pid)
    except OSError:
        s.close()
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            os.unlink(entry)
        except PermissionError:
            pass  # alive, another user's
        return None


def activate_server(comdir, clsid):
    """Connects to the running class, or starts its LocalServer32 with -Embedding and waits for its
    entry (10 s at most; a server that ends first fails at once)."""
    found = connect_entry(comdir, clsid)
    if found:
        return found + (None,)
    cmd = local_server32(clsid)
    if not cmd:
        raise RuntimeError("class not registered")
    proc = subprocess.Popen(command_words(cmd) + ["-Embedding"])
    until = time.monotonic() + 10
    while time.monotonic() < until:
        found = connect_entry(comdir, clsid)
        if found:
            return found + (proc,)
        if proc.poll() is not None:
            raise RuntimeError("server ended without registering")
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    raise RuntimeError("server did not register in time")


# ---- calls --------------------------------------------------------------------------------------

class Connection:
    def __init__(self, sock):
        self.s = sock
        self.next_call = 1
        self.exports = {}  # our objects the server holds: id -> handler
        self.got = {}  # references we received: id -> count, given back with RELEASE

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
        length, kind, _flags, _reserved, call = struct.unpack("<IBBHI", self.recv_exact(12))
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
            # RELEASE: the server gives back references to our sink; it lives as long as we do.

    def serve(self, call, body):
        r = Reader(body)
        oid, _iid, slot = r.u64(), r.take(16), r.u16()
        handler = self.exports.get(oid)
        hr, out = handler(self, slot, r) if handler else (RPC_E_DISCONNECTED, b"")
        self.send(REPLY, call, struct.pack("<i", hr) + out + b"\0")

    def keep(self, ref):
        if ref and ref[0] == 1:
            self.got[ref[1]] = self.got.get(ref[1], 0) + 1
        return ref

    def call(self, oid, iid, slot, args):
        r = self.request(CALL, struct.pack("<Q", oid) + guid(iid) + struct.pack("<H", slot) + args)
        return r.i32(), r

    def query(self, oid, iid):
        hr, r = self.call(oid, IID_UNKNOWN, 0, guid(iid))
        assert hr == 0, hex(hr)
        return self.keep(r.objref())[1]

    def release_all(self):
        body = struct.pack("<I", len(self.got)) + b"".join(struct.pack("<QI", o, n) for o, n in self.got.items())
        self.send(RELEASE, 0, body)
        self.got = {}


def activate(conn):
    r = conn.request(ACTIVATE, guid(CLSID_PROBE) + guid(IID_PROBE))
    assert r.i32() == 0
    ref = conn.keep(r.objref())
    assert ref[0] == 1
    return ref[1]


def main():
    comdir = os.environ.get("KVCOMDIR", "/tmp/kvcom")
    sock, pid, proc = activate_server(comdir, CLSID_PROBE)
    if proc:
        print("started", proc.pid)
    conn = Connection(sock)
    try:
        run(conn, pid)
    finally:
        sock.close()
        code = 0
        if proc:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(30)
    assert code == 0, "the server ended with %d" % code
    print("OK")
    return 0


def run(conn, pid):
    conn.send(HELLO, 1, struct.pack("<IHI", MAGIC, 1, os.getpid()))
    kind, _call, body = conn.recv()
    assert kind == WELCOME, kind
    r = Reader(body)
    assert r.u16() == 1 and r.u32() == pid

    probe = activate(conn)
    hr, r = conn.call(probe, IID_PROBE, 6, b"")  # Caller
    assert hr == 0 and r.i32() == os.getuid()

    # Echo: a text and a VARIANT of each form come back.
    for text, variant in [(None, struct.pack("<H", 0)), ("", struct.pack("<Hi", VT_I4, -5)),
                          ("h\u00e9llo", struct.pack("<H", VT_BSTR) + bstr("in a variant")),
                          ("arr", struct.pack("<HBHIiI", 0x2000 | VT_I4, 1, VT_I4, 1, -1, 2) + struct.pack("<ii", 7, 8))]:
        hr, r = conn.call(probe, IID_PROBE, 4, bstr(text) + variant)
        assert hr == 0, hex(hr)
        assert r.bstr() == text
        assert r.take(len(variant)) == variant

    # A record and a counted array, through the object's generated interfaces.
    gen = conn.query(probe, IID_GEN)
    assert gen == probe  # one object, one id
    hr, r = conn.call(gen, IID_GEN, 11, b"")  # Forms
    assert hr == 0, hex(hr)
    forms = conn.keep(r.objref())[1]
    hr, r = conn.call(forms, IID_FORMS, 3, struct.pack("<ii", 5, -6))  # Swap
    assert hr == 0 and (r.i32(), r.i32()) == (-6, 5)
    ids = [4, 5, -1]
    hr, r = conn.call(forms, IID_FORMS, 8, struct.pack("<IBI", len(ids), 1, len(ids)) + struct.pack("<3i", *ids))
    assert hr == 0 and r.i32() == 8  # SetIds: the sum

    # A sink: the server calls its CallBack, which calls the server back.
    calls = []

    def sink(c, slot, r):
        if slot == 7:
            ref = c.keep(r.objref())
            depth = r.i32()
            calls.append(depth)
            if depth > 0 and ref:
                hr, _ = c.call(ref[1], IID_PROBE, 7, objref(1, IID_PROBE) + struct.pack("<i", depth - 1))
                return hr, b""
            return 0, b""
        if slot == 3:
            return 0, struct.pack("<i", 42)
        return RPC_E_INVALID_METHOD, b""

    conn.exports[1] = sink
    hr, _ = conn.call(probe, IID_PROBE, 7, objref(1, IID_PROBE) + struct.pack("<i", 3))
    assert hr == 0, hex(hr)
    assert calls == [2, 0], calls

    # A failure carries error information.
    r = conn.call(probe, IID_PROBE, 8, struct.pack("<i", 0x80070057 - (1 << 32)))[1]
    assert r.u8() == 1
    r.take(16)
    r.bstr()
    assert r.bstr() == "the probe failed as asked"

    # References given back, one-way: a new object then is the only one alive.
    conn.release_all()
    probe = activate(conn)
    until = time.monotonic() + 5
    while True:
        hr, r = conn.call(probe, IID_PROBE, 3, b"")  # Live
        assert hr == 0
        if r.i32() == 1:
            break
        assert time.monotonic() < until, "references not released"
        time.sleep(0.01)
    conn.release_all()
    r = conn.request(PING, b"")
    assert r.i32() == 0


if __name__ == "__main__":
    sys.exit(main())
