#!/usr/bin/python3
"""Offline stand-ins for the two speech services, on 127.0.0.1 only.

  /v1/ws     real-time recognition
  /ws/eval/  spoken-language evaluation

Protocol (both endpoints): the client sends one JSON text message with the
session options, then the audio as binary messages (16-bit little-endian PCM,
mono), then the text message {"type": "end"} (evaluation: or the "eof" text of
the options). The server answers with JSON text messages and closes the
connection after the last one.

Times are on the session's clock: the audio since the session's first byte.
"offsetMillis" in the options (a resumed connection's) says where on that
clock this connection's first byte lies; every time reported adds it.

Recognition options: "sample" ("8k" means 8000 Hz, anything else 16000 Hz) and
"phrases", a list of the sentences the speaker may say. With phrases, decoding
is restricted to them, and audio that is none of them comes out empty; without,
it is free-form and far less accurate. Replies: {"type": "partial", "text"}
while audio streams; {"type": "final", "text", "words": [{"word", "start",
"end"}] (seconds), "endMillis"} at the end of each utterance (free-form: at a
pause; with phrases: at a pause after a whole phrase), and one last final for
the rest of the audio after the end marker.

Evaluation options: "displayText" (what the speaker is to say),
"scoreCoefficient" (default 1.6) and "sampleRate" (8000 or 16000, default
16000). Reply: {"type": "result", "score": 0-100, "words": [{"word", "score"}]}.

Errors: {"type": "error", "message": ...}, then the connection closes.

Usage: speech_server.py [--port N] [--cert FILE --key FILE] [--max-lead SECONDS]
                       [--keep-audio DIR]
The command line, the "listening on ws://127.0.0.1:PORT" line (wss:// with a
certificate), the stop and the exit statuses are those of serving.py.
--max-lead refuses a connection's audio once it runs more than SECONDS ahead
of real time (the wall clock since that connection's options message).
--keep-audio writes each connection's audio, as it came, to
DIR/MICROS-OFFSET.pcm (MICROS: when its options came, in microseconds since
the epoch; OFFSET: its "offsetMillis"), for the tests that check what the
service heard.
"""
# First, before the slow imports: it takes the stop signals and the
# starter's process id.
import serving

import argparse
import array
import asyncio
import json
import math
import os
import re
import sys
import time

from pocketsphinx.pocketsphinx import Decoder

from sample_rate import recognition_rate

NAME = 'speech_server'
MODEL = '/usr/share/pocketsphinx/model/en-us'
MODEL_RATE = 16000
FRAME_MILLIS = 10              # the decoder's frame shift
FRAME_SAMPLES = MODEL_RATE * FRAME_MILLIS // 1000
CHECK_EVERY_BYTES = 8000       # 0.25 s of 16 kHz audio between partial results
START_TIMEOUT = 10.0
# A silence this long at the end of the best path so far is a pause.
PAUSE_FRAMES = 50
# With phrases, an utterance is decoded again from its start at each pause
# that follows no whole phrase; past this length the next pause ends it
# anyway, with no phrase, so that the work stays bounded.
MAX_PHRASE_MILLIS = 120000
# Speech the best path aligns to silence: a stretch this long of frames
# within LOUD_WITHIN_DB of the words' median level.
SPEECH_IN_SILENCE_FRAMES = 30
LOUD_WITHIN_DB = 20.0
# A word's acoustic score per frame maps linearly onto 0-100 between these.
SCORE_FLOOR = -120.0
SCORE_CEILING = -10.0

# Set from the command line.
max_lead = None
keep_audio = None


def words_of(text):
    return re.sub(r"[^a-z' ]+", ' ', text.lower()).split()


def make_decoder(grammar, upsampled):
    config = Decoder.default_config()
    config.set_string('-hmm', MODEL + '/en-us')
    config.set_string('-dict', MODEL + '/cmudict-en-us.dict')
    config.set_string('-logfn', '/dev/null')
    # Every frame reaches the search: frame numbers stay on the audio's
    # clock, and silence stays in the path, where the checks look for speech.
    config.set_boolean('-remove_silence', False)
    if grammar is None:
        config.set_string('-lm', MODEL + '/en-us.lm.bin')
    else:
        # With the default beams the grammar's paths die out on a long
        # sentence; wide ones keep the right one alive (and interpolated
        # audio, which lacks the band above 4 kHz, needs them too).
        config.set_float('-beam', 1e-100)
        config.set_float('-wbeam', 1e-80)
        config.set_float('-pbeam', 1e-100)
    if upsampled:
        # Dither (with a fixed seed, so runs repeat) keeps the empty filter
        # bands from swamping the features.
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
    start_utterance(decoder)
    return decoder


def start_utterance(decoder):
    # A new stream numbers the frames from 0 again.
    decoder.start_stream()
    decoder.start_utt()


class Upsampler:
    """Doubles the rate of 8 kHz audio by linear interpolation, across frames."""

    def __init__(self):
        self.previous = 0

    def __call__(self, samples):
        out = array.array('h', bytes(4 * len(samples)))
        previous = self.previous
        for i, s in enumerate(samples):
            out[2 * i] = (previous + s) // 2
            out[2 * i + 1] = s
            previous = s
        self.previous = previous
        return out


class Samples:
    """Whole 16-bit little-endian samples from messages of any length, in the
    machine's order."""

    def __init__(self):
        self.odd = b''

    def __call__(self, data):
        data = self.odd + data
        self.odd = data[len(data) & ~1:]
        samples = array.array('h', data[:len(data) & ~1])
        if sys.byteorder != 'little':
            samples.byteswap()
        return samples


class Loudness:
    """The mean square of each frame shift of an utterance's 16 kHz audio."""

    def __init__(self):
        self.blocks = []
        self.rest = array.array('h')

    def add(self, samples):
        self.rest.extend(samples)
        whole = len(self.rest) // FRAME_SAMPLES * FRAME_SAMPLES
        for at in range(0, whole, FRAME_SAMPLES):
            block = self.rest[at:at + FRAME_SAMPLES]
            self.blocks.append(sum(s * s for s in block) / FRAME_SAMPLES)
        del self.rest[:whole]

    def db(self, frame):
        # A frame's window spans about three frame shifts.
        near = self.blocks[frame:frame + 3]
        return 10 * math.log10(1 + sum(near) / len(near)) if near else 0.0


def is_word(name):
    return not (name.startswith('<') or name.startswith('[') or name == '(NULL)')


def best_path(decoder):
    """(word, start frame, end frame, acoustic score) of the best path so far;
    word is None for silence and fillers."""
    found = []
    for seg in decoder.seg():
        word = re.sub(r'\(\d+\)$', '', seg.word)
        found.append((word if is_word(word) else None, seg.start_frame, seg.end_frame, seg.ascore))
    return found


def speech_level(path, loudness):
    """The median level of the frames the path gives to words, in dB."""
    levels = sorted(loudness.db(f) for w, s, e, _ in path if w for f in range(s, e + 1))
    return levels[len(levels) // 2] if levels else 0.0


def explains(path, loudness):
    """False when the path aligns a stretch of speech to silence or a filler,
    or a word to silence: a path through a phrase that was not said puts the
    rest of the speech there, or squeezes the phrase's missing words in."""
    if not any(w for w, _, _, _ in path):
        return True
    loud = speech_level(path, loudness) - LOUD_WITHIN_DB
    for w, s, e, _ in path:
        if w:
            if all(loudness.db(f) < loud for f in range(s, e + 1)):
                return False
            continue
        run = 0
        for f in range(s, e + 1):
            run = run + 1 if loudness.db(f) >= loud else 0
            if run >= SPEECH_IN_SILENCE_FRAMES:
                return False
    return True


def word_score(ascore, frames, coefficient):
    per_frame = ascore / max(frames, 1)
    base = 100.0 * (per_frame - SCORE_FLOOR) / (SCORE_CEILING - SCORE_FLOOR)
    return max(0.0, min(100.0, base * coefficient))


def offset_millis(options):
    offset = options.get('offsetMillis', 0)
    if isinstance(offset, bool) or not isinstance(offset, (int, float)) or not 0 <= offset < 1e15:
        raise ValueError('"offsetMillis" is not a number of milliseconds from 0 up')
    return int(offset)


class Session:
    """One connection's decoding; the base of the two services."""

    def __init__(self, options, rate, grammar):
        self.options = options
        self.offset = offset_millis(options)
        self.rate = rate
        self.grammar = grammar
        self.samples = Samples()
        self.upsample = Upsampler() if rate == 8000 else None
        self.decoder = make_decoder(grammar, self.upsample is not None)
        self.received = 0  # bytes of this connection's audio
        self.loudness = Loudness()

    def received_millis(self):
        return self.received * 1000 // (2 * self.rate)

    def decode(self, data):
        """Decodes one message; returns its audio at 16 kHz."""
        self.received += len(data)
        samples = self.samples(data)
        if self.upsample:
            samples = self.upsample(samples)
        # The decoder takes samples in the machine's order.
        pcm = samples.tobytes()
        self.decoder.process_raw(pcm, False, False)
        self.loudness.add(samples)
        return pcm


class Recognition(Session):
    def __init__(self, options):
        phrases = options.get('phrases')
        grammar = [words_of(p) for p in phrases if words_of(p)] if phrases else None
        super().__init__(options, recognition_rate(options.get('sample')), grammar)
        self.utterance_start = 0  # ms of this connection's audio before the utterance
        # The utterance's 16 kHz audio, decoded again when a pause turns out
        # not to follow a whole phrase (only with phrases).
        self.audio = bytearray()
        self.tried = None  # the path's last word end at the last such pause
        self.since_check = 0
        self.last_partial = ''

    def feed(self, data):
        """Decodes one message; returns the messages to send."""
        pcm = self.decode(data)
        if self.grammar:
            self.audio += pcm
        before = self.since_check
        self.since_check += len(pcm)
        if self.since_check // CHECK_EVERY_BYTES == before // CHECK_EVERY_BYTES:
            return []
        path = best_path(self.decoder)
        final = self.end_at_pause(path) if self.paused(path) else None
        if final:
            return [final]
        hyp = self.decoder.hyp()
        text = hyp.hypstr if hyp else ''
        if not text or text == self.last_partial:
            return []
        self.last_partial = text
        return [{'type': 'partial', 'text': text}]

    def paused(self, path):
        """The best path so far ends in a silence of a pause's length, and
        the audio there is quiet: the words' partial path alone may end in
        silence while a word is still being spoken."""
        if not path or path[-1][0] or not any(w for w, _, _, _ in path):
            return False
        last_word_end = max(e for w, _, e, _ in path if w)
        if self.grammar and last_word_end == self.tried:
            return False
        frames = len(self.loudness.blocks)
        if frames - max(path[-1][1], last_word_end + 1) < PAUSE_FRAMES:
            return False
        quiet = speech_level(path, self.loudness) - LOUD_WITHIN_DB
        return all(self.loudness.db(f) < quiet for f in range(frames - PAUSE_FRAMES, frames))

    def end_at_pause(self, path):
        """Ends the utterance at a pause, unless with phrases it holds no
        whole phrase yet: then it goes on as if never ended."""
        self.decoder.end_utt()
        final = self.answer()
        if final is None and self.received_millis() - self.utterance_start >= MAX_PHRASE_MILLIS:
            final = self.nothing_matched()
        if final is None:
            self.tried = max(e for w, _, e, _ in path if w)
            start_utterance(self.decoder)
            self.decoder.process_raw(bytes(self.audio), False, False)
            return None
        start_utterance(self.decoder)
        self.utterance_start = self.received_millis()
        self.audio = bytearray()
        self.loudness = Loudness()
        self.tried = None
        self.last_partial = ''
        return final

    def answer(self):
        """The ended utterance's final answer; with phrases, None unless it
        is one whole phrase that explains all the speech."""
        path = best_path(self.decoder)
        words = [(w, s, e) for w, s, e, _ in path if w]
        if self.grammar and ([w for w, _, _ in words] not in self.grammar
                             or not explains(path, self.loudness)):
            return None
        base = self.offset + self.utterance_start

        def seconds(frame):
            return round((base + frame * FRAME_MILLIS) / 1000.0, 3)

        return {'type': 'final', 'text': ' '.join(w for w, _, _ in words),
                'words': [{'word': w, 'start': seconds(s), 'end': seconds(e + 1)} for w, s, e in words],
                'endMillis': self.offset + self.received_millis()}

    def nothing_matched(self):
        return {'type': 'final', 'text': '', 'words': [], 'endMillis': self.offset + self.received_millis()}

    def finish(self):
        self.decoder.end_utt()
        return self.answer() or self.nothing_matched()


class Evaluation(Session):
    def __init__(self, options):
        self.display = words_of(str(options.get('displayText', '')))
        if not self.display:
            raise ValueError('"displayText" has no words')
        try:
            self.coefficient = float(options.get('scoreCoefficient', 1.6))
        except (TypeError, ValueError):
            raise ValueError('"scoreCoefficient" is not a number')
        rate = 8000 if options.get('sampleRate') in (8000, '8000') else MODEL_RATE
        super().__init__(options, rate, [self.display])

    def feed(self, data):
        self.decode(data)
        return []

    def finish(self):
        self.decoder.end_utt()
        path = best_path(self.decoder)
        found = [(w, s, e, a) for w, s, e, a in path if w]
        # Aligned to a one-sentence grammar, the path holds the display words
        # in order; a failed alignment, or speech left over, scores every
        # word 0.
        scores = [0.0] * len(self.display)
        if [w for w, _, _, _ in found] == self.display and explains(path, self.loudness):
            scores = [word_score(a, e - s + 1, self.coefficient) for _, s, e, a in found]
        return {'type': 'result', 'displayText': self.options.get('displayText'),
                'mode': self.options.get('mode', 'sent'), 'coefficient': self.coefficient,
                'score': round(sum(scores) / len(scores), 1),
                'words': [{'word': w, 'score': round(s, 1)} for w, s in zip(self.display, scores)]}


ROUTES = {'/v1/ws': Recognition, '/ws/eval': Evaluation}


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


def ahead_of_real_time(session, started, now):
    """What to refuse audio with, under --max-lead, or None."""
    audio = session.received / (2.0 * session.rate)
    if max_lead is None or audio <= now - started + max_lead:
        return None
    return ('audio arrives faster than real time: %.2f s of audio within %.2f s of the session options '
            '(this service allows %g s ahead)' % (audio, now - started, max_lead))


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
    loop = asyncio.get_running_loop()
    # The real-time clock starts with the options: audio that waited while
    # the decoder was made is not ahead of it.
    started = loop.time()
    try:
        options = json.loads(first) if isinstance(first, str) else None
        if not isinstance(options, dict):
            raise ValueError('the first message must be a JSON object of session options')
        session = await loop.run_in_executor(None, kind, options)
    except (ValueError, RuntimeError) as e:
        await send_error(ws, str(e))
        return
    kept = None
    if keep_audio:
        kept = open(os.path.join(keep_audio, '%020d-%d.pcm' % (time.time_ns() // 1000, session.offset)), 'wb',
                    buffering=0)
    try:
        await answer_session(ws, loop, session, started, kept)
    finally:
        if kept:
            kept.close()


async def answer_session(ws, loop, session, started, kept):
    async for message in ws:
        if isinstance(message, bytes):
            if kept:
                kept.write(message)
            now = loop.time()
            for answer in session.feed(message):
                await ws.send(json.dumps(answer))
            refusal = ahead_of_real_time(session, started, now)
            if refusal:
                await send_error(ws, refusal)
                return
            continue
        if is_end(message, session.options):
            await ws.send(json.dumps(session.finish()))
            await ws.close(1000, 'done')
            return


def add_arguments(parser):
    def seconds(text):
        try:
            value = float(text)
        except ValueError:
            value = -1.0
        if not 0 <= value < 1e6:
            raise argparse.ArgumentTypeError('not a number of seconds: ' + text)
        return value

    parser.add_argument('--max-lead', type=seconds, metavar='SECONDS',
                        help='refuse audio that runs more than SECONDS ahead of real time')
    parser.add_argument('--keep-audio', metavar='DIR', help="write each connection's audio into DIR")


if __name__ == '__main__':
    description = 'Offline speech services on 127.0.0.1.'
    args = serving.parse_arguments(NAME, description, add_arguments=add_arguments)
    max_lead = args.max_lead
    keep_audio = args.keep_audio
    serving.run(NAME, description, serve_session, serve_options={'max_size': 16 << 20, 'close_timeout': 2},
                args=args)
