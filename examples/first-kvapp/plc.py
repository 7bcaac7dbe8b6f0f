#!/usr/bin/python3
"""plc.py: a Modbus TCP PLC for the first Kvapp (docs/first-kvapp.md), when no real one is at hand.

    /usr/bin/python3 plc.py HOST:PORT        (PORT 0: a free port)

A pymodbus server (Debian's python3-pymodbus) with the holding registers the plant task reads,
numbered from 1 as mbpoll and the driver's tables count them:

    1, 2   sample number, low and high word (the PLC's answer to the sample request)
    3      tank level in hundredths of a per cent (0..10000)
    4      temperature in hundredths of a degree Celsius
    5      pump: 1 running, 0 stopped
    6, 7   sample request, low and high word (written by the plant task)

When the request names a new sample, the PLC puts its process values into registers 3 to 5, copies
the request into registers 1 and 2 and moves its process one step on; the same request again
changes nothing. The process: the pump fills the tank by 2.5 % a sample and it drains by 1.5 %
while the pump stands; the pump starts at or below 30 % and stops at or above 70 %. The
temperature is 60 C with a little noise (the same series on every run). Registers 1 to 5 change
only with a sample: a level written into register 3 (with mbpoll) is the level of the next sample,
and the process goes on from there; other writes into them change nothing.

It prints "listening on HOST:PORT" once it serves, one line per sample it gives and per register
written from outside, and "stopped at sample N" when SIGTERM or SIGINT ends it.
"""
import asyncio
import logging
import random
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

SAMPLE, LEVEL, TEMP, PUMP, REQUEST = 0, 2, 3, 4, 5  # addresses from 0 (register number - 1)
NREGS = 7


class Process(ModbusSequentialDataBlock):
    """The holding registers, and the process that moves when a new sample is requested."""

    def __init__(self):
        super().__init__(0, [0] * NREGS)
        self.noise = random.Random(1)
        self.level, self.pump = 5000, 0

    def sample(self, n):
        """Registers 1 to 5 show sample n, the process goes one step on."""
        temp = 6000 + round(self.noise.gauss(0, 40))
        super().setValues(SAMPLE, [n & 0xFFFF, n >> 16, self.level, temp, self.pump])
        print(f"sample {n}: level {self.level / 100:.2f} temperature {temp / 100:.2f} pump {self.pump}",
              flush=True)
        self.level = max(0, min(10000, self.level + (250 if self.pump else -150)))
        if self.level <= 3000:
            self.pump = 1
        elif self.level >= 7000:
            self.pump = 0

    def setValues(self, address, values):
        """A write from outside: the request moves the process; registers 1 to 5 change only with a
        sample, and a level written into register 3 is the level of the next one."""
        shown = self.getValues(SAMPLE, REQUEST)
        super().setValues(address, values)
        if address <= LEVEL < address + len(values):
            self.level = min(10000, self.getValues(LEVEL, 1)[0])
        super().setValues(SAMPLE, shown)
        if address < REQUEST + 2 and address + len(values) > REQUEST:
            lo, hi = self.getValues(REQUEST, 2)
            n = lo | hi << 16
            if n != (shown[0] | shown[1] << 16):
                self.sample(n)
        else:
            print(f"register {address + 1} written: {' '.join(str(v) for v in values)}", flush=True)


async def serve(host, port):
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL + 1)
    regs = Process()
    empty = ModbusSequentialDataBlock(0, [0] * NREGS)
    store = ModbusSlaveContext(di=empty, co=empty, ir=empty, hr=regs, zero_mode=True)
    # Started again on its port while the driver's connection to the one before lingers, it takes
    # the port all the same (else pymodbus waits without a word).
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True), address=(host, port),
                             allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    bound = server.server.sockets[0].getsockname()
    print(f"listening on {bound[0]}:{bound[1]}", flush=True)
    done = asyncio.get_running_loop().create_future()
    for s in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(s, lambda: done.done() or done.set_result(True))
    await done
    await server.shutdown()
    task.cancel()
    lo, hi = regs.getValues(SAMPLE, 2)
    print(f"stopped at sample {lo | hi << 16}", flush=True)


def main():
    host, _, port = (sys.argv[1] if len(sys.argv) == 2 else "").rpartition(":")
    if not host or not port.isdigit() or int(port) > 65535:
        sys.exit("usage: plc.py HOST:PORT (PORT 0: a free port)")
    asyncio.run(serve(host, int(port)))


if __name__ == "__main__":
    main()
