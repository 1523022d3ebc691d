#!/usr/bin/python3
"""A recognition service whose final answer is one 300 000-character text
message: the Java layer must hand it on whole, as one event."""
import asyncio
import json
import signal

import websockets

TEXT_LENGTH = 300000


async def session(ws):
    await ws.recv()  # the options
    async for message in ws:
        if isinstance(message, str):
            break
    await ws.send(json.dumps({'type': 'final', 'text': 'x' * TEXT_LENGTH}))
    await ws.close()


async def main():
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(session, '127.0.0.1', 0, max_size=None) as server:
        print('listening on ws://127.0.0.1:%d' % server.sockets[0].getsockname()[1], flush=True)
        await stop


if __name__ == '__main__':
    asyncio.run(main())
