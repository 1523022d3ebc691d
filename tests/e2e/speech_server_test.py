#!/usr/bin/python3
"""The speech server as a person runs it: stopped with Ctrl-C or SIGTERM at
any stage, and started with a port or a certificate it cannot have; what
every service on the shared serving module does: TLS, and ending with the
process that started it; and what the speech server answers: a final per
utterance on the session's clock, nothing for audio that is none of the
phrases, and a refusal of audio faster than real time when asked to.

Environment: SPEECH_SERVER, FAULTY_SERVER and LARGE_ANSWER_SERVER, the
services' scripts; ESPEAK and SOX, the programs that speak the test
sentences."""
import asyncio
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import websockets

SERVER = os.environ['SPEECH_SERVER']
# Every service on the serving module.
SERVICES = {name: os.environ[name] for name in ('SPEECH_SERVER', 'FAULTY_SERVER', 'LARGE_ANSWER_SERVER')}


def start(*args):
    return subprocess.Popen([sys.executable, SERVER, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_until(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.0005)


def loading_the_decoder(server):
    # The decoder's library is mapped while the modules load, long before
    # the server listens.
    try:
        with open('/proc/%d/maps' % server.pid) as maps:
            return '_pocketsphinx' in maps.read()
    except OSError:
        return True  # gone: the test then sees why


def listening_port(server, scheme='ws'):
    line = server.stdout.readline()
    prefix = 'listening on %s://127.0.0.1:' % scheme
    if not line.startswith(prefix):
        raise AssertionError('the server printed %r' % line)
    return int(line[len(prefix):])


async def stream_until_closed(port, started):
    """A recognition client that streams silence until the server closes."""
    async with websockets.connect('ws://127.0.0.1:%d/v1/ws' % port) as ws:
        await ws.send(json.dumps({'type': 'start', 'sample': '16k'}))
        started.set()
        try:
            while True:
                await ws.send(bytes(320))
                await asyncio.sleep(0.01)
        except websockets.ConnectionClosed:
            return ws.close_code


def expect_one_error_line(test, args, status, words):
    """The server, run with `args`, ends with `status` and one error line holding `words`."""
    run = subprocess.run([sys.executable, SERVER, *args], capture_output=True, text=True, timeout=30)
    test.assertEqual(run.returncode, status, run.stderr)
    test.assertEqual(run.stdout, '')
    lines = run.stderr.splitlines()
    test.assertEqual(len(lines), 1, run.stderr)
    test.assertTrue(lines[0].startswith('speech_server: error: '), lines[0])
    for w in words:
        test.assertIn(w, lines[0])


class StopTest(unittest.TestCase):
    def stop(self, server, sig, again=None):
        server.send_signal(sig)
        if again:
            # Ctrl-C again and again, or kills after Ctrl-C, from while the
            # connections close until the process is gone: a loaded machine
            # may deliver a second press at any point of the way out.
            deadline = time.monotonic() + 10
            while server.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
                server.send_signal(again)
        try:
            out, err = server.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.communicate()
            self.fail('the server did not end within 10 s of %s' % sig.name)
        self.assertEqual((server.returncode, err), (0, ''), 'after %s' % sig.name)
        return out

    def test_a_stop_ends_the_server_quietly_at_every_stage(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest('while it starts', signal=sig.name):
                server = start()
                wait_until(lambda: loading_the_decoder(server), 'the modules to load')
                self.stop(server, sig)

            with self.subTest('while it listens', signal=sig.name):
                server = start()
                listening_port(server)
                self.assertEqual(self.stop(server, sig), '')

            for again in (None, signal.SIGINT, signal.SIGTERM):
                with self.subTest('during a session', signal=sig.name, again=again and again.name):
                    server = start()
                    port = listening_port(server)

                    async def session():
                        started = asyncio.Event()
                        client = asyncio.create_task(stream_until_closed(port, started))
                        await asyncio.wait_for(started.wait(), 20)
                        await asyncio.sleep(0.3)
                        await asyncio.get_running_loop().run_in_executor(None, self.stop, server, sig, again)
                        return await asyncio.wait_for(client, 10)

                    # The client is told the server goes away.
                    self.assertEqual(asyncio.run(session()), 1001)


class PortTest(unittest.TestCase):
    def test_a_port_it_cannot_have_is_one_line(self):
        taken = socket.socket()
        taken.bind(('127.0.0.1', 0))
        taken.listen()
        busy = str(taken.getsockname()[1])
        cases = [  # argument, exit status, words the line must hold
            (busy, 1, ['cannot listen on 127.0.0.1:' + busy, 'Address already in use']),
            ('70000', 2, ['not a port number: 70000']),
            ('-1', 2, ['not a port number: -1']),
            ('http', 2, ['not a port number: http']),
        ]
        try:
            for port, status, words in cases:
                with self.subTest(port=port):
                    expect_one_error_line(self, ['--port', port], status, words)
        finally:
            taken.close()


class CertificateTest(unittest.TestCase):
    def test_a_certificate_it_cannot_use_is_one_line(self):
        with tempfile.TemporaryDirectory(prefix='halvex_certs_') as d:
            cert, key = self_signed(d)
            missing = os.path.join(d, 'missing.pem')
            cases = [  # arguments, exit status, words the line must hold
                (['--cert', cert], 2, ['--cert and --key go together']),
                (['--key', key], 2, ['--cert and --key go together']),
                (['--cert', missing, '--key', key], 1, ['cannot use the certificate ' + missing,
                                                         'No such file']),
                # Each file in the other's place.
                (['--cert', key, '--key', cert], 1, ['cannot use the certificate ' + key]),
            ]
            for args, status, words in cases:
                with self.subTest(args=' '.join(args)):
                    expect_one_error_line(self, args, status, words)


def self_signed(directory):
    """A certificate for 127.0.0.1 (IP SAN) and its key, made here."""
    cert, key = os.path.join(directory, 'server.pem'), os.path.join(directory, 'server.key')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                    '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
                    '-keyout', key, '-out', cert], check=True, capture_output=True, timeout=60)
    return cert, key


async def handshake(url, context):
    """Opens a WebSocket connection and closes it again."""
    async with websockets.connect(url, ssl=context, open_timeout=20):
        pass


class ServingTest(unittest.TestCase):
    """What every service gets from the serving module."""

    def test_with_a_certificate_every_service_speaks_tls_only(self):
        with tempfile.TemporaryDirectory(prefix='halvex_certs_') as d:
            cert, key = self_signed(d)
            trusting = ssl.create_default_context(cafile=cert)
            for name, script in SERVICES.items():
                with self.subTest(service=name):
                    server = subprocess.Popen([sys.executable, script, '--port', '0', '--cert', cert, '--key', key],
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        port = listening_port(server, 'wss')
                        asyncio.run(handshake('wss://127.0.0.1:%d/v1/ws' % port, trusting))
                        with self.assertRaises(Exception, msg='a plain connection'):
                            asyncio.run(handshake('ws://127.0.0.1:%d/v1/ws' % port, None))
                    finally:
                        server.send_signal(signal.SIGTERM)
                        _, err = server.communicate(timeout=20)
                    self.assertEqual((server.returncode, err), (0, ''))

    def test_a_service_ends_with_the_process_that_started_it(self):
        # The starter prints the service's pid, then waits until it is killed,
        # as a test process that crashes.
        starter_code = ('import subprocess, sys; p = subprocess.Popen(sys.argv[1:]); '
                        'print(p.pid, flush=True); sys.stdin.read()')
        for name, script in SERVICES.items():
            with self.subTest(service=name):
                starter = subprocess.Popen([sys.executable, '-c', starter_code, sys.executable, script],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                service = int(starter.stdout.readline())
                try:
                    self.assertTrue(starter.stdout.readline().startswith('listening on ws://127.0.0.1:'))
                    starter.kill()
                    starter.wait()
                    wait_until(lambda: gone(service), 'the service to end', seconds=10)
                finally:
                    if not gone(service):
                        os.kill(service, signal.SIGKILL)
                    starter.stdin.close()
                    starter.stdout.close()


def gone(pid):
    """True once pid has ended (a zombie has)."""
    try:
        with open('/proc/%d/stat' % pid) as stat:
            return stat.read().rsplit(')', 1)[1].split()[0] == 'Z'
    except OSError:
        return True


# The demo's sample sentences, as phrases.
PHRASES = ['the quick brown fox jumps over the lazy dog', 'please call me back tomorrow morning',
           'the weather is nice today', 'i would like a cup of coffee']
SAMPLE_RATE = 16000


def speak(text, rate=SAMPLE_RATE):
    """`text` spoken by espeak-ng and converted to 16-bit mono PCM at `rate`."""
    with tempfile.TemporaryDirectory(prefix='halvex_speech_') as d:
        voice, out = os.path.join(d, 'voice.wav'), os.path.join(d, 'speech.wav')
        subprocess.run([os.environ['ESPEAK'], '-v', 'en-us', '-w', voice, text], check=True, capture_output=True,
                       timeout=60)
        # -D: no dither, so that every run hears the same audio.
        subprocess.run([os.environ['SOX'], '-D', voice, '-r', str(rate), '-c', '1', '-b', '16', out], check=True,
                       capture_output=True, timeout=60)
        with wave.open(out) as w:
            return w.readframes(w.getnframes())


def quiet(seconds, rate=SAMPLE_RATE):
    return bytes(2 * int(seconds * rate))


def millis(audio, rate=SAMPLE_RATE):
    return len(audio) * 1000 // (2 * rate)


async def converse(port, path, options, audio, rate=SAMPLE_RATE, real_time=False):
    """Sends the options, the audio as 10 ms frames (in real time or as fast
    as they go) and the end marker; returns the answers and the close code."""
    frame = rate // 100 * 2
    answers = []
    async with websockets.connect('ws://127.0.0.1:%d%s' % (port, path), max_size=None, open_timeout=20) as ws:
        await ws.send(json.dumps(options))

        async def read():
            try:
                async for message in ws:
                    answers.append(json.loads(message))
            except websockets.ConnectionClosed:
                pass

        reader = asyncio.create_task(read())
        try:
            start = time.monotonic()
            for at in range(0, len(audio), frame):
                if real_time:
                    await asyncio.sleep(max(0.0, start + at / (2.0 * rate) - time.monotonic()))
                await ws.send(audio[at:at + frame])
            await ws.send(json.dumps({'type': 'end'}))
        except websockets.ConnectionClosed:
            pass
        await asyncio.wait_for(reader, 120)
    return answers, ws.close_code


class ServedTest(unittest.TestCase):
    """One speech server for the class, started with ARGS."""
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.server = start(*cls.ARGS)
        cls.port = listening_port(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.send_signal(signal.SIGTERM)
        _, err = cls.server.communicate(timeout=20)
        assert (cls.server.returncode, err) == (0, ''), err

    def recognise(self, options, audio, **how):
        """The finals of a recognition session, checked for what every one
        must be: the last answer, after the end marker, a close with 1000."""
        answers, code = asyncio.run(converse(self.port, '/v1/ws', dict({'sample': '16k'}, **options), audio, **how))
        self.assertEqual(code, 1000, answers)
        finals = [a for a in answers if a['type'] == 'final']
        self.assertTrue(finals, answers)
        self.assertIs(answers[-1], finals[-1])
        return finals


def timeline(finals, offset=0):
    """(text, endMillis, [(word, start, end)]) of each final, times in ms
    less `offset`."""
    return [(f['text'], f['endMillis'] - offset,
             [(w['word'], round(w['start'] * 1000) - offset, round(w['end'] * 1000) - offset) for w in f['words']])
            for f in finals]


class RecognitionAnswersTest(ServedTest):
    def test_each_utterance_has_its_final_on_the_sessions_clock(self):
        first, second = speak(PHRASES[2]), speak(PHRASES[1])
        audio = first + quiet(1.5) + second
        pause = (millis(first), millis(first) + 1500)
        for name, options in (('phrases', {'phrases': PHRASES}), ('free-form', {})):
            with self.subTest(name):
                unmoved = None
                for offset in (0, 5000, 3600000):
                    finals = self.recognise(dict(options, offsetMillis=offset), audio)
                    answers = timeline(finals, offset)
                    ends = [end for _, end, _ in answers]
                    self.assertEqual(ends[-1], millis(audio), 'the last final covers the rest')
                    self.assertEqual(ends, sorted(set(ends)))
                    begin = 0
                    for _, end, words in answers:
                        for word, start, stop in words:
                            self.assertTrue(begin <= start <= stop <= end, (word, begin, start, stop, end))
                        begin = end
                    # An utterance ends in the pause between the sentences.
                    self.assertTrue(any(pause[0] <= end <= pause[1] for end in ends[:-1]), ends)
                    # The offset moves every time and nothing else.
                    unmoved = unmoved or answers
                    self.assertEqual(answers, unmoved, 'offsetMillis %d' % offset)
                if options:
                    self.assertEqual([text for text, _, _ in unmoved], [PHRASES[2], PHRASES[1]])

    def test_with_phrases_a_pause_inside_a_phrase_ends_no_utterance(self):
        audio = speak('please call me back') + quiet(1.0) + speak('tomorrow morning')
        self.assertEqual([f['text'] for f in self.recognise({'phrases': PHRASES}, audio)], [PHRASES[1]])
        # Free-form, the same pause ends one.
        self.assertGreaterEqual(len(self.recognise({}, audio)), 2)

    def test_audio_that_is_none_of_the_phrases_comes_out_empty(self):
        cases = [  # what is said
            PHRASES[3] + ' please',
            'the cat sat on the mat',
            'the old man walked slowly down the long road to the small village where his brother had lived for '
            'many years before the war came and changed everything for the family',
        ]
        for said in cases:
            with self.subTest(said=said):
                audio = speak(said)
                finals = self.recognise({'phrases': PHRASES}, audio)
                self.assertEqual([(f['text'], f['words']) for f in finals], [('', [])] * len(finals))
                self.assertEqual(finals[-1]['endMillis'], millis(audio))

    def test_silence_has_one_empty_final_at_either_rate(self):
        for sample, rate in (('16k', 16000), ('8k', 8000)):
            for options in ({'phrases': PHRASES}, {}):
                with self.subTest(sample=sample, phrases='phrases' in options):
                    answers, code = asyncio.run(converse(self.port, '/v1/ws', dict(options, sample=sample),
                                                         quiet(2.5, rate), rate))
                    self.assertEqual((answers, code), ([{'type': 'final', 'text': '', 'words': [],
                                                         'endMillis': 2500}], 1000))

    def test_offset_millis_is_a_number_of_milliseconds_for_both_services(self):
        audio = speak(PHRASES[2])
        for path, options in (('/v1/ws', {'sample': '16k'}), ('/ws/eval/', {'displayText': PHRASES[2]})):
            with self.subTest(path=path):
                taken, code = asyncio.run(converse(self.port, path, dict(options, offsetMillis=2500.0), audio))
                plain, _ = asyncio.run(converse(self.port, path, options, audio))
                self.assertEqual(code, 1000)
                if path == '/ws/eval/':
                    self.assertEqual(taken, plain, 'evaluation reports no times')
                for bad in ('2500', -1, True, None, [1]):
                    answers, code = asyncio.run(converse(self.port, path, dict(options, offsetMillis=bad), b''))
                    self.assertEqual((answers, code), ([{'type': 'error', 'message':
                                                        '"offsetMillis" is not a number of milliseconds from 0 up'}],
                                                       1011), bad)


class RealTimeOnlyTest(ServedTest):
    ARGS = ('--max-lead', '1')

    def test_audio_faster_than_real_time_is_refused(self):
        audio = speak(PHRASES[2]) + quiet(1.0)
        answers, code = asyncio.run(converse(self.port, '/v1/ws', {'phrases': PHRASES}, audio))
        self.assertEqual(code, 1011)
        self.assertEqual([a['type'] for a in answers][-1:], ['error'], answers)
        self.assertIn('audio arrives faster than real time', answers[-1]['message'])
        self.assertIn('(this service allows 1 s ahead)', answers[-1]['message'])
        # In real time the same audio is answered: the phrase at the pause
        # after it, then the rest.
        finals = self.recognise({'phrases': PHRASES}, audio, real_time=True)
        self.assertEqual([f['text'] for f in finals], [PHRASES[2], ''])

    def test_a_lead_that_is_no_number_of_seconds_is_one_line(self):
        for lead in ('x', '-1'):
            with self.subTest(lead=lead):
                expect_one_error_line(self, ['--max-lead', lead], 2, ['not a number of seconds: ' + lead])

if __name__ == '__main__':
    unittest.main(verbosity=2)
