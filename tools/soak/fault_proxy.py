#!/usr/bin/env python3
"""A loopback TCP proxy that stalls and drops the connections it carries when told.

    fault_proxy.py --listen PORT --target PORT [--stall-seconds S] [--max-seconds N]

It accepts on 127.0.0.1:PORT and joins each connection to 127.0.0.1:TARGET,
byte for byte (TLS passes through untouched). Signals, sent by whoever runs the
schedule (tools/soak.sh):

    SIGUSR1  stall: nothing moves in either direction for --stall-seconds; what
             arrives meanwhile waits in the socket buffers (so the peers see
             back-pressure, not loss) and flows on afterwards
    SIGUSR2  drop: every carried connection is reset at once

One JSON line per event on standard output, each with "at_ms" (ms since the Unix
epoch): "ready", "accept", "refuse", "close", "stall_begin", "stall_end", "drop".

Only loopback addresses are used. Everything is bounded: the number of carried
connections (--max-connections), the bytes held per direction (one read of at
most 64 KiB), a stall (at most 60 s) and the proxy's life (--max-seconds).

Python's standard library only, so the soak needs no build step for it, and the
proxy's own cost stays small next to the TLS work of the peers it sits between.
"""
import argparse
import asyncio
import json
import signal
import sys
import time

LOOPBACK = "127.0.0.1"
CHUNK = 64 * 1024
CONNECT_LIMIT_S = 5.0
MAX_STALL_S = 60.0


def log(event, **fields):
    fields = {"event": event, "at_ms": int(time.time() * 1000), **fields}
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class FaultProxy:
    def __init__(self, target, stall_seconds, max_connections):
        self.target = target
        self.stall_seconds = min(stall_seconds, MAX_STALL_S)
        self.max_connections = max_connections
        self.flowing = asyncio.Event()
        self.flowing.set()
        self.carried = set()  # transports of both sides of every carried connection
        self.stall_task = None

    async def serve(self, reader, writer):
        pairs = len(self.carried) // 2
        if pairs >= self.max_connections:
            log("refuse", carried=pairs)
            writer.transport.abort()
            return
        try:
            upstream_reader, upstream_writer = await asyncio.wait_for(
                asyncio.open_connection(LOOPBACK, self.target), CONNECT_LIMIT_S)
        except (OSError, asyncio.TimeoutError) as error:
            log("refuse", reason=str(error) or type(error).__name__)
            writer.transport.abort()
            return
        sides = (writer.transport, upstream_writer.transport)
        self.carried.update(sides)
        log("accept", carried=len(self.carried) // 2)
        try:
            await asyncio.gather(self.pump(reader, upstream_writer),
                                 self.pump(upstream_reader, writer))
        finally:
            self.carried.difference_update(sides)
            for transport in sides:
                transport.abort()
            log("close", carried=len(self.carried) // 2)

    async def pump(self, source, destination):
        try:
            while True:
                data = await source.read(CHUNK)
                if not data:
                    break
                # While stalled, this chunk waits here and nothing more is read.
                await self.flowing.wait()
                destination.write(data)
                await destination.drain()
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            # One direction ended: so does the other, as a real cut would.
            destination.transport.abort()

    def stall(self):
        if self.stall_task and not self.stall_task.done():
            return
        self.stall_task = asyncio.get_running_loop().create_task(self._stall())

    async def _stall(self):
        self.flowing.clear()
        log("stall_begin", seconds=self.stall_seconds, carried=len(self.carried) // 2)
        try:
            await asyncio.sleep(self.stall_seconds)
        finally:
            self.flowing.set()
            log("stall_end", carried=len(self.carried) // 2)

    def drop(self):
        log("drop", carried=len(self.carried) // 2)
        for transport in list(self.carried):
            transport.abort()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--stall-seconds", type=float, default=10.0)
    parser.add_argument("--max-connections", type=int, default=32)
    parser.add_argument("--max-seconds", type=float, default=4 * 3600)
    options = parser.parse_args()

    proxy = FaultProxy(options.target, options.stall_seconds, options.max_connections)
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGUSR1, proxy.stall)
    loop.add_signal_handler(signal.SIGUSR2, proxy.drop)
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.add_signal_handler(signal.SIGINT, done.set)
    server = await asyncio.start_server(proxy.serve, LOOPBACK, options.listen, reuse_address=True)
    log("ready", listen=options.listen, target=options.target)
    try:
        await asyncio.wait_for(done.wait(), options.max_seconds)
    except asyncio.TimeoutError:
        log("expired", seconds=options.max_seconds)
    server.close()
    proxy.drop()


if __name__ == "__main__":
    asyncio.run(main())
