#!/usr/bin/python3
"""Runs whole recognition sessions of the demo host over a shaped link
(shaped_link.py) and tallies how they end: the figures behind the network
rows of the layer's pages. Needs root.

  link_runs.py --build DIR [--runs N] [--parallel N] [--fast] [--tls]
               [--seconds S] [--jvm-option OPTION]... [--blackout-at S]
               [--service SCRIPT --path PATH] -- LINK OPTIONS...

Each run has a link of its own, made with the LINK OPTIONS (e.g. --delay 600,
--rate 8000 --queue 65536, --loss 15), and a speech service behind it; the
recording is the first sample sentence, a second in, padded with silence to
--seconds (20). It prints one line per run: "pass" when the transcript is
the sentence, else how the session ended, with the seconds from the start
of the run, and what reached the service over the link
(kB and kB/s while the link was up); then the tally. --blackout-at S cuts
the link S seconds after the demo host starts, and the line gives the time
from the cut to the error. --service and --path run another service behind
the link (e.g. tests/e2e/faulty_server.py and /silent).
"""
import argparse
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..')
SERVICE = os.path.join(ROOT, 'tools', 'speech_server', 'speech_server.py')
SESSION = os.path.join(ROOT, 'tools', 'demo_host', 'sessions', 'recognition.json')
HOSTS = os.path.join(HERE, 'hosts')
LINK = os.path.join(HERE, 'shaped_link.py')
# Debian's, which has the service's modules.
PYTHON = '/usr/bin/python3'


def recording(build, seconds, path):
    with wave.open(os.path.join(build, 'samples', 'sentence1-16k.wav')) as w:
        rate, speech = w.getframerate(), w.readframes(w.getnframes())
    lead = b'\0\0' * rate
    tail = b'\0' * max(0, int(seconds * rate) * 2 - len(lead) - len(speech))
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(lead + speech + tail)
    with open(os.path.join(ROOT, 'tools', 'samples', 'sentences.txt')) as f:
        return f.readline().strip()


def certificate(folder):
    """A CA, a certificate for 127.0.0.1 and a trust store of the CA."""
    def run(*argv):
        subprocess.run(argv, check=True, capture_output=True)

    key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    ca, ca_key = os.path.join(folder, 'ca.pem'), os.path.join(folder, 'ca.key')
    cert, cert_key = os.path.join(folder, 'cert.pem'), os.path.join(folder, 'cert.key')
    run('openssl', 'req', '-x509', *key, '-days', '2', '-subj', '/CN=link runs CA', '-addext',
        'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign', '-keyout', ca_key,
        '-out', ca)
    ext = os.path.join(folder, 'ext')
    with open(ext, 'w') as f:
        f.write('subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
    csr = os.path.join(folder, 'csr')
    run('openssl', 'req', '-new', *key, '-subj', '/CN=127.0.0.1', '-keyout', cert_key, '-out', csr)
    run('openssl', 'x509', '-req', '-in', csr, '-CA', ca, '-CAkey', ca_key, '-set_serial', '2', '-days', '2',
        '-extfile', ext, '-out', cert)
    store = os.path.join(folder, 'trust.p12')
    run('keytool', '-importcert', '-noprompt', '-alias', 'ca', '-file', ca, '-keystore', store,
        '-storetype', 'PKCS12', '-storepass', 'changeit')
    trust = ['-Djavax.net.ssl.trustStore=' + store, '-Djavax.net.ssl.trustStorePassword=changeit',
             '-Djavax.net.ssl.trustStoreType=PKCS12']
    return ['--cert', cert, '--key', cert_key], trust


def one_run(args, n, wav, sentence, tls):
    log = os.path.join(args.folder, 'link%d.log' % n)
    link = subprocess.Popen([PYTHON, LINK] + args.link + ['--log', log, '--', args.service] + tls[0],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    line = link.stdout.readline().decode().strip()
    if not line.startswith('listening on '):
        link.wait()
        return 'link failed: %s %s' % (line, link.stderr.read().decode().strip())
    url = line[len('listening on '):] + args.path
    demo = [os.path.join(args.build, 'tools', 'demo_host', 'demo_host'), '--session', SESSION, '--host', url,
            '--wav', wav, '--jvm-option', '-Djdk.net.hosts.file=' + HOSTS]
    if args.fast:
        demo.append('--fast')
    for option in tls[1] + args.jvm_option:
        demo += ['--jvm-option', option]
    started = time.monotonic()
    demo = subprocess.Popen(['ip', 'netns', 'exec', 'hxlink-%d-c' % link.pid] + demo, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    if args.blackout_at is not None:
        cut = threading.Timer(args.blackout_at, lambda: link.send_signal(signal.SIGUSR1))
        cut.start()
    # Each line with when it came, for the time from the blackout to the error.
    lines = [(time.time(), l) for l in demo.stdout]
    err = demo.stderr.read()
    status = demo.wait()
    wall = ' in %.1f s' % (time.monotonic() - started)
    if args.blackout_at is not None:
        cut.cancel()
    link.terminate()
    link.wait()
    carried = ''
    fault = None
    with open(log) as f:
        for l in f:
            if l.startswith('carried '):
                up, _, seconds = l.split()[1:]
                carried = ' [%.0f kB up, %.1f kB/s over %.0f s]' % (int(up) / 1000, int(up) / 1000 / float(seconds),
                                                                      float(seconds))
            if l.startswith('fault '):
                fault = float(l.split()[1])
    out = ''.join(l for _, l in lines)
    got = re.search(r'^transcript: (.*)$', out, re.M)
    if status == 0 and got and got.group(1) == sentence:
        return 'pass%s%s' % (wall, carried)
    for at, l in lines:
        error = re.match(r'^\[ *([0-9.]+) s\] error (.*)$', l)
        if error:
            since = ' (%.1f s after the blackout)' % (at - fault) if fault else ''
            return 'fail at %s s%s%s: %s%s' % (error.group(1), since, wall, error.group(2), carried)
    return 'fail (exit %d)%s: %s%s' % (status, wall, (err.strip().splitlines() or [''])[-1], carried)


def main():
    parser = argparse.ArgumentParser(description='Sessions over a shaped link, tallied.')
    parser.add_argument('--build', required=True)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--parallel', type=int, default=1)
    parser.add_argument('--fast', action='store_true')
    parser.add_argument('--tls', action='store_true')
    parser.add_argument('--seconds', type=float, default=20)
    parser.add_argument('--jvm-option', action='append', default=[])
    parser.add_argument('--blackout-at', type=float, help='seconds from the demo host\'s start to a blackout')
    parser.add_argument('--service', default=SERVICE, help='the service\'s script (default: the speech server)')
    parser.add_argument('--path', default='/v1/ws?', help='the URL path of the session')
    parser.add_argument('link', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    args.link = args.link[1:] if args.link[:1] == ['--'] else args.link
    with tempfile.TemporaryDirectory(prefix='link_runs.') as folder:
        args.folder = folder
        wav = os.path.join(folder, 'recording.wav')
        sentence = recording(args.build, args.seconds, wav)
        tls = certificate(folder) if args.tls else ([], [])
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            results = list(pool.map(lambda n: one_run(args, n, wav, sentence, tls), range(args.runs)))
    for n, r in enumerate(results):
        print('run %d: %s' % (n + 1, r))
    passed = sum(r.startswith('pass') for r in results)
    print('%s %s%s%s %s: %d of %d pass' % (' '.join(args.link), 'wss' if args.tls else 'ws',
                                            ' fast' if args.fast else ' real time',
                                            '' if args.blackout_at is None else ' blackout at %g s' % args.blackout_at,
                                            ' '.join(args.jvm_option), passed, len(results)))


if __name__ == '__main__':
    main()
