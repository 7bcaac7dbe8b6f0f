#!/usr/bin/python3
"""A pymodbus Modbus TCP client for the netlib tests: one request, its answer on stdout.

  pymb_client.py PORT UNIT coils ADDR v1 v2 ...      write multiple coils (15)
  pymb_client.py PORT UNIT coil ADDR v               write single coil (5)
  pymb_client.py PORT UNIT regs ADDR v1 v2 ...       write multiple registers (16)
  pymb_client.py PORT UNIT reg ADDR v                write single register (6)
Prints "ok", "exception N" or "error TEXT".
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def main():
    port, unit, kind, addr = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    vals = [int(v) for v in sys.argv[5:]]
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    if not client.connect():
        print("error connect", flush=True)
        return 1
    try:
        if kind == "coils":
            rr = client.write_coils(addr, [bool(v) for v in vals], slave=unit)
        elif kind == "coil":
            rr = client.write_coil(addr, bool(vals[0]), slave=unit)
        elif kind == "regs":
            rr = client.write_registers(addr, vals, slave=unit)
        elif kind == "reg":
            rr = client.write_register(addr, vals[0], slave=unit)
        else:
            print("error kind", flush=True)
            return 1
    except Exception as exc:  # pylint: disable=broad-except
        print("error", exc, flush=True)
        return 1
    finally:
        client.close()
    if isinstance(rr, ExceptionResponse):
        print("exception", rr.exception_code, flush=True)
    elif rr is None or rr.isError():
        print("error", rr, flush=True)
    else:
        print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
