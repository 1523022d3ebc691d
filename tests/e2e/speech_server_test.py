#!/usr/bin/python3
"""The speech server as a person runs it: stopped with Ctrl-C or SIGTERM at
any stage, and started with a port or a certificate it cannot have; and what
every service on the shared serving module does: TLS, and ending with the
process that started it.

Environment: SPEECH_SERVER, FAULTY_SERVER and LARGE_ANSWER_SERVER, the
services' scripts."""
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


if __name__ == '__main__':
    unittest.main(verbosity=2)
