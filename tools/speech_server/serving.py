"""What every local WebSocket service of this tree does the same way: the
command line, listening on 127.0.0.1 only, the line that tells the port, a
quiet stop, and ending with the process that started it.

  NAME [--port N] [--cert FILE --key FILE]

--port 0 (the default) picks a free port. With --cert and --key (PEM files)
the service speaks TLS. Once it accepts connections it prints one line,
"listening on ws://127.0.0.1:PORT" (wss:// with TLS). It ends with status 0
on SIGTERM or SIGINT (Ctrl-C), also while it starts, and within a second of
the end of the process that started it. A bad option is one line on standard
error and status 2; a port it cannot listen on, or a certificate it cannot
use, is one line and status 1.

Import this module first, before any slow import: it takes the starter's
process id and the stop signals at once.
"""
import os
import signal
import sys

# The process that started us, taken before anything slow.
STARTER = os.getppid()


def _quit_quietly(signum, frame):
    # A stop asked for while the modules load, or while the event loop sets
    # itself up, is not a crash. Nothing is served yet, so nothing needs
    # closing: an exception raised here could land inside the loop's own
    # set-up and be lost, or print a traceback.
    os._exit(0)


signal.signal(signal.SIGTERM, _quit_quietly)
signal.signal(signal.SIGINT, _quit_quietly)

import argparse
import asyncio
import ssl

PARENT_POLL_SECONDS = 0.5


def fail(name, message, status):
    print('%s: error: %s' % (name, message), file=sys.stderr)
    sys.exit(status)


def _port_number(text):
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError('not a port number: ' + text)
    return port


def parse_arguments(name, description, argv=None, add_arguments=None):
    """The options every service takes, and those add_arguments(parser) adds;
    usage errors end the process."""

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            fail(name, message + ' (try --help)', 2)

    parser = Parser(prog=name, description=description)
    parser.add_argument('--port', type=_port_number, default=0, help='TCP port; 0 picks a free one')
    parser.add_argument('--cert', metavar='FILE', help='serve wss:// with this PEM certificate (chain)')
    parser.add_argument('--key', metavar='FILE', help='the PEM private key of --cert')
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args(argv)
    if (args.cert is None) != (args.key is None):
        parser.error('--cert and --key go together')
    return args


def tls_context(name, cert, key):
    """A server context for the certificate, or None without one."""
    if cert is None:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as e:
        fail(name, 'cannot use the certificate %s with the key %s: %s'
             % (cert, key, e.strerror or e.reason or e), 1)
    return context


async def _watch_parent(stop):
    # A service whose starter died (a killed test, a closed demo) ends too.
    while not stop.done():
        await asyncio.sleep(PARENT_POLL_SECONDS)
        if os.getppid() != STARTER and not stop.done():
            stop.set_result(None)


async def _serve(name, handler, args, serve_options, hard_stop):
    import websockets  # slow; the signals are already ours

    loop = asyncio.get_running_loop()
    stop = loop.create_future()

    def request_stop():
        # A second Ctrl-C, or a kill after it, while the connections close.
        if not stop.done():
            stop.set_result(None)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, request_stop)
    async def guarded(ws):
        # A client that goes away is no fault of the service's.
        try:
            await handler(ws)
        except websockets.ConnectionClosed:
            pass

    context = tls_context(name, args.cert, args.key)
    try:
        server = await websockets.serve(guarded, '127.0.0.1', args.port, ssl=context, **serve_options)
    except OSError as e:
        fail(name, 'cannot listen on 127.0.0.1:%d: %s'
             % (args.port, os.strerror(e.errno) if e.errno else e), 1)
    async with server:
        port = server.sockets[0].getsockname()[1]
        print('listening on %s://127.0.0.1:%d' % ('wss' if context else 'ws', port), flush=True)
        watcher = asyncio.create_task(_watch_parent(stop))
        await stop
        watcher.cancel()
        if hard_stop:
            # Stalled handshakes and endless messages are not worth a
            # graceful end.
            sys.stdout.flush()
            os._exit(0)
    # Every connection is closed. Past here the loop gives the signals back
    # to their defaults, so a second stop (a slow second Ctrl-C, a kill
    # after it) would end the process by the signal or with a traceback.
    sys.stdout.flush()
    os._exit(0)


def run(name, description, handler, serve_options=None, hard_stop=False, args=None):
    """Parses the command line (unless given its args) and serves `handler`
    until told to stop.

    serve_options go to websockets.serve (max_size, process_request, ...).
    A graceful stop closes every connection with 1001 (going away) first;
    hard_stop ends the process at once instead."""
    if args is None:
        args = parse_arguments(name, description)
    try:
        asyncio.run(_serve(name, handler, args, serve_options or {}, hard_stop))
    except KeyboardInterrupt:
        # The loop gives SIGINT back to Python as it closes.
        pass
