#!/usr/bin/python3
"""A recognition service whose final answer is one 300 000-character text
message: the Java layer must hand it on whole, as one event.

Command line, port line, TLS and stop: those of tools/speech_server/serving.py."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools',
                                'speech_server'))
import serving  # noqa: E402  (first: it takes the signals and the starter)

import json  # noqa: E402

TEXT_LENGTH = 300000


async def session(ws):
    await ws.recv()  # the options
    async for message in ws:
        if isinstance(message, str):
            break
    await ws.send(json.dumps({'type': 'final', 'text': 'x' * TEXT_LENGTH}))
    await ws.close()


if __name__ == '__main__':
    serving.run('large_answer_server', 'A recognition service with one large answer.', session,
                serve_options={'max_size': None})
