#!/usr/bin/env python3
"""A Python client of Alerthub that watches the present filter's window of ten alarms (standard
library only; the framing is platform/com/tests/kvcom_client.py's, the slots alerthub_client.py's)
and keeps a reference to every alarm object it is given, as long as it runs. It prints "READY"
once observing, answers "windows" on standard input with the number of windows received so far
("OK n") and ends on "quit" or at the end of its input, closing its socket without giving its
references back.

Usage: alerthub_watch.py DIR-OF-kvcom_client.py"""

import os
import select
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alerthub_client as ac  # noqa: E402
import kvcom_client as kc  # noqa: E402

IID_SERVER = "{5ACC52E4-CFE3-11D2-A597-00C04F7D7A54}"


def main():
    conn, _pid = ac.greet(os.environ.get("KVCOMDIR", "/tmp/kvcom"))
    sock = conn.s
    server = ac.server_object(conn)
    hr, r = conn.call(server, IID_SERVER, 4, b"")  # GetPresentFilter
    assert hr == 0, hex(hr)
    filt = conn.keep(r.objref())[1]
    windows = [0]

    def sink(c, slot, r):
        if slot == 0:  # QueryInterface: the sink is whatever it is asked for
            return 0, b"\1" + struct.pack("<Q", 1) + r.take(16)
        if slot != 3:
            return kc.RPC_E_INVALID_METHOD, b""
        r.u32(), r.u32()
        ac.pointer_array(r)  # the counts
        for _vt, triple in ac.pointer_array(r) or []:
            c.keep(triple[1][1])  # the alarm object
        windows[0] += 1
        return 0, b""

    conn.exports[1] = sink
    ac.advise_window(conn, filt, 20, [20, 9])
    print("READY", flush=True)
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sock in ready:
            k, c, b = conn.recv()
            if k == kc.CALL:
                conn.serve(c, b)
            elif k == kc.PING:
                conn.send(kc.REPLY, c, struct.pack("<iB", 0, 0))
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line or line.strip() == "quit":
                break
            print("OK %d" % windows[0] if line.strip() == "windows" else "ERR", flush=True)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
