#!/usr/bin/python3
"""A speech service that fails in the way its path names, for the Java
layer's failure tests. It reads the options, the audio and the end marker as
the real services do (any path), sends one partial result while the audio
streams, and then, after the end marker:

  /close-CODE-after-final    the final answer, then a close with CODE
  /close-CODE-before-final   a close with CODE, no final answer
  /drop-before-final         the TCP connection dropped, no close frame
  /error-then-drop           an error message, then the drop
  /silent                    nothing, until the client goes
  /talkative                 a partial result every 0.3 s for 2.4 s, then
                             the final answer and a normal close
  /huge                      one text message of 2 MiB
  /endless-fragments         one text message whose fragments never end
  /deep-final                a final answer nested 50 000 deep that also
                             carries the options it was sent
  /closed-during-audio       (while the audio streams) a close with 1011
  /no-upgrade                (before all that) never answers the upgrade
  /slow-upgrade              answers the upgrade after 2 s, then the final
                             answer and a normal close
  /redirect-CODE-PORT        (instead of the upgrade) a CODE redirect to
                             http://localhost:PORT/v1/ws?
  /refuse-CODE               (instead of the upgrade) an HTTP CODE answer
                             whose body runs over lines and 200 characters
  /huge-header               (instead of the upgrade) an answer whose
                             header is 300 KiB
  /flood-COUNT-SIZE          COUNT partial results of SIZE bytes each, then
                             the final answer and a normal close
  /answer-TYPE               a message of that top-level "type" (final,
                             result), then a normal close
  /nested-error              a partial holding {"type":"error"} in a list of
                             warnings, then the final answer and a normal close
  /nested-final              a partial holding "previous":{"type":"final"},
                             then a normal close
  /broken-final              a final answer cut short (not JSON), then a
                             normal close

Prints "listening on ws://127.0.0.1:PORT"; ends on SIGTERM and when the
process that started it ends.
"""
import os

STARTER = os.getppid()

import argparse
import asyncio
import http
import json
import signal

import websockets

FINAL = json.dumps({'type': 'final', 'text': 'the quick brown fox'})
PARTIAL = json.dumps({'type': 'partial', 'text': 'the'})


REFUSAL_BODY = ('{"error": "bad appkey",\r\n\t"detail": "%s"}\n' % ('x' * 400)).encode()


async def hold_upgrade(path, headers):
    mode = path.split('?', 1)[0].strip('/')
    if mode == 'no-upgrade':
        await asyncio.sleep(3600)
    elif mode == 'slow-upgrade':
        await asyncio.sleep(2)
    elif mode.startswith('redirect-'):
        _, code, port = mode.split('-')
        return http.HTTPStatus(int(code)), [('Location', 'http://localhost:%s/v1/ws?' % port)], b''
    elif mode.startswith('refuse-'):
        return http.HTTPStatus(int(mode.split('-')[1])), [('Content-Type', 'application/json')], REFUSAL_BODY
    elif mode == 'huge-header':
        return http.HTTPStatus.OK, [('X-Padding', 'x' * (300 << 10))], b''
    return None


def partial_of(size):
    text = {'type': 'partial', 'text': ''}
    return json.dumps(dict(text, text='x' * max(0, size - len(json.dumps(text)))))


async def endless_fragments():
    # Bounded all the same: 256 MiB, far past any cap the client sets.
    for _ in range(4096):
        yield 'x' * 65536


async def session(ws):
    mode = ws.path.split('?', 1)[0].strip('/')
    options = await ws.recv()
    partial_sent = False
    async for message in ws:
        if isinstance(message, bytes):
            if mode == 'closed-during-audio':
                await ws.close(1011, 'faulty')
                return
            if not partial_sent:
                await ws.send(PARTIAL)
                partial_sent = True
            continue
        break  # the end marker
    if mode.startswith('close-'):
        _, code, when, _ = mode.split('-')
        if when == 'after':
            await ws.send(FINAL)
        await ws.close(int(code), 'faulty')
    elif mode == 'drop-before-final':
        ws.transport.abort()
    elif mode == 'error-then-drop':
        await ws.send(json.dumps({'type': 'error', 'message': 'decoder crashed'}))
        ws.transport.abort()
    elif mode == 'silent':
        await ws.wait_closed()
    elif mode == 'slow-upgrade':
        await ws.send(FINAL)
        await ws.close(1000, 'done')
    elif mode == 'talkative':
        for _ in range(8):
            await asyncio.sleep(0.3)
            await ws.send(PARTIAL)
        await ws.send(FINAL)
        await ws.close(1000, 'done')
    elif mode == 'huge':
        await ws.send('x' * (2 << 20))
        await ws.wait_closed()
    elif mode == 'endless-fragments':
        await ws.send(endless_fragments())
    elif mode.startswith('flood-'):
        _, count, size = mode.split('-')
        message = partial_of(int(size))
        for _ in range(int(count)):
            await ws.send(message)
        await ws.send(FINAL)
        await ws.close(1000, 'done')
    elif mode.startswith('answer-'):
        await ws.send(json.dumps({'type': mode.split('-')[1], 'text': 'the quick brown fox', 'score': 90}))
        await ws.close(1000, 'done')
    elif mode == 'nested-error':
        await ws.send(json.dumps({'type': 'partial', 'text': 'the',
                                  'warnings': [{'type': 'error', 'message': 'low volume'}]}))
        await ws.send(FINAL)
        await ws.close(1000, 'done')
    elif mode == 'nested-final':
        await ws.send(json.dumps({'type': 'partial', 'text': 'the quick',
                                  'previous': {'type': 'final', 'text': 'an earlier answer'}}))
        await ws.close(1000, 'done')
    elif mode == 'broken-final':
        await ws.send(FINAL[:-5])
        await ws.close(1000, 'done')
    elif mode == 'deep-final':
        depth = 50000
        await ws.send('{"type":"final","text":"deep","options":%s,"nested":%s%s}'
                      % (options, '[' * depth, ']' * depth))
        await ws.close(1000, 'done')


async def handler(ws):
    try:
        await session(ws)
    except websockets.ConnectionClosed:
        pass


async def watch_parent(stop):
    while not stop.done():
        await asyncio.sleep(0.5)
        if os.getppid() != STARTER and not stop.done():
            stop.set_result(None)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    port = parser.parse_args().port
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    loop.add_signal_handler(signal.SIGINT, stop.set_result, None)
    watcher = asyncio.ensure_future(watch_parent(stop))
    server = await websockets.serve(handler, '127.0.0.1', port, process_request=hold_upgrade,
                                    close_timeout=1, max_size=None)
    print('listening on ws://127.0.0.1:%d' % server.sockets[0].getsockname()[1], flush=True)
    await stop
    watcher.cancel()
    # Stalled handshakes and endless messages are not worth a graceful end.
    os._exit(0)


if __name__ == '__main__':
    asyncio.run(main())
