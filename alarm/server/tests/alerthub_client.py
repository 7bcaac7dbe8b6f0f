#!/usr/bin/env python3
"""A Python client of Alerthub, written from platform/com/PROTOCOL.md and the slot tables of the alarm
server's interfaces (standard library only; the framing is platform/com/tests/kvcom_client.py's).

It makes the alarm server object (retrying while Alerthub has no group list yet; with "refused-first"
the first attempt must be refused with E_NOINTERFACE, and "REFUSED" is printed before it retries),
browses the root group (Count, Item, Next, Skip, Reset, Clone), takes the present filter, advises and observes a window sink whose calls it serves, waits for
a window with the alarms, acknowledges the first through its alarm object and waits for a later
window that counts it acknowledged. Prints "OK" and exits 0 when every check held.

Usage: alerthub_client.py DIR-OF-kvcom_client.py [refused-first]"""

import os
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
import kvcom_client as kc  # noqa: E402

CLSID_SERVER = "{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}"
IID_SERVER = "{5ACC52E4-CFE3-11D2-A597-00C04F7D7A54}"
IID_COMMON = "{5ACC52EE-CFE3-11D2-A597-00C04F7D7A54}"
IID_GROUP = "{5ACC52E1-CFE3-11D2-A597-00C04F7D7A54}"
IID_ENUMGROUP = "{5ACC52E6-CFE3-11D2-A597-00C04F7D7A54}"
IID_FILTER = "{5ACC52E2-CFE3-11D2-A597-00C04F7D7A54}"
IID_WINDOW = "{5ACC52E8-CFE3-11D2-A597-00C04F7D7A54}"
IID_WINCP = "{5ACC52EA-CFE3-11D2-A597-00C04F7D7A54}"
IID_ALARM = "{5ACC52E0-CFE3-11D2-A597-00C04F7D7A54}"
IID_KV722 = "{B1428B99-3627-40DB-AFCF-67889D116F21}"
IID_CPC = "{B196B284-BAB4-101A-B69C-00AA00341D07}"
IID_CP = "{B196B286-BAB4-101A-B69C-00AA00341D07}"
S_OK, S_FALSE = 0, 1
E_INVALIDARG = 0x80070057 - (1 << 32)
E_NOINTERFACE = 0x80004002 - (1 << 32)
VT_EMPTY, VT_I4, VT_R8, VT_BSTR, VT_UNKNOWN, VT_VARIANT, VT_ARRAY = 0, 3, 5, 8, 13, 12, 0x2000


def variant(r):
    vt = r.u16()
    return vt, value(r, vt)


def value(r, vt):
    if vt & VT_ARRAY:
        return array(r)
    if vt in (VT_EMPTY, 1):
        return None
    if vt in (2, 11):
        return r.u16()
    if vt in (VT_I4, 19, 10):
        return r.i32()
    if vt == VT_R8:
        return r.take(8)
    if vt == VT_BSTR:
        return r.bstr()
    if vt in (VT_UNKNOWN, 9):
        return r.objref()
    raise ValueError("vt %d" % vt)


def array(r):
    if r.u8() == 0:
        return None
    elem, dims, _lower, count = r.u16(), r.u32(), r.i32(), r.u32()
    assert dims == 1
    return [variant(r) if elem == VT_VARIANT else (elem, value(r, elem)) for _ in range(count)]


def pointer_array(r):
    return array(r) if r.u8() == 1 else None


def greet(comdir):
    """A greeted connection to the alarm server that the class entry in comdir names: (conn, pid)."""
    found = kc.connect_entry(comdir, CLSID_SERVER)
    assert found, "no running alarm server"
    sock, pid = found
    conn = kc.Connection(sock)
    conn.send(kc.HELLO, 1, struct.pack("<IHI", kc.MAGIC, 1, os.getpid()))
    kind, _call, _body = conn.recv()
    assert kind == kc.WELCOME, kind
    return conn, pid


def server_object(conn):
    """The alarm server object, asked for again while Alerthub has no group list yet (30 s)."""
    until = time.monotonic() + 30
    while True:
        r = conn.request(kc.ACTIVATE, kc.guid(CLSID_SERVER) + kc.guid(IID_SERVER))
        hr = r.i32()
        if hr == 0:
            return conn.keep(r.objref())[1]
        assert time.monotonic() < until, "no alarm server object: %x" % (hr & 0xFFFFFFFF)
        time.sleep(0.05)


def advise_window(conn, filt, items, ids):
    """Export 1 advised as the filter's window sink, the window set to ten lines and the properties
    ids observed with items as the observation's second word: (connection point, cookie)."""
    cpc = conn.query(filt, IID_CPC)
    hr, r = conn.call(cpc, IID_CPC, 4, kc.guid(IID_KV722))  # FindConnectionPoint
    assert hr == 0, hex(hr)
    point = conn.keep(r.objref())[1]
    hr, r = conn.call(point, IID_CP, 5, kc.objref(1, IID_KV722))  # Advise
    assert hr == 0, hex(hr)
    cookie = r.u32()
    window = conn.query(filt, IID_WINDOW)
    hr, _ = conn.call(window, IID_WINDOW, 5, struct.pack("<I", 10))  # PutItemsNumber
    assert hr == 0
    wincp = conn.query(filt, IID_WINCP)
    hr, r = conn.call(wincp, IID_WINCP, 4, struct.pack("<IIIBI", cookie, items, len(ids), 1, len(ids)) +
                      struct.pack("<%di" % len(ids), *ids))  # SetObservedProperties
    assert hr == 0 and r.i32() == 1, hex(hr)
    return point, cookie


def main():
    comdir = os.environ.get("KVCOMDIR", "/tmp/kvcom")
    conn, pid = greet(comdir)
    sock = conn.s

    # The alarm server object, once Alerthub has the group list.
    if len(sys.argv) > 2 and sys.argv[2] == "refused-first":
        r = conn.request(kc.ACTIVATE, kc.guid(CLSID_SERVER) + kc.guid(IID_SERVER))
        hr = r.i32()
        assert hr == E_NOINTERFACE, "not refused: %x" % (hr & 0xFFFFFFFF)
        print("REFUSED", flush=True)
    server = server_object(conn)

    hr, _ = conn.call(server, IID_SERVER, 8, struct.pack("<I", 0))  # GetStatusEx(0)
    assert hr == E_INVALIDARG, hex(hr)
    common = conn.query(server, IID_COMMON)
    hr, r = conn.call(common, IID_COMMON, 4, b"")  # GetLocaleID
    assert hr == 0 and r.u32() == 1033

    # The root group and its children.
    hr, r = conn.call(server, IID_SERVER, 3, b"")  # GetAlarmRoot
    assert hr == 0, hex(hr)
    root = conn.keep(r.objref())[1]
    enum = conn.query(root, IID_ENUMGROUP)
    hr, r = conn.call(enum, IID_ENUMGROUP, 10, b"")  # Count
    assert hr == 0 and r.i32() == 2
    titles = []
    for n in (1, 2):
        hr, r = conn.call(enum, IID_ENUMGROUP, 11, struct.pack("<i", n))  # Item
        assert hr == 0, hex(hr)
        child = conn.keep(r.objref())[1]
        hr, r = conn.call(child, IID_GROUP, 6, b"")  # GroupTitle
        assert hr == 0
        titles.append(r.bstr())
    assert titles == ["PLANT", "INFO"], titles
    for n in (0, 3):
        hr, _ = conn.call(enum, IID_ENUMGROUP, 11, struct.pack("<i", n))
        assert hr == E_INVALIDARG, hex(hr)

    def title(ref):
        hr, r = conn.call(ref[1], IID_GROUP, 6, b"")  # GroupTitle
        assert hr == 0, hex(hr)
        return r.bstr()

    def next_groups(e, n):
        """Next(n) on an enumerator: its result, the groups given (None for an empty place), the fetched count."""
        hr, r = conn.call(e, IID_ENUMGROUP, 3, struct.pack("<I", n))  # Next
        if hr < 0:
            return hr, [], 0
        assert r.u8() == 1
        refs = [conn.keep(r.objref()) for _ in range(r.u32())]
        return hr, refs, r.u32()

    def skip(e, n):
        return conn.call(e, IID_ENUMGROUP, 4, struct.pack("<I", n))[0]  # Skip

    def reset(e):
        return conn.call(e, IID_ENUMGROUP, 5, b"")[0]  # Reset

    # Next(3) on two groups: S_FALSE, both groups, the third place empty.
    hr, refs, fetched = next_groups(enum, 3)
    assert hr == S_FALSE and fetched == 2 and len(refs) == 3 and refs[2] is None, (hr, refs, fetched)
    assert [title(x) for x in refs[:2]] == ["PLANT", "INFO"]
    assert skip(enum, 1) == S_FALSE  # at the end already
    assert reset(enum) == S_OK
    assert skip(enum, 1) == S_OK
    assert skip(enum, 5) == S_FALSE
    assert reset(enum) == S_OK and skip(enum, 1) == S_OK
    # A clone starts at the beginning; the enumerator it came from stays where it was.
    hr, r = conn.call(enum, IID_ENUMGROUP, 6, b"")  # Clone
    assert hr == 0, hex(hr)
    clone = conn.keep(r.objref())[1]
    hr, refs, fetched = next_groups(clone, 1)
    assert hr == S_OK and fetched == 1 and title(refs[0]) == "PLANT", (hr, fetched)
    hr, refs, fetched = next_groups(enum, 1)
    assert hr == S_OK and fetched == 1 and title(refs[0]) == "INFO", (hr, fetched)

    # The present filter, a window sink advised and observed.
    hr, r = conn.call(server, IID_SERVER, 4, b"")  # GetPresentFilter
    assert hr == 0
    filt = conn.keep(r.objref())[1]
    windows = []

    def sink(c, slot, r):
        if slot == 0:  # QueryInterface: the sink is itself whatever it is asked for
            return 0, b"\1" + struct.pack("<Q", 1) + r.take(16)
        if slot != 3:
            return kc.RPC_E_INVALID_METHOD, b""
        ref, total = r.u32(), r.u32()
        info = pointer_array(r)
        items = pointer_array(r) or []
        rows = []
        for _vt, triple in items:
            pos, alarm, values = triple[0][1], c.keep(triple[1][1]), triple[2][1]
            rows.append((pos, alarm, {pair[1][0][1]: pair[1][1][1] for pair in values}))
        windows.append((ref, total, [v for _vt, v in info] if info else None, rows))
        return 0, b""

    conn.exports[1] = sink
    point, cookie = advise_window(conn, filt, 30, [20, 1])

    def wait_for(test):
        until = time.monotonic() + 20
        while time.monotonic() < until:
            conn.request(kc.PING, b"")  # the sink's calls are served while the answer is awaited
            if windows and test(windows[-1]):
                return windows[-1]
            time.sleep(0.02)
        raise AssertionError("no such window; last %r" % (windows[-1][:3] if windows else None,))

    w = wait_for(lambda w: w[1] == 10 and len(w[3]) == 10)
    assert w[2][0] == 1000 and w[2][4] == 10, w[2]  # the info: 1000, then the counts by state
    pos, alarm, values = w[3][0]
    assert pos == 0 and values[1] == 3, values
    hr, _ = conn.call(alarm[1], IID_ALARM, 10, kc.bstr("PY"))  # AcknowledgeEx
    assert hr == 0, hex(hr)
    w = wait_for(lambda w: w[2] and w[2][3] == 1)
    assert any(v[1] == 2 for _p, _a, v in w[3]), w[3]

    hr, _ = conn.call(point, IID_CP, 6, struct.pack("<I", cookie))  # Unadvise
    assert hr == 0, hex(hr)
    conn.release_all()
    conn.request(kc.PING, b"")
    sock.close()
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
