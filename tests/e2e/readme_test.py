#!/usr/bin/python3
"""The documentation's commands do what it says, and its labels and links hold.

Environment: SOURCE_DIR and BUILD_DIR (the tree under test), READMES (the
pages whose test labels and links are checked, separated by ":"), CTEST,
HOSTS_FILE."""
import glob
import json
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import unittest

SOURCE = os.environ['SOURCE_DIR']
BUILD = os.environ['BUILD_DIR']
README_PORT = '8765'
# The page that holds the by-hand commands, and its section.
BY_HAND_PAGE = 'tools/demo_host/README.md'
BY_HAND_SECTION = '## Running the pieces by hand'
# Every page a reader may meet; bench/README.md only where the benchmarks are built.
PAGE_PATTERNS = ('README.md', 'docs/*.md', 'tools/*/README.md')


def pages():
    return os.environ['READMES'].split(':')


def section(text, heading):
    start = text.index('\n' + heading + '\n')
    level = heading.split(' ', 1)[0]
    end = re.compile(r'^#{1,%d} ' % len(level), re.M).search(text, start + len(heading) + 2)
    return text[start:end.start() if end else len(text)]


def fenced_blocks(text):
    return [b.replace('\\\n', ' ') for b in re.findall(r'^```\n(.*?)^```$', text, re.M | re.S)]


def free_port():
    """A port free now, below the range the system hands out for port 0, so
    that no other test's server or connection takes it before ours binds."""
    with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
        first_ephemeral = int(f.read().split()[0])
    ports = list(range(max(1024, first_ephemeral - 12000), first_ephemeral))
    random.shuffle(ports)
    for port in ports:
        with socket.socket() as s:
            try:
                s.bind(('127.0.0.1', port))
            except OSError:
                continue
            return str(port)
    raise RuntimeError('no free port below %d' % first_ephemeral)


def events(output, key):
    found = []
    for line in output.splitlines():
        m = re.match(r'\[ *[0-9.]+ s\] (\S+) (.*)$', line)
        if m and m.group(1) == key:
            found.append(json.loads(m.group(2)))
    return found


class ByHandCommandsTest(unittest.TestCase):
    def run_by_hand(self, top, server_command, demo_commands, port):
        server = subprocess.Popen(['bash', '-c', server_command], cwd=top, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertEqual(server.stdout.readline(), 'listening on ws://127.0.0.1:%s\n' % port)
            env = dict(os.environ, JAVA_TOOL_OPTIONS='-Xcheck:jni -Djdk.net.hosts.file=' +
                       os.environ['HOSTS_FILE'])
            demo = subprocess.run(['bash', '-e', '-c', demo_commands], cwd=top, env=env,
                                  capture_output=True, text=True, timeout=240)
            print(demo.stdout + demo.stderr)
        finally:
            # Ctrl-C: the terminal signals the whole foreground group.
            if server.poll() is None:
                os.killpg(server.pid, signal.SIGINT)
            _, server_errors = server.communicate(timeout=20)
        return demo, server, server_errors

    def test_the_commands_run_as_written(self):
        with open(os.path.join(SOURCE, BY_HAND_PAGE)) as f:
            blocks = fenced_blocks(section(f.read(), BY_HAND_SECTION))
        self.assertEqual(len(blocks), 2, 'one block for the server, one for the demo host')
        server_command, demo_commands = blocks
        self.assertIn('--port ' + README_PORT, server_command)
        # Without --host the session files' own endpoint must be the same one.
        for name, init in (('recognition.json', 'init_asr'), ('evaluation.json', 'init_eval')):
            with open(os.path.join(SOURCE, 'tools/demo_host/sessions', name)) as f:
                host = json.load(f)[init]['host']
            self.assertTrue(host.startswith('ws://127.0.0.1:%s/' % README_PORT), host)

        # Run from a top directory laid out as the page's: the sources' tools
        # and this tree as build/demo. Another port, as the page says to
        # change it, so that nothing else on the machine gets in the way.
        port = free_port()
        with tempfile.TemporaryDirectory(prefix='halvex_readme_') as top:
            os.symlink(os.path.join(SOURCE, 'tools'), os.path.join(top, 'tools'))
            os.mkdir(os.path.join(top, 'build'))
            os.symlink(BUILD, os.path.join(top, 'build', 'demo'))
            demo, server, server_errors = self.run_by_hand(top, server_command.replace(README_PORT, port),
                                                           demo_commands.replace(README_PORT, port), port)
        self.assertEqual(demo.returncode, 0)
        with open(os.path.join(SOURCE, 'tools/samples/sentences.txt')) as f:
            first_sentence = f.readline().strip()
        finals = [e for e in events(demo.stdout, 'asr_result') if e.get('type') == 'final']
        self.assertEqual([e['text'] for e in finals], [first_sentence])
        scores = [e['score'] for e in events(demo.stdout, 'eval_result')]
        self.assertEqual(len(scores), 1, demo.stdout)
        self.assertGreaterEqual(scores[0], 80.0)
        self.assertEqual(demo.stdout.count('demo_host: session ended'), 2)
        for complaint in ('WARNING in native method', 'FATAL ERROR in native method', 'on the calling thread'):
            self.assertNotIn(complaint, demo.stdout + demo.stderr)
        self.assertEqual((server.returncode, server_errors), (0, ''))


def named_labels(text):
    """The CTest labels a text names: in ctest's -L and -LE, or as "label `x`"."""
    found = set(re.findall(r'\bctest\b[^`\n]*?\s-LE?\s+(\w+)', text))
    found |= set(re.findall(r'\blabel(?:s|led)?\s+`(\w+)`', text))
    return found


class TestLabelsTest(unittest.TestCase):
    def ctest(self, *args):
        run = subprocess.run([os.environ['CTEST'], '--test-dir', BUILD, *args], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_every_page_is_read(self):
        listed = set(map(os.path.realpath, pages()))
        for pattern in PAGE_PATTERNS:
            for path in glob.glob(os.path.join(SOURCE, pattern)):
                with self.subTest(page=os.path.relpath(path, SOURCE)):
                    self.assertIn(os.path.realpath(path), listed, 'not in READMES: reconfigure')

    def test_every_label_the_readmes_name_selects_tests(self):
        labels = set()
        for path in pages():
            with open(path) as f:
                labels |= named_labels(f.read())
        self.assertIn('e2e', labels)
        for label in sorted(labels):
            with self.subTest(label=label):
                total = re.search(r'^Total Tests: (\d+)$', self.ctest('-N', '-L', label), re.M)
                self.assertGreater(int(total.group(1)), 0, '`ctest -L %s` selects nothing' % label)

    def test_the_demo_host_tests_carry_both_labels_and_their_timeout(self):
        tests = json.loads(self.ctest('--show-only=json-v1'))['tests']
        suite = [t for t in tests if os.path.basename((t.get('command') or [''])[0]) == 'halvex_e2e_tests']
        self.assertTrue(suite, 'no test runs halvex_e2e_tests: is it built?')
        for t in suite:
            properties = {p['name']: p['value'] for p in t.get('properties', [])}
            with self.subTest(test=t['name']):
                self.assertEqual(sorted(properties.get('LABELS', [])), ['e2e', 'jvm'])
                self.assertEqual(properties.get('TIMEOUT'), 300)


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r'[^\w\- ]', '', heading.strip().lower())
    return text.replace(' ', '-')


def anchors(text):
    text = re.sub(r'^```.*?^```$', '', text, flags=re.M | re.S)
    return {slug(h) for h in re.findall(r'^#+ (.*)$', text, re.M)}


def links(text):
    """The relative links of a page: (target path or '', anchor or '')."""
    text = re.sub(r'^```.*?^```$', '', text, flags=re.M | re.S)
    text = re.sub(r'`[^`\n]*`', '', text)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'[a-z]+:', target):
            continue
        path, _, anchor = target.partition('#')
        yield path, anchor


class LinksTest(unittest.TestCase):
    def test_every_link_between_the_pages_resolves(self):
        for page in pages():
            with open(page) as f:
                text = f.read()
            for path, anchor in links(text):
                target = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                with self.subTest(page=os.path.relpath(page, SOURCE), link=path + '#' + anchor):
                    self.assertTrue(os.path.exists(target), 'no such file')
                    if anchor and target.endswith('.md'):
                        with open(target) as f:
                            self.assertIn(anchor, anchors(f.read()), 'no such heading')


if __name__ == '__main__':
    unittest.main(verbosity=2)
