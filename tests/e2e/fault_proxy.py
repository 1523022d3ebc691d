#!/usr/bin/python3
"""A TCP proxy on loopback that plays a bad network between the Java layer
and a local service: every connection it accepts goes on to 127.0.0.1:PORT,
and after --after seconds (counted from the connection's accept) the fault
of --mode begins:

  pass          none: the bytes go through (with --latency and --rate)
  stall         nothing moves either way, and nothing is read: a dead link
  stop-reading  the client's bytes are no longer read (the service stopped
                reading); the service's bytes still reach the client
  drop          the client's bytes are read, so its TCP sees them taken,
                and thrown away; nothing of the service's reaches it

--latency MS delays every chunk by that much, each way; --rate BYTES caps
the client's bytes to the service at that many a second. The sockets toward
the client keep small buffers, as a radio link does, so that what the client
writes waits in its own socket, not in this process's kernel buffers.

  fault_proxy.py --to PORT [--port N] [--mode MODE] [--after S]
                 [--latency MS] [--rate BYTES] [--log FILE]

It prints "listening on ws://127.0.0.1:PORT" once it accepts connections,
ends with status 0 on SIGTERM or SIGINT and with the process that started it,
and appends "fault TIME" (seconds since the epoch) to --log when a fault
begins.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools',
                                'speech_server'))
import serving  # noqa: E402  (first: it takes the signals and the starter)

import argparse  # noqa: E402
import asyncio  # noqa: E402
import socket  # noqa: E402
import time  # noqa: E402

MODES = ('pass', 'stall', 'stop-reading', 'drop')
CHUNK = 4096
# Toward the client: about what a phone's radio link holds.
LINK_BUFFER = 16 << 10


class Link:
    """One client's connection and the service's, and the fault between."""

    def __init__(self, args):
        self.args = args
        self.faulty = asyncio.get_running_loop().create_future()

    async def fault_after(self):
        await asyncio.sleep(self.args.after)
        if self.args.mode != 'pass':
            if self.args.log:
                with open(self.args.log, 'a') as log:
                    log.write('fault %.6f\n' % time.time())
            self.faulty.set_result(None)

    async def pump(self, reader, source, writer, upstream):
        """Copies one direction from `reader` (on the transport `source`) to
        `writer`; `upstream` is the client's to the service."""
        mode = self.args.mode
        delay = self.args.latency / 1000.0
        rate = self.args.rate if upstream else 0
        late = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await late.get()
                if data is None:
                    writer.close()
                    return
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                if self.faulty.done() and mode in ('stall', 'drop'):
                    continue
                writer.write(data)
                await writer.drain()

        sender = asyncio.create_task(deliver())
        try:
            while True:
                if self.stalled(upstream):
                    # Not even into this process's buffers.
                    source.pause_reading()
                    await asyncio.Event().wait()
                read = asyncio.create_task(reader.read(min(CHUNK, rate) if rate else CHUNK))
                if not self.faulty.done():
                    await asyncio.wait([read, self.faulty], return_when=asyncio.FIRST_COMPLETED)
                    if not read.done() and self.stalled(upstream):
                        read.cancel()
                        continue
                data = await read
                if not data:
                    late.put_nowait((0, None))
                    await sender
                    return
                if self.faulty.done() and mode == 'drop':
                    continue
                late.put_nowait((time.monotonic() + delay, data))
                if rate:
                    await asyncio.sleep(len(data) / rate)
        finally:
            sender.cancel()

    def stalled(self, upstream):
        """Whether this direction reads no more."""
        mode = self.args.mode
        return self.faulty.done() and (mode == 'stall' or (mode == 'stop-reading' and upstream))


async def handle(args, client_reader, client_writer):
    link = Link(args)
    try:
        service_reader, service_writer = await asyncio.open_connection('127.0.0.1', args.to, limit=CHUNK)
    except OSError:
        client_writer.close()
        return
    timer = asyncio.create_task(link.fault_after())
    up = asyncio.create_task(link.pump(client_reader, client_writer.transport, service_writer, True))
    down = asyncio.create_task(link.pump(service_reader, service_writer.transport, client_writer, False))
    try:
        # A stalled direction never ends: the link stays as it is until the
        # proxy stops.
        await asyncio.wait([up, down])
    except (ConnectionError, OSError):
        pass
    finally:
        for task in (timer, up, down):
            task.cancel()
        for w in (client_writer, service_writer):
            w.close()


def listening_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Set before listen, so the accepted sockets take it and their window is small.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, LINK_BUFFER)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, LINK_BUFFER)
    s.bind(('127.0.0.1', port))
    s.listen(16)
    s.setblocking(False)
    return s


async def main(args):
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (serving.signal.SIGTERM, serving.signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    try:
        sock = listening_socket(args.port)
    except OSError as e:
        serving.fail('fault_proxy', 'cannot listen on 127.0.0.1:%d: %s' % (args.port, e.strerror), 1)

    async def accepted(reader, writer):
        try:
            await handle(args, reader, writer)
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass

    # A small read-ahead, so that the link's buffer is the socket's.
    server = await asyncio.start_server(accepted, sock=sock, limit=CHUNK)
    print('listening on ws://127.0.0.1:%d' % sock.getsockname()[1], flush=True)
    watcher = asyncio.create_task(serving._watch_parent(stop))
    await stop
    watcher.cancel()
    server.close()
    sys.stdout.flush()
    os._exit(0)  # a stalled link is not worth a graceful end


def arguments():
    class Parser(argparse.ArgumentParser):
        def error(self, message):
            serving.fail('fault_proxy', message + ' (try --help)', 2)

    parser = Parser(prog='fault_proxy', description='A loopback TCP proxy that plays a bad network.')
    parser.add_argument('--port', type=int, default=0, help='TCP port; 0 picks a free one')
    parser.add_argument('--to', type=int, required=True, help='the service\'s port on 127.0.0.1')
    parser.add_argument('--mode', choices=MODES, default='pass')
    parser.add_argument('--after', type=float, default=0, help='seconds from the accept to the fault')
    parser.add_argument('--latency', type=float, default=0, help='milliseconds added each way')
    parser.add_argument('--rate', type=int, default=0, help='the client\'s bytes per second to the service')
    parser.add_argument('--log', help='where "fault TIME" lines go')
    return parser.parse_args()


if __name__ == '__main__':
    try:
        asyncio.run(main(arguments()))
    except KeyboardInterrupt:
        pass
