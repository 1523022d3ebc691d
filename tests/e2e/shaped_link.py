#!/usr/bin/python3
"""A shaped network link between two network namespaces of this machine, as
a phone's network is: delay, a bandwidth cap with its queue, random loss,
and a blackout on demand. It starts a local service in the service's
namespace and prints that service's line, "listening on ws://127.0.0.1:PORT"
(or wss://), which then holds in the client's namespace: there the same
address leads across the link.

  shaped_link.py [--port N] [--delay MS] [--rate BYTES] [--queue BYTES]
                 [--loss PERCENT] [--congestion NAME] [--log FILE]
                 -- SCRIPT [ARGS...]

Needs root. The namespaces are named after this process's id:
hxlink-PID-c (the client's) and hxlink-PID-s (the service's). A program
runs in the client's with `ip netns exec hxlink-PID-c PROGRAM`.

How it is made, and why so:
- The two namespaces are joined by a tap device in each, plugged into a VDE
  switch of its own, and the two switches by wirefilter, which delays the
  frames (--delay, each way) and caps the bandwidth (--rate bytes a second
  each way, with a queue of --queue bytes; past it frames are dropped, as a
  bottleneck's queue does). Kernel TCP runs at both ends, so the client's
  socket meets the link's real round trip, window and losses: a user-space
  relay would end the client's TCP at itself and hide the link.
- TCP at both ends uses cubic, the congestion control Linux and Android
  default to (--congestion, set on the two routes across the link; a machine
  may default to another, such as bbr, which takes random loss far better).
- Loss (--loss) and the blackout are nftables rules on what each namespace
  sends out of its tap: `numgen random mod 100 < N drop`, and `drop`.
- Each tap sends at 20 Mbit/s at most (a tbf queueing discipline), as a
  device's own interface does; unpaced, TCP's bursts would overflow the
  datagram queues between VDE's parts, a loss no real link has (their
  queues are made long too).
- Both sides speak 127.0.0.1 only. The service binds 127.0.0.1 in its
  namespace, as everywhere else; in the client's namespace a policy rule
  sends TCP to 127.0.0.1:PORT across the link (ahead of the local table),
  and route_localnet lets the loopback address cross it. The tap addresses
  (169.254.77.1 and .2, link-local) exist only inside these namespaces, so
  nothing leaves the machine, and nothing the project runs names another
  host.

On SIGUSR1 the blackout begins: nothing crosses either way from then on, and
"fault TIME" (seconds since the epoch) is appended to --log; on SIGUSR2 it
ends (the link as it was, --loss included), and "heal TIME" is appended. On SIGTERM or
SIGINT, or when the process that started it ends, it stops the service
(SIGTERM), takes the link down and ends with status 0, after appending
"carried UP DOWN SECONDS" to --log: the bytes that reached the service's and
the client's tap, and the seconds the link was up.

When this machine cannot make the link (not root, no network namespaces, no
tap devices, no vde_switch, wirefilter or nft), its one line on standard
output is "unavailable: REASON" and it ends with status 77.
"""
import argparse
import errno
import os
import select
import shutil
import signal
import subprocess
import sys
import time

STARTER = os.getppid()
UNAVAILABLE = 77
PREFIX = 'hxlink-'
CLIENT_ADDRESS = '169.254.77.1'
SERVICE_ADDRESS = '169.254.77.2'
ROUTE_TABLE = '77'
TAP = {'c': 'tapc', 's': 'taps'}
DGRAM_QUEUE = 8192
INTERFACE_RATE = '20mbit'


def unavailable(reason):
    print('unavailable: ' + reason, flush=True)
    sys.exit(UNAVAILABLE)


def fail(message):
    print('shaped_link: error: ' + message, file=sys.stderr, flush=True)
    sys.exit(1)


def tool(name):
    found = shutil.which(name) or next(
        (p for p in ('/usr/sbin/' + name, '/sbin/' + name, '/usr/bin/' + name) if os.access(p, os.X_OK)), None)
    if found is None:
        unavailable('no %s here (Debian: %s)' % (name, {'nft': 'nftables', 'ip': 'iproute2'}.get(name, 'vde2')))
    return found


class Link:
    def __init__(self, args):
        self.args = args
        self.ip = tool('ip')
        self.nft = tool('nft')
        self.vde_switch = tool('vde_switch')
        self.wirefilter = tool('wirefilter')
        self.name = PREFIX + str(os.getpid())
        self.ns = {side: self.name + '-' + side for side in 'cs'}
        self.dir = None
        self.children = []
        self.keep_alive = None  # the write end of the children's stdin
        self.service = None
        self.up_since = None

    def run(self, *argv, ns=None, stdin=None, check=True):
        full = ([self.ip, 'netns', 'exec', self.ns[ns]] if ns else []) + list(argv)
        done = subprocess.run(full, input=stdin, capture_output=True, text=True)
        if check and done.returncode != 0:
            raise RuntimeError('%s: %s' % (' '.join(argv), (done.stderr or done.stdout).strip()))
        return done

    def make(self):
        self.dir = '/tmp/' + self.name
        os.makedirs(self.dir, exist_ok=True)
        for side in 'cs':
            made = self.run(self.ip, 'netns', 'add', self.ns[side], check=False)
            if made.returncode != 0:
                unavailable('cannot make a network namespace: ' + made.stderr.strip())
            self.run(self.ip, '-n', self.ns[side], 'link', 'set', 'lo', 'up')
        # VDE's parts hand frames over in Unix datagrams, which a queue of
        # 10 (the default) drops in bursts, a loss no real link has: the
        # queues are long in both namespaces, where all of them run.
        for side in 'cs':
            self.run('sh', '-c', 'echo %d > /proc/sys/net/unix/max_dgram_qlen' % DGRAM_QUEUE, ns=side)
        # The children read a pipe that only this process writes: when it
        # ends, however it ends, they see the end of their input and quit.
        read_end, self.keep_alive = os.pipe()
        for side in 'cs':
            self.spawn([self.ip, 'netns', 'exec', self.ns[side], self.vde_switch, '-s', self.socket(side),
                        '-t', TAP[side]], read_end)
        for side in 'cs':
            self.wait_for(lambda: os.path.exists(os.path.join(self.socket(side), 'ctl')),
                          'the VDE switch of ' + self.ns[side])
            self.wait_for(lambda: self.run(self.ip, '-n', self.ns[side], 'link', 'show', TAP[side],
                                           check=False).returncode == 0,
                          'the tap device of ' + self.ns[side])
        shaping = []
        if self.args.delay:
            shaping += ['-d', '%g' % self.args.delay]
        if self.args.rate:
            shaping += ['-b', str(self.args.rate)]
        if self.args.queue:
            shaping += ['-c', str(self.args.queue)]
        self.spawn([self.ip, 'netns', 'exec', self.ns['c'], self.wirefilter, '-v',
                    self.socket('c') + ':' + self.socket('s')] + shaping, read_end)
        os.close(read_end)
        for side, mine, theirs in (('c', CLIENT_ADDRESS, SERVICE_ADDRESS), ('s', SERVICE_ADDRESS, CLIENT_ADDRESS)):
            ns, tap = self.ns[side], TAP[side]
            self.run(self.ip, '-n', ns, 'addr', 'add', mine + '/30', 'dev', tap)
            self.run(self.ip, '-n', ns, 'link', 'set', tap, 'up')
            # A device's own interface is not infinitely fast: at 20 Mbit/s a
            # burst of TCP's leaves as a radio sends it, not all at once into
            # VDE's datagram sockets, which would drop much of it.
            paced = self.run('tc', 'qdisc', 'add', 'dev', tap, 'root', 'tbf', 'rate', INTERFACE_RATE, 'burst',
                             '32kb', 'latency', '5s', ns=side, check=False)
            if paced.returncode != 0:
                unavailable('no tbf queueing discipline: ' + paced.stderr.strip())
            # 127.0.0.1 may cross the tap; in the client's namespace it comes
            # back as a source that is local there.
            self.run('sh', '-c', 'for f; do echo 1 > /proc/sys/net/ipv4/conf/$f; done', 'sh', 'all/route_localnet',
                     tap + '/route_localnet', tap + '/accept_local', ns=side)
            loss = ('oifname "%s" numgen random mod 100 < %d drop' % (tap, self.args.loss)
                    if self.args.loss else '')
            ruleset = ('table inet hxlink {\n chain out {\n  type filter hook output priority 0; policy accept;\n'
                       '  %s\n }\n}\n' % loss)
            made = self.run(self.nft, '-f', '-', ns=side, stdin=ruleset, check=False)
            if made.returncode != 0:
                unavailable('nftables refuses a rule: ' + made.stderr.strip())
        # Each side knows the other's hardware address: a phone asks its own
        # network for that, not across the long link, so no ARP crosses it.
        macs = {}
        for side in 'cs':
            shown = self.run(self.ip, '-n', self.ns[side], 'link', 'show', TAP[side]).stdout
            macs[side] = shown.split('link/ether', 1)[1].split()[0]
        for side, other, address in (('c', 's', SERVICE_ADDRESS), ('s', 'c', CLIENT_ADDRESS)):
            self.run(self.ip, '-n', self.ns[side], 'neigh', 'replace', address, 'lladdr', macs[other], 'dev',
                     TAP[side], 'nud', 'permanent')
        # The service's answers go back by its route to the client; a route's
        # own congestion control needs no change to the machine's defaults.
        congestion = self.run(self.ip, '-n', self.ns['s'], 'route', 'replace', CLIENT_ADDRESS[:-1] + '0/30', 'dev',
                              TAP['s'], 'src', SERVICE_ADDRESS, 'congctl', self.args.congestion, check=False)
        if congestion.returncode != 0:
            unavailable('no TCP congestion control "%s" here: %s' % (self.args.congestion,
                                                                     congestion.stderr.strip()))
        self.up_since = time.monotonic()

    def spawn(self, argv, stdin):
        self.children.append(subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.PIPE))

    def socket(self, side):
        return os.path.join(self.dir, 'switch-' + side)

    def wait_for(self, ready, what):
        deadline = time.monotonic() + 10
        while not ready():
            for child in self.children:
                if child.poll() is not None:
                    message = child.stderr.read().decode(errors='replace').strip()
                    if 'tun' in message.lower() or 'tap' in message.lower():
                        unavailable('no tap device: ' + message)
                    fail('%s ended: %s' % (child.args[-1], message))
            if time.monotonic() > deadline:
                fail('%s did not come up' % what)
            time.sleep(0.02)

    def route_to(self, port):
        """TCP to 127.0.0.1:port in the client's namespace goes across."""
        ns = self.ns['c']
        self.run(self.ip, '-n', ns, 'route', 'add', '127.0.0.1/32', 'via', SERVICE_ADDRESS, 'dev', TAP['c'],
                 'src', CLIENT_ADDRESS, 'table', ROUTE_TABLE, 'congctl', self.args.congestion)
        self.run(self.ip, '-n', ns, 'rule', 'add', 'pref', '10', 'to', '127.0.0.1', 'ipproto', 'tcp', 'dport',
                 str(port), 'lookup', ROUTE_TABLE)
        # The local table after that rule, else it would keep 127.0.0.1 here.
        self.run(self.ip, '-n', ns, 'rule', 'add', 'pref', '100', 'lookup', 'local')
        self.run(self.ip, '-n', ns, 'rule', 'del', 'pref', '0')

    def start_service(self, command):
        self.service = subprocess.Popen(
            [self.ip, 'netns', 'exec', self.ns['s'], sys.executable] + command[:1]
            + ['--port', str(self.args.port)] + command[1:],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.service.stdout.readline().decode(errors='replace').strip()
        if not line.startswith('listening on ') or ':' not in line[len('listening on '):]:
            fail('the service did not start: "%s"' % line)
        self.route_to(int(line.rsplit(':', 1)[1]))
        return line

    def blackout(self):
        for side in 'cs':
            self.run(self.nft, 'insert', 'rule', 'inet', 'hxlink', 'out', 'oifname', TAP[side], 'drop', ns=side)
        if self.args.log:
            with open(self.args.log, 'a') as log:
                log.write('fault %.6f\n' % time.time())

    def heal(self):
        for side in 'cs':
            self.run(self.nft, 'flush', 'chain', 'inet', 'hxlink', 'out', ns=side)
            if self.args.loss:
                self.run(self.nft, 'add', 'rule', 'inet', 'hxlink', 'out', 'oifname', TAP[side], 'numgen', 'random',
                         'mod', '100', '<', str(self.args.loss), 'drop', ns=side)
        if self.args.log:
            with open(self.args.log, 'a') as log:
                log.write('heal %.6f\n' % time.time())

    def carried(self):
        """Bytes that arrived at the service's tap and at the client's."""
        got = []
        for side in 'sc':
            path = '/sys/class/net/%s/statistics/rx_bytes' % TAP[side]
            done = self.run('cat', path, ns=side, check=False)
            got.append(done.stdout.strip() or '0')
        return got

    def take_down(self):
        if self.service is not None and self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(10)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        if self.args.log and self.up_since is not None:
            up, down = self.carried()
            with open(self.args.log, 'a') as log:
                log.write('carried %s %s %.3f\n' % (up, down, time.monotonic() - self.up_since))
        if self.keep_alive is not None:
            os.close(self.keep_alive)
            self.keep_alive = None
        for child in self.children:
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        for side in 'cs':
            self.run(self.ip, 'netns', 'del', self.ns[side], check=False)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def remove_stale(ip):
    """Namespaces of a link whose process is gone (it was killed)."""
    try:
        names = os.listdir('/run/netns')
    except OSError:
        return
    for name in names:
        parts = name.split('-')
        if len(parts) != 3 or parts[0] + '-' != PREFIX or not parts[1].isdigit():
            continue
        try:
            os.kill(int(parts[1]), 0)
        except OSError as e:
            if e.errno == errno.ESRCH:
                subprocess.run([ip, 'netns', 'del', name], capture_output=True)
                shutil.rmtree('/tmp/' + PREFIX + parts[1], ignore_errors=True)


def arguments():
    class Parser(argparse.ArgumentParser):
        def error(self, message):
            print('shaped_link: error: %s (try --help)' % message, file=sys.stderr)
            sys.exit(2)

    parser = Parser(prog='shaped_link', description='A shaped link between two network namespaces.')
    parser.add_argument('--port', type=int, default=0, help='the service\'s port; 0 lets it pick one')
    parser.add_argument('--delay', type=float, default=0, help='milliseconds added each way')
    parser.add_argument('--rate', type=int, default=0, help='bytes a second each way; 0: no cap')
    parser.add_argument('--queue', type=int, default=0, help='the bottleneck\'s queue in bytes; 0: none set')
    parser.add_argument('--loss', type=int, default=0, help='percent of packets dropped each way')
    parser.add_argument('--congestion', default='cubic',
                        help='the TCP congestion control at both ends (default cubic, Linux\'s and Android\'s)')
    parser.add_argument('--log', help='where "fault TIME" and "carried ..." lines go')
    parser.add_argument('service', nargs=argparse.REMAINDER, help='-- SCRIPT [ARGS...]')
    args = parser.parse_args()
    if args.service[:1] == ['--']:
        args.service = args.service[1:]
    if not args.service:
        parser.error('no service given after --')
    if not 0 <= args.loss <= 100:
        parser.error('--loss is a percentage')
    return args


def main():
    args = arguments()
    if os.geteuid() != 0:
        unavailable('not root: network namespaces need root')
    if not os.path.exists('/dev/net/tun'):
        unavailable('no /dev/net/tun: no tap devices here')
    link = Link(args)
    remove_stale(link.ip)
    stop = []
    blackout = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGUSR1, lambda *_: blackout.append(1))
    signal.signal(signal.SIGUSR2, lambda *_: blackout.append(0))
    try:
        link.make()
        print(link.start_service(args.service), flush=True)
        while not stop and os.getppid() == STARTER and link.service.poll() is None:
            while blackout:
                if blackout.pop(0):
                    link.blackout()
                else:
                    link.heal()
            try:
                select.select([], [], [], 0.2)
            except InterruptedError:
                pass
    except RuntimeError as e:
        link.take_down()
        fail(str(e))
    except SystemExit:
        link.take_down()
        raise
    link.take_down()
    sys.exit(0)


if __name__ == '__main__':
    main()
