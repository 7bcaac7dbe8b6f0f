#!/usr/bin/python3
"""tanks.py: a Modbus TCP PLC with two tanks and a flow meter, for the guide's own-plant step
(docs/first-kvapp.md, step 10), when no PLC of your own is at hand.

    /usr/bin/python3 tanks.py HOST:PORT        (PORT 0: a free port)

A pymodbus server (Debian's python3-pymodbus) whose holding registers, numbered from 1 as mbpoll
and the driver's tables count them, hold:

    1      tank 1's level in hundredths of a per cent
    2      tank 2's level in hundredths of a per cent
    3      tank 1's temperature in tenths of a degree Celsius (signed)
    4, 5   the flow in m3/h, an IEEE 754 float, high word first
    6, 7   the total flow in m3, high word first
    8      bits: 0 tank 1's pump runs, 1 tank 2's pump runs, 2 the valve between them is open
    9      the flow setpoint in tenths of m3/h

The values stand still until something writes them (mbpoll, or the driver for the decoding task).
It prints "listening on HOST:PORT" once it serves, one line per register written from outside,
and "stopped" when SIGTERM or SIGINT ends it.
"""
import asyncio
import logging
import signal
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

FLOW = struct.unpack(">HH", struct.pack(">f", 12.5))
TOTAL = 123456
REGISTERS = [5025, 7350, 625, FLOW[0], FLOW[1], TOTAL >> 16, TOTAL & 0xFFFF, 0b011, 100]


class Registers(ModbusSequentialDataBlock):
    """The holding registers; every write from outside is said."""

    def setValues(self, address, values):
        super().setValues(address, values)
        print(f"register {address + 1} written: {' '.join(str(v) for v in values)}", flush=True)


async def serve(host, port):
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL + 1)
    regs = Registers(0, list(REGISTERS))
    empty = ModbusSequentialDataBlock(0, [0] * len(REGISTERS))
    store = ModbusSlaveContext(di=empty, co=empty, ir=empty, hr=regs, zero_mode=True)
    # A PLC started again on its port while a driver's connection to the one before lingers takes
    # the port all the same; a port it cannot take ends it with the reason, not a silent wait.
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True), address=(host, port),
                             allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await asyncio.wait([task, server.serving], return_when=asyncio.FIRST_COMPLETED)
    if task.done():
        sys.exit(f"tanks.py: cannot serve on {host}:{port}: {task.exception()}")
    bound = server.server.sockets[0].getsockname()
    print(f"listening on {bound[0]}:{bound[1]}", flush=True)
    done = asyncio.get_running_loop().create_future()
    for s in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(s, lambda: done.done() or done.set_result(True))
    await done
    await server.shutdown()
    task.cancel()
    print("stopped", flush=True)


def main():
    host, _, port = (sys.argv[1] if len(sys.argv) == 2 else "").rpartition(":")
    if not host or not port.isdigit() or int(port) > 65535:
        sys.exit("usage: tanks.py HOST:PORT (PORT 0: a free port)")
    asyncio.run(serve(host, int(port)))


if __name__ == "__main__":
    main()
