#!/usr/bin/env python3
"""A Python client of Alerthub that changes its observation as fast as the wire takes it (standard
library only; the framing is platform/com/tests/kvcom_client.py's, the slots alerthub_client.py's).

Each round it connects, makes the alarm server object, takes the present filter, advises two window
sinks on it (one on each of its connection points), sends 16 SetObservedProperties for them at once
without waiting for an answer, waits for all 16 answers and for a window in each sink while it
serves Alerthub's calls into its sinks, unadvises both, and leaves: every other round it gives its
references back first, the others it just closes its socket. Prints "OK" and exits 0 when every
round held.

Usage: alerthub_rounds.py DIR-OF-kvcom_client.py [ROUNDS]"""

import os
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alerthub_client as ac  # noqa: E402
import kvcom_client as kc  # noqa: E402

IID_SERVER = "{5ACC52E4-CFE3-11D2-A597-00C04F7D7A54}"
IID_WINDOW = "{5ACC52E8-CFE3-11D2-A597-00C04F7D7A54}"
IID_WINCP = "{5ACC52EA-CFE3-11D2-A597-00C04F7D7A54}"
IID_PLAIN = "{7BB124F6-F733-11D2-BAEE-00609704670A}"
IID_KV722 = "{B1428B99-3627-40DB-AFCF-67889D116F21}"
IID_CPC = "{B196B284-BAB4-101A-B69C-00AA00341D07}"
IID_CP = "{B196B286-BAB4-101A-B69C-00AA00341D07}"
CALLS = 16


def make_sink(oid, windows):
    def sink(_c, slot, r):
        if slot == 0:  # QueryInterface: the sink is whatever it is asked for
            return 0, b"\1" + struct.pack("<Q", oid) + r.take(16)
        if slot == 3:  # OnWindowChanged, of either sink interface
            windows[oid] = windows.get(oid, 0) + 1
            return 0, b""
        return kc.RPC_E_INVALID_METHOD, b""
    return sink


def pipelined(conn, bodies):
    """Sends every call at once, then waits for all their answers (serving Alerthub's calls into
    the sinks meanwhile); the results in the order sent."""
    calls = []
    for body in bodies:
        call = conn.next_call
        conn.next_call += 1
        conn.send(kc.CALL, call, body)
        calls.append(call)
    got = {}
    until = time.monotonic() + 60
    while len(got) < len(calls):
        assert time.monotonic() < until, "answers missing: %d of %d" % (len(got), len(calls))
        k, c, b = conn.recv()
        if k == kc.REPLY and c in calls:
            got[c] = kc.Reader(b)
        elif k == kc.CALL:
            conn.serve(c, b)
        elif k == kc.PING:
            conn.send(kc.REPLY, c, struct.pack("<iB", 0, 0))
    return [got[c] for c in calls]


def one_round(comdir, n):
    conn, _pid = ac.greet(comdir)
    sock = conn.s
    server = ac.server_object(conn)
    hr, r = conn.call(server, IID_SERVER, 4, b"")  # GetPresentFilter
    assert hr == 0, hex(hr)
    filt = conn.keep(r.objref())[1]
    windows = {}
    cpc = conn.query(filt, IID_CPC)
    points, cookies = [], []
    for oid, iid in ((1, IID_PLAIN), (2, IID_KV722)):
        conn.exports[oid] = make_sink(oid, windows)
        hr, r = conn.call(cpc, IID_CPC, 4, kc.guid(iid))  # FindConnectionPoint
        assert hr == 0, hex(hr)
        point = conn.keep(r.objref())[1]
        hr, r = conn.call(point, IID_CP, 5, kc.objref(oid, iid))  # Advise
        assert hr == 0, hex(hr)
        points.append(point)
        cookies.append(r.u32())
    window = conn.query(filt, IID_WINDOW)
    hr, _ = conn.call(window, IID_WINDOW, 5, struct.pack("<I", 10))  # PutItemsNumber
    assert hr == 0, hex(hr)
    wincp = conn.query(filt, IID_WINCP)
    bodies = []
    for k in range(CALLS):
        ids = [20, 16 + k % 3]
        args = struct.pack("<IIIBI", cookies[k % 2], 5 + k % 4, len(ids), 1, len(ids)) + struct.pack("<2i", *ids)
        bodies.append(struct.pack("<Q", wincp) + kc.guid(IID_WINCP) + struct.pack("<H", 4) + args)
    for r in pipelined(conn, bodies):  # SetObservedProperties
        hr = r.i32()
        assert hr == 0 and r.i32() == 1, hex(hr)
    # Both sinks are being updated when they are unadvised.
    until = time.monotonic() + 30
    while len(windows) < 2:
        assert time.monotonic() < until, "no windows: %r" % windows
        conn.request(kc.PING, b"")  # the sinks' calls are served while the answer is awaited
    for point, cookie in zip(points, cookies):
        hr, _ = conn.call(point, IID_CP, 6, struct.pack("<I", cookie))  # Unadvise
        assert hr == 0, hex(hr)
    if n % 2 == 0:
        conn.release_all()
        conn.request(kc.PING, b"")
    sock.close()


def main():
    comdir = os.environ.get("KVCOMDIR", "/tmp/kvcom")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    for n in range(rounds):
        one_round(comdir, n)
    print("OK", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
