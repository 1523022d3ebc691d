#!/usr/bin/python3
"""A speech service that fails in the way its path names, for the Java
layer's failure tests. It reads the options, the audio and the end marker as
the real services do (any path), sends one partial result while the audio
streams, and then, after the end marker:

  /close-CODE-after-final    the final answer, then a close with CODE
  /close-CODE-before-final   a close with CODE, no final answer
  /drop-before-final         the TCP connection dropped, no close frame
  /error-then-drop           an error message, then the drop
  /two-errors-then-drop      two error messages, the first and the second,
                             then the drop
  /long-error-then-drop      an error message whose text is 397 "x" and a
                             four-byte character, then the drop
  /audio-count               the final answer naming the audio's bytes and
                             its last message (hex), then a normal close
  /silent                    nothing, until the client goes
  /final-then-silent         the final answer, then nothing (no close),
                             until the client goes
  /talkative                 a partial result every 0.3 s for 2.4 s, then
                             the final answer and a normal close
  /huge                      one text message of 2 MiB
  /endless-fragments         one text message whose fragments never end
  /deep-final                a final answer nested 50 000 deep that also
                             carries the options it was sent
  /closed-during-audio       (while the audio streams) a close with 1011
  /final-during-audio        (while the audio streams) the final answer and
                             a normal close
  /large-first-answer        (with the upgrade) a header of 200 KiB; (on the
                             first audio) a partial of 900 KiB, the first
                             message; then the final answer and a normal close
  /no-upgrade                (before all that) never answers the upgrade
  /unoffered-extension       (with the upgrade) Sec-WebSocket-Extensions:
                             permessage-deflate, which no client here
                             offers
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
  /fragments-COUNT-SIZE      one partial result of COUNT x SIZE bytes in
                             COUNT fragments of SIZE, then the final answer
                             and a normal close
  /pings-COUNT               COUNT pings of 125 bytes each, then the final
                             answer and a normal close
  /answer-TYPE               one message of that top-level "type" (final,
                             result), then a normal close
  /nested-error              a partial holding {"type":"error"} in a list of
                             warnings, then the final answer and a normal close
  /nested-final              a partial holding "previous":{"type":"final"},
                             then a normal close
  /broken-final              a final answer cut short (not JSON), then a
                             normal close
  /text-NAME                 the text TEXTS holds under NAME (a final
                             answer that is not strict JSON; an answer and
                             an error with a number past a double's range;
                             a final answer of one letter),
                             then a normal close
  /empty-close-after-final   the final answer, then a close frame with no
                             code (as a plain close() of some servers)
  /bad-utf8-then-final       a text frame that is not UTF-8, then the final
                             answer and a normal close
  /protocol-FAULT            a frame that breaks the WebSocket protocol:
                             FAULT is rsv (an extension bit not agreed),
                             masked (a masked frame), close-1005 (the code
                             1005 on the wire) or close-1-byte (a close
                             payload of one byte)

A mode is one entry in one of the tables below (UPGRADE, DURING_AUDIO,
AFTER_END), keyed by the path's first part; after the end marker, a path
that table does not name gets a normal close and nothing else.

Command line, port line, TLS and stop: those of tools/speech_server/serving.py.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools',
                                'speech_server'))
import serving  # noqa: E402  (first: it takes the signals and the starter)

import asyncio  # noqa: E402
import http  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402


FINAL = json.dumps({'type': 'final', 'text': 'the quick brown fox'})
PARTIAL = json.dumps({'type': 'partial', 'text': 'the'})


def mode_of(path):
    return path.split('?', 1)[0].strip('/').split('/', 1)[0]


# Before the upgrade is answered: mode -> async (path, headers), returning
# None to go on with the upgrade or (status, headers, body) to answer HTTP.
async def never_answer(path, headers):
    await asyncio.sleep(3600)


async def answer_after_2_s(path, headers):
    await asyncio.sleep(2)


async def huge_header(path, headers):
    return http.HTTPStatus.OK, [('X-Padding', 'x' * (300 << 10))], b''


UPGRADE = {
    'no-upgrade': never_answer,
    'slow-upgrade': answer_after_2_s,
    'huge-header': huge_header,
}

REFUSAL_BODY = ('{"error": "bad appkey",\r\n\t"detail": "%s"}\n' % ('x' * 400)).encode()


def upgrade_answer(mode):
    redirect = re.fullmatch(r'redirect-(\d+)-(\d+)', mode)
    if redirect:
        async def answer(path, headers):
            return (http.HTTPStatus(int(redirect.group(1))),
                    [('Location', 'http://localhost:%s/v1/ws?' % redirect.group(2))], b'')
        return answer
    refuse = re.fullmatch(r'refuse-(\d+)', mode)
    if refuse:
        async def answer(path, headers):
            return (http.HTTPStatus(int(refuse.group(1))), [('Content-Type', 'application/json')],
                    REFUSAL_BODY)
        return answer
    return UPGRADE.get(mode)


# On the first audio message: mode -> async (ws); returning True ends the
# session there.
async def close_1011(ws):
    await ws.close(1011, 'faulty')
    return True


async def final_and_close_early(ws):
    await ws.send(FINAL)
    await ws.close(1000, 'done')
    return True


LARGE_FIRST_ANSWER = json.dumps({'type': 'partial', 'text': 'x' * (900 << 10)})


async def large_first_answer(ws):
    if not ws.large_answer_sent:
        ws.large_answer_sent = True
        await ws.send(LARGE_FIRST_ANSWER)
    return False


DURING_AUDIO = {
    'closed-during-audio': close_1011,
    'large-first-answer': large_first_answer,
    'final-during-audio': final_and_close_early,
}


# After the end marker: mode -> async (ws, options), where options is the
# first message as it came.
async def final_and_close(ws, options):
    await ws.send(FINAL)
    await ws.close(1000, 'done')


def close_with(code, after_final):
    async def close(ws, options):
        if after_final:
            await ws.send(FINAL)
        await ws.close(code, 'faulty')
    return close


async def drop(ws, options):
    ws.transport.abort()


async def error_then_drop(ws, options):
    await ws.send(json.dumps({'type': 'error', 'message': 'decoder crashed'}))
    ws.transport.abort()


async def two_errors_then_drop(ws, options):
    for which in ('first', 'second'):
        await ws.send(json.dumps({'type': 'error', 'message': 'the %s error' % which}))
    ws.transport.abort()


async def long_error_then_drop(ws, options):
    message = 'x' * 397 + '\U0001F600' + ' and more'
    await ws.send(json.dumps({'type': 'error', 'message': message}, ensure_ascii=False))
    ws.transport.abort()


async def audio_count(ws, options):
    await ws.send(json.dumps({'type': 'final', 'text': 'counted', 'bytes': ws.audio_bytes,
                              'last': ws.last_audio.hex()}))
    await ws.close(1000, 'done')


async def silent(ws, options):
    await ws.wait_closed()


async def final_then_silent(ws, options):
    await ws.send(FINAL)
    await ws.wait_closed()


async def talkative(ws, options):
    for _ in range(8):
        await asyncio.sleep(0.3)
        await ws.send(PARTIAL)
    await final_and_close(ws, options)


async def huge(ws, options):
    await ws.send('x' * (2 << 20))
    await ws.wait_closed()


async def endless_fragments(ws, options):
    async def fragments():
        # Bounded all the same: 256 MiB, far past any cap the client sets.
        for _ in range(4096):
            yield 'x' * 65536
    await ws.send(fragments())


async def deep_final(ws, options):
    depth = 50000
    await ws.send('{"type":"final","text":"deep","options":%s,"nested":%s%s}'
                  % (options, '[' * depth, ']' * depth))
    await ws.close(1000, 'done')


def flood(count, size):
    text = {'type': 'partial', 'text': ''}
    message = json.dumps(dict(text, text='x' * max(0, size - len(json.dumps(text)))))

    async def send(ws, options):
        for _ in range(count):
            await ws.send(message)
        await final_and_close(ws, options)
    return send


def fragments(count, size):
    text = {'type': 'partial', 'text': ''}
    message = json.dumps(dict(text, text='x' * max(0, count * size - len(json.dumps(text)))))

    async def send(ws, options):
        await ws.send(message[i:i + size] for i in range(0, len(message), size))
        await final_and_close(ws, options)
    return send


def pings(count):
    async def send(ws, options):
        for n in range(count):
            # Each ping's payload is its own, as the library wants.
            await ws.ping(b'%08d' % n + b'p' * 117)
        await final_and_close(ws, options)
    return send


def answer_of_type(kind):
    async def send(ws, options):
        await ws.send(json.dumps({'type': kind, 'text': 'the quick brown fox', 'score': 90}))
        await ws.close(1000, 'done')
    return send


async def nested_error(ws, options):
    await ws.send(json.dumps({'type': 'partial', 'text': 'the',
                              'warnings': [{'type': 'error', 'message': 'low volume'}]}))
    await final_and_close(ws, options)


async def nested_final(ws, options):
    await ws.send(json.dumps({'type': 'partial', 'text': 'the quick',
                              'previous': {'type': 'final', 'text': 'an earlier answer'}}))
    await ws.close(1000, 'done')


async def broken_final(ws, options):
    await ws.send(FINAL[:-5])
    await ws.close(1000, 'done')


TEXTS = {
    'unquoted-name': '{type:"final","text":"the quick brown fox"}',
    'single-quotes': '{"type":"final","text":\'the quick brown fox\'}',
    'huge-number': '{"type":"final","text":"the quick brown fox","conf":1e999}',
    'huge-number-error': '{"type":"error","message":"overloaded","load":1e999}',
    'one-letter-final': '{"type":"final","text":"a"}',
}


def send_text(name):
    async def send(ws, options):
        await ws.send(TEXTS[name])
        await ws.close(1000, 'done')
    return send


# Written past the WebSocket library, which would refuse to send them.
RAW_FRAMES = {
    'empty-close-after-final': b'\x88\x00',
    'bad-utf8-then-final': b'\x81\x02\xc3\x28',
    'protocol-rsv': b'\xc1\x01x',
    'protocol-masked': b'\x81\x81\x01\x02\x03\x04' + bytes([ord('x') ^ 1]),
    'protocol-close-1005': b'\x88\x02\x03\xed',
    'protocol-close-1-byte': b'\x88\x01\x03',
}


def raw_frame(mode):
    async def send(ws, options):
        if mode.endswith('after-final'):
            await ws.send(FINAL)
        ws.transport.write(RAW_FRAMES[mode])
        if mode.endswith('then-final'):
            await final_and_close(ws, options)
        else:
            await ws.wait_closed()
    return send


AFTER_END = {
    'large-first-answer': final_and_close,
    'drop-before-final': drop,
    'error-then-drop': error_then_drop,
    'two-errors-then-drop': two_errors_then_drop,
    'long-error-then-drop': long_error_then_drop,
    'audio-count': audio_count,
    'silent': silent,
    'final-then-silent': final_then_silent,
    'slow-upgrade': final_and_close,
    'talkative': talkative,
    'huge': huge,
    'endless-fragments': endless_fragments,
    'deep-final': deep_final,
    'nested-error': nested_error,
    'nested-final': nested_final,
    'broken-final': broken_final,
}


def after_end(mode):
    close = re.fullmatch(r'close-(\d+)-(after|before)-final', mode)
    if close:
        return close_with(int(close.group(1)), close.group(2) == 'after')
    many = re.fullmatch(r'flood-(\d+)-(\d+)', mode)
    if many:
        return flood(int(many.group(1)), int(many.group(2)))
    pieces = re.fullmatch(r'fragments-(\d+)-(\d+)', mode)
    if pieces:
        return fragments(int(pieces.group(1)), int(pieces.group(2)))
    many_pings = re.fullmatch(r'pings-(\d+)', mode)
    if many_pings:
        return pings(int(many_pings.group(1)))
    answer = re.fullmatch(r'answer-(\w+)', mode)
    if answer:
        return answer_of_type(answer.group(1))
    text = re.fullmatch(r'text-([\w-]+)', mode)
    if text and text.group(1) in TEXTS:
        return send_text(text.group(1))
    if mode in RAW_FRAMES:
        return raw_frame(mode)
    return AFTER_END.get(mode)


def upgrade_headers(path, headers):
    if mode_of(path) == 'large-first-answer':
        return [('X-Padding', 'x' * (200 << 10))]
    if mode_of(path) == 'unoffered-extension':
        return [('Sec-WebSocket-Extensions', 'permessage-deflate')]
    return []


async def hold_upgrade(path, headers):
    hold = upgrade_answer(mode_of(path))
    return await hold(path, headers) if hold else None


async def session(ws):
    mode = mode_of(ws.path)
    options = await ws.recv()
    partial_sent = False
    ws.audio_bytes = 0
    ws.last_audio = b''
    ws.large_answer_sent = False
    async for message in ws:
        if isinstance(message, bytes):
            ws.audio_bytes += len(message)
            ws.last_audio = message
            during = DURING_AUDIO.get(mode)
            if during and await during(ws):
                return
            if not partial_sent:
                await ws.send(PARTIAL)
                partial_sent = True
            continue
        break  # the end marker
    then = after_end(mode)
    if then:
        await then(ws, options)


if __name__ == '__main__':
    serving.run('faulty_server', 'A speech service that fails on purpose.', session,
                serve_options={'process_request': hold_upgrade, 'extra_headers': upgrade_headers,
                               'close_timeout': 1, 'max_size': None},
                hard_stop=True)
