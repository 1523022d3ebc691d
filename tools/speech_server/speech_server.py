#!/usr/bin/python3
"""Offline stand-ins for the two speech services, on 127.0.0.1 only.

  /v1/ws     real-time recognition
  /ws/eval/  spoken-language evaluation

Protocol (both endpoints): the client sends one JSON text message with the
session options, then the audio as binary messages (16-bit little-endian PCM,
mono), then the text message {"type": "end"} (evaluation: or the "eof" text of the
options). The server answers with JSON
text messages and closes the connection after the last one.

Recognition options: "sample" ("8k" means 8000 Hz, anything else 16000 Hz) and
"phrases", a list of the sentences the speaker may say. With phrases, decoding
is restricted to them (exact on synthetic speech); without, it is free-form
and far less accurate. Replies: {"type": "partial", "text": ...} while audio
streams, then {"type": "final", "text": ..., "words": [...]}.

Evaluation options: "displayText" (what the speaker is to say),
"scoreCoefficient" (default 1.6) and "sampleRate" (8000 or 16000, default
16000). Reply: {"type": "result", "score": 0-100, "words": [{"word", "score"}]}.

Errors: {"type": "error", "message": ...}, then the connection closes.

Usage: speech_server.py [--port N] [--cert FILE --key FILE]
The command line, the "listening on ws://127.0.0.1:PORT" line (wss:// with a
certificate), the stop and the exit statuses are those of serving.py.
"""
# First, before the slow imports: it takes the stop signals and the
# starter's process id.
import serving

import array
import asyncio
import json
import re
import sys

from pocketsphinx.pocketsphinx import Decoder

from sample_rate import recognition_rate

MODEL = '/usr/share/pocketsphinx/model/en-us'
MODEL_RATE = 16000
FRAME_SECONDS = 0.01           # the decoder's frame shift
PARTIAL_EVERY_BYTES = 8000     # 0.25 s of 16 kHz audio between partial results
START_TIMEOUT = 10.0
# A word's acoustic score per frame maps linearly onto 0-100 between these.
SCORE_FLOOR = -120.0
SCORE_CEILING = -10.0


def words_of(text):
    return re.sub(r"[^a-z' ]+", ' ', text.lower()).split()


def make_decoder(grammar, upsampled):
    config = Decoder.default_config()
    config.set_string('-hmm', MODEL + '/en-us')
    config.set_string('-dict', MODEL + '/cmudict-en-us.dict')
    config.set_string('-logfn', '/dev/null')
    if grammar is None:
        config.set_string('-lm', MODEL + '/en-us.lm.bin')
    elif upsampled:
        # Interpolated audio lacks the band above 4 kHz. Wide beams keep the
        # grammar's paths alive through it, and dither (with a fixed seed, so
        # runs repeat) keeps the empty filter bands from swamping the features.
        config.set_float('-beam', 1e-100)
        config.set_float('-wbeam', 1e-80)
        config.set_float('-pbeam', 1e-100)
        config.set_boolean('-dither', True)
        config.set_int('-seed', 7)
    decoder = Decoder(config)
    if grammar is not None:
        unknown = sorted({w for p in grammar for w in p if decoder.lookup_word(w) is None})
        if unknown:
            raise ValueError('words not in the dictionary: ' + ' '.join(unknown))
        rule = ' | '.join(' '.join(p) for p in grammar)
        decoder.set_jsgf_string('phrases', '#JSGF V1.0;\ngrammar phrases;\npublic <s> = %s;\n' % rule)
        decoder.set_search('phrases')
    decoder.start_stream()
    decoder.start_utt()
    return decoder


class Upsampler:
    """Doubles the rate of 8 kHz audio by linear interpolation, across frames."""

    def __init__(self):
        self.previous = 0
        self.odd = b''

    def __call__(self, data):
        data = self.odd + data
        self.odd = data[len(data) & ~1:]
        samples = array.array('h', data[:len(data) & ~1])
        if sys.byteorder != 'little':
            samples.byteswap()
        out = array.array('h', bytes(4 * len(samples)))
        previous = self.previous
        for i, s in enumerate(samples):
            out[2 * i] = (previous + s) // 2
            out[2 * i + 1] = s
            previous = s
        self.previous = previous
        if sys.byteorder != 'little':
            out.byteswap()
        return out.tobytes()


def segments(decoder):
    """(word, start frame, end frame, acoustic score) of the best path."""
    found = []
    for seg in decoder.seg():
        word = re.sub(r'\(\d+\)$', '', seg.word)
        if word in ('<s>', '</s>', '<sil>', '(NULL)') or word.startswith('['):
            continue
        found.append((word, seg.start_frame, seg.end_frame, seg.ascore))
    return found


def word_score(ascore, frames, coefficient):
    per_frame = ascore / max(frames, 1)
    base = 100.0 * (per_frame - SCORE_FLOOR) / (SCORE_CEILING - SCORE_FLOOR)
    return max(0.0, min(100.0, base * coefficient))


class Session:
    def __init__(self, kind, options):
        self.kind = kind
        self.options = options
        if kind == 'asr':
            rate = recognition_rate(options.get('sample'))
            phrases = options.get('phrases')
            self.grammar = [words_of(p) for p in phrases if words_of(p)] if phrases else None
        else:
            rate = 8000 if options.get('sampleRate') in (8000, '8000') else MODEL_RATE
            self.display = words_of(str(options.get('displayText', '')))
            if not self.display:
                raise ValueError('"displayText" has no words')
            self.grammar = [self.display]
            try:
                self.coefficient = float(options.get('scoreCoefficient', 1.6))
            except (TypeError, ValueError):
                raise ValueError('"scoreCoefficient" is not a number')
        self.upsample = Upsampler() if rate == 8000 else None
        self.decoder = make_decoder(self.grammar, self.upsample is not None)
        self.fed = 0
        self.last_partial = ''

    def feed(self, data):
        """Decodes one chunk; returns a partial result to send, or None."""
        if self.upsample:
            data = self.upsample(data)
        before = self.fed
        self.decoder.process_raw(data, False, False)
        self.fed += len(data)
        if self.kind != 'asr' or self.fed // PARTIAL_EVERY_BYTES == before // PARTIAL_EVERY_BYTES:
            return None
        hyp = self.decoder.hyp()
        text = hyp.hypstr if hyp else ''
        if not text or text == self.last_partial:
            return None
        self.last_partial = text
        return {'type': 'partial', 'text': text}

    def finish(self):
        self.decoder.end_utt()
        hyp = self.decoder.hyp()
        found = segments(self.decoder) if hyp else []
        if self.kind == 'asr':
            return {'type': 'final', 'text': hyp.hypstr if hyp else '',
                    'words': [{'word': w, 'start': round(s * FRAME_SECONDS, 2),
                               'end': round((e + 1) * FRAME_SECONDS, 2)} for w, s, e, _ in found]}
        # Aligned to a one-sentence grammar, the path holds the display words
        # in order; a failed alignment scores every word 0.
        scores = [0.0] * len(self.display)
        if [w for w, _, _, _ in found] == self.display:
            scores = [word_score(a, e - s + 1, self.coefficient) for _, s, e, a in found]
        return {'type': 'result', 'displayText': self.options.get('displayText'),
                'mode': self.options.get('mode', 'sent'), 'coefficient': self.coefficient,
                'score': round(sum(scores) / len(scores), 1),
                'words': [{'word': w, 'score': round(s, 1)} for w, s in zip(self.display, scores)]}


ROUTES = {'/v1/ws': 'asr', '/ws/eval': 'eval'}


def is_end(message, options):
    # Evaluation clients may end with their own "eof" text instead.
    if options.get('eof') and message == options['eof']:
        return True
    try:
        return json.loads(message).get('type') == 'end'
    except (ValueError, AttributeError):
        return False


async def send_error(ws, message):
    await ws.send(json.dumps({'type': 'error', 'message': message}))
    await ws.close(1011, 'error')


async def serve_session(ws):
    # Some clients drop an empty query ("/v1/ws?" arrives as "/v1/ws").
    kind = ROUTES.get(ws.path.split('?', 1)[0].rstrip('/'))
    if kind is None:
        await send_error(ws, 'no service at ' + ws.path)
        return
    try:
        first = await asyncio.wait_for(ws.recv(), START_TIMEOUT)
    except asyncio.TimeoutError:
        await send_error(ws, 'no session options within %g s' % START_TIMEOUT)
        return
    try:
        options = json.loads(first) if isinstance(first, str) else None
        if not isinstance(options, dict):
            raise ValueError('the first message must be a JSON object of session options')
        session = await asyncio.get_running_loop().run_in_executor(None, Session, kind, options)
    except (ValueError, RuntimeError) as e:
        await send_error(ws, str(e))
        return
    async for message in ws:
        if isinstance(message, bytes):
            partial = session.feed(message)
            if partial:
                await ws.send(json.dumps(partial))
            continue
        if is_end(message, session.options):
            await ws.send(json.dumps(session.finish()))
            await ws.close(1000, 'done')
            return


if __name__ == '__main__':
    serving.run('speech_server', 'Offline speech services on 127.0.0.1.', serve_session,
                serve_options={'max_size': 16 << 20, 'close_timeout': 2})
