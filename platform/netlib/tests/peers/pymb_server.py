#!/usr/bin/python3
"""A pymodbus Modbus TCP server for the netlib tests.

Binds 127.0.0.1 on a port the system chooses and prints "port N". Lines on stdin:
  get co|di|ir|hr ADDR COUNT     prints "values v1 v2 ..."
  set co|di|ir|hr ADDR v1 v2 ... prints "ok"
  quit
Every table holds 100 elements from address 0; anything beyond gives exception 2.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

FX = {"co": 1, "di": 2, "hr": 3, "ir": 4}


def command(store, line):
    w = line.split()
    if not w:
        return None
    if w[0] == "quit":
        return "quit"
    try:
        if w[0] == "get":
            vals = store.getValues(FX[w[1]], int(w[2]), int(w[3]))
            return "values " + " ".join(str(int(v)) for v in vals)
        if w[0] == "set":
            store.setValues(FX[w[1]], int(w[2]), [int(v) for v in w[3:]])
            return "ok"
    except (KeyError, IndexError, ValueError) as exc:
        return "error " + str(exc)
    return "error unknown command"


async def main():
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL + 1)
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * 100),
        co=ModbusSequentialDataBlock(0, [0] * 100),
        hr=ModbusSequentialDataBlock(0, [0] * 100),
        ir=ModbusSequentialDataBlock(0, [0] * 100),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves=store, single=True)
    server = ModbusTcpServer(context, address=("127.0.0.1", 0))
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("port", server.server.sockets[0].getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def on_line():
        line = sys.stdin.readline()
        if not line:
            if not done.done():
                done.set_result(True)
            return
        out = command(store, line)
        if out == "quit":
            if not done.done():
                done.set_result(True)
        elif out is not None:
            print(out, flush=True)

    loop.add_reader(sys.stdin.fileno(), on_line)
    await done
    await server.shutdown()
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
