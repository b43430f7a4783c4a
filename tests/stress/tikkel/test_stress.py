"""Stress: the timer under churn, storms, signals and stuck locks.

Each scenario runs in child interpreters bounded in time and prints its
figures (lines starting with FIGURE) besides asserting what must hold.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'python'))
import harness  # noqa: E402


def figure(name, **values):
    sys.stderr.write('FIGURE %s (Python %d.%d): %s\n' % (
        (name,) + harness.VERSION +
        (', '.join('%s=%s' % kv for kv in sorted(values.items())),)))


def schedule(r, interval_ms, began, stopped):
    """Figures of the calls a run's callback marked (mark_call), against the
    schedule rebuilt from the output, slow-downs included, and anchored on
    the earliest call: how many calls came before their deadline counted
    from `began` (when timeout_add was called; the schedule cannot start
    before it), and how many deadlines had no call of their own: the whole
    intervals by which the last call lags the schedule (a lost tick makes
    every later call one interval late), plus those due between the last
    call and `stopped` (less 50 ms for the stop to land)."""
    pairs = harness.calls(r.timer_lines, interval_ms)
    step = interval_ms / 1000.0
    for line in r.timer_lines:
        m = harness.SLOW_RE.match(line)
        if m:
            step = int(m.group(2)) / 1000.0
    start = harness.anchor(pairs)
    last, due = pairs[-1]
    early = sum(1 for t, offset in pairs
                if t < began + offset - harness.CLOCK_GRAIN)
    # A lost tick leaves every later call a whole interval or more behind;
    # a last call that is late by less is only late.
    lag = int((last - start - due) / step)
    tail = max(0, int((stopped - 0.05 - start - due) / step))
    return {'calls': len(pairs), 'early': early, 'missed': lag + tail,
            'slowdowns': sum(1 for l in r.timer_lines
                             if harness.SLOW_RE.match(l))}


def values(r, prefix):
    """The key=value words of the child's line that starts with prefix."""
    for line in r.timer_lines:
        if line.startswith(prefix):
            return dict(w.split('=', 1) for w in line.split()[1:])
    raise AssertionError('no %r line in %r' % (prefix, r))


class StressTest(unittest.TestCase):

    def test_start_stop_storm_from_eight_threads(self):
        r = harness.scenario('''
import random, threading
state = {'inside': 0, 'overlaps': 0, 'calls': 0}
lock = threading.Lock()
def f():
    with lock:
        state['inside'] += 1
        state['overlaps'] += state['inside'] > 1
    time.sleep(0.001)            # lets the interpreter lock go
    with lock:
        state['calls'] += 1
        state['inside'] -= 1
ops = [0]
def storm(seed):
    rng = random.Random(seed)
    end = mono() + 10
    while mono() < end:
        if rng.random() < 0.5:
            tikkel.timeout_add(rng.choice([0, 1, 2, 5]), f)
        else:
            tikkel.stop()
        ops[0] += 1
        time.sleep(rng.uniform(0, 0.002))
workers = [threading.Thread(target=storm, args=(i,)) for i in range(8)]
for w in workers: w.start()
for w in workers: w.join()
calls = state['calls']
# And once the storm is over, a timer calls again.
tikkel.timeout_add(1, f)
after = wait_until(lambda: state['calls'] > calls, timeout=10)
tikkel.stop()
settled = wait_until(lambda: threads() == 1, timeout=10)
report('storm', 'ops=%d' % ops[0], 'calls=%d' % calls,
       'overlaps=%d' % state['overlaps'], 'threads_left=%d' % (threads() - 1),
       'settled=%s' % settled, 'called_after=%s' % after)
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        v = values(r, 'storm')
        figure('start/stop storm', **v)
        self.assertEqual(v['overlaps'], '0')
        self.assertEqual(v['threads_left'], '0')
        self.assertEqual(v['called_after'], 'True')
        # Under ThreadSanitizer, and under emulation (harness.py), a new
        # thread takes milliseconds to start, and most workers meet a stop
        # before their first call (1 to 3 calls in 16,000 operations under
        # ThreadSanitizer here): there the storm's own calls are not
        # counted on.
        slow_start = (os.environ.get('TIKKEL_SANITIZE') == 'thread' or
                      harness.EMULATED)
        if not slow_start:
            self.assertGreater(int(v['calls']), 100)

    def test_signal_storm_at_the_worker(self):
        r = harness.scenario('''
import signal
handled = [0]
def on_usr1(signum, frame):
    handled[0] += 1
signal.signal(signal.SIGUSR1, on_usr1)
import platform, struct, threading
# gettid's and tgkill's system call numbers, which differ by architecture;
# a 32-bit ARM program has ARM's, whichever kernel it runs on.
SYSCALLS = {('x86_64', 8): (186, 234), ('aarch64', 8): (178, 131),
            ('arm', 4): (224, 268)}
machine = platform.machine()
bits = struct.calcsize('P')
if bits == 4 and machine.startswith(('arm', 'aarch64')):
    machine = 'arm'
if (machine, bits) not in SYSCALLS:
    raise SystemExit('gettid and tgkill: no system call numbers known for '
                     '%s with %d-byte pointers' % (machine, bits))
SYS_gettid, SYS_tgkill = SYSCALLS[machine, bits]
syscall = _libc.syscall         # made here: on 3.13t ctypes' objects are not
                                # safe to make in two threads at once
gettid = getattr(threading, 'get_native_id', lambda: syscall(SYS_gettid))
tid = []
known = threading.Event()
def f():
    if not tid:
        tid.append(gettid())
        known.set()
    mark_call()
began = mono()
tikkel.timeout_add(10, f)
known.wait(10)
sent, end = 0, mono() + 5
while mono() < end:
    syscall(SYS_tgkill, os.getpid(), tid[0], signal.SIGUSR1)
    sent += 1
    time.sleep(0.0005)
stopped = mono()
tikkel.stop()
# A signal sent last can still be pending on the worker when the
# interpreter, finalising, puts the default action back; ignored, it is
# dropped instead of ending the process.
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
wait_until(lambda: threads() == 1)
report('signals', 'sent=%d' % sent, 'handled=%d' % handled[0],
       'began=%.6f' % began, 'stopped=%.6f' % stopped)
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        v = values(r, 'signals')
        v.update(schedule(r, 10, float(v.pop('began')), float(v.pop('stopped'))))
        figure('signal storm', **v)
        self.assertEqual(v['early'], 0)
        self.assertGreater(int(v['sent']), 500)   # one every 0.5 ms at most
        # Signals sent while one is pending merge, but the handler must keep
        # running: the worker's own pending calls never crowd the signals out.
        # More of them merge where a loaded host is slow to run the worker,
        # which the signals interrupt (half merged in a run of every test at
        # once); a crowded-out queue would drop nearly all.
        self.assertGreater(int(v['handled']), int(v['sent']) // 4)
        if not harness.EMULATED:     # every deadline's call: timing (harness.py)
            self.assertEqual(v['missed'], 0)

    def test_callback_churn(self):
        r = harness.scenario('''
def rss_kib():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
try:
    xrange
except NameError:               # Python 3: range is lazy already
    xrange = range
def make(i):
    def cb():
        pass
    return cb
pool = [make(i) for i in range(100)]
def counts():
    return [sys.getrefcount(pool[i]) for i in xrange(len(pool))]
base = counts()
tikkel.timeout_add(1, pool[0])
for i in xrange(2000):          # warm up allocators before measuring
    tikkel.timeout_add(1, pool[i % 100])
before = rss_kib()
for i in xrange(100000):
    tikkel.timeout_add(1, pool[i % 100])
after = rss_kib()
tikkel.timeout_add(1, len)     # replace the last of the pool as well
time.sleep(0.01)
tikkel.stop()
wait_until(lambda: threads() == 1)
now = counts()
off = sum(1 for i in xrange(len(pool)) if now[i] != base[i])
report('churn', 'calls=100000', 'rss_growth_kib=%d' % (after - before),
       'refcounts_off=%d' % off)
''', timeout=120)
        self.assertEqual(r.returncode, 0, r)
        v = values(r, 'churn')
        figure('callback churn', **v)
        self.assertEqual(v['refcounts_off'], '0')
        # Under AddressSanitizer freed memory sits in its quarantine for a
        # while, and the leak check at exit covers what this bound does.
        limit = 262144 if os.environ.get('TIKKEL_SANITIZE') else 4096
        self.assertLess(int(v['rss_growth_kib']), limit)
        self.assertEqual(r.timer_lines.count('Timer already started'), 102001)

    @unittest.skipIf(harness.NO_LOCK, 'no interpreter lock to hold')
    def test_host_thread_holding_the_lock_for_200_ms(self):
        r = harness.scenario('''
import threading
calls = []
tikkel.timeout_add(10, lambda: calls.append(mono()))
wait_until(lambda: len(calls) >= 5)
def hog():
    t = mono()
    hold_lock(0.2)
    held.append(mono() - t)
held = []
h = threading.Thread(target=hog)
h.start(); h.join()
n = len(calls)
wait_until(lambda: len(calls) >= n + 5)
tikkel.stop()
gap = max(b - a for a, b in zip(calls, calls[1:]))
report('hog', 'held_ms=%d' % (held[0] * 1000), 'longest_gap_ms=%d' % (gap * 1000),
       'calls_after=%d' % (len(calls) - n))
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        v = values(r, 'hog')
        figure('lock held by a host thread', **v)
        self.assertGreaterEqual(int(v['held_ms']), 150)
        self.assertIn('TIKKEL: Cannot keep up. Slowing timer from 10 to 20',
                      r.timer_lines)
        self.assertGreaterEqual(int(v['calls_after']), 5)
        self.assertEqual(r.err, '')

    def test_callback_raising_on_every_call_for_five_seconds(self):
        r = harness.scenario('''
import threading
def f():
    mark_call()
    raise KeyError('every time')
other = []
def watch():
    while mono() < stop_at:
        time.sleep(0.05)
        other.append(sys.exc_info()[0])
stop_at = mono() + 5
w = threading.Thread(target=watch)
w.start()
began = mono()
tikkel.timeout_add(10, f)
while mono() < stop_at:
    time.sleep(0.05)
    other.append(sys.exc_info()[0])
stopped = mono()
tikkel.stop()
w.join()
report('raising', 'began=%.6f' % began, 'stopped=%.6f' % stopped,
       'pending_seen=%d' % sum(1 for e in other if e is not None))
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        v = values(r, 'raising')
        v.update(schedule(r, 10, float(v.pop('began')), float(v.pop('stopped'))))
        figure('callback raising every call', **v)
        # Every deadline of the schedule, slow-downs that the machine's
        # stalls cause included, has its call; 500 are due without any.
        self.assertGreater(v['calls'], 50)
        self.assertEqual(v['early'], 0)
        if not harness.EMULATED:     # every deadline's call: timing (harness.py)
            self.assertEqual(v['missed'], 0)
        self.assertEqual(v['pending_seen'], '0')
        # Nothing else is printed: the first line and the 'raising' line.
        others = [l for l in r.plain_lines if not l.startswith('call ')]
        self.assertEqual(others[:1], ['PThread initialized'])
        self.assertEqual(len(others), 2)
        self.assertEqual(r.err, '')


class ScheduleFiguresTest(unittest.TestCase):
    """The early and missed counts of schedule(), on made-up runs of a
    10 ms timer started at 100 s and stopped 0.5 s later."""

    def test_counts(self):
        on_time = [0.0003 + k * 0.010 for k in range(50)]
        cases = [
            # (call times after the start, slow-down after call k, figures)
            (on_time, None, {'early': 0, 'missed': 0, 'slowdowns': 0}),
            (on_time[:20] + on_time[21:], None,                 # lost tick
             {'early': 0, 'missed': 1, 'slowdowns': 0}),
            (on_time[:5], None,                   # stuck after five calls
             {'early': 0, 'missed': 40, 'slowdowns': 0}),
            (on_time[:9] + [0.0885] + on_time[10:], None,       # early
             {'early': 1, 'missed': 0, 'slowdowns': 0}),
            # Call 9 ran past the next deadline: call 10 at once, then
            # every 20 ms.
            (on_time[:10] + [0.101] + [0.1203 + j * 0.020 for j in range(18)],
             9, {'early': 0, 'missed': 0, 'slowdowns': 1}),
        ]
        for times, slow_after, expected in cases:
            lines = []
            for k, t in enumerate(times):
                lines.append('call %.6f' % (100 + t))
                if k == slow_after:
                    lines.append('TIKKEL: Cannot keep up. Slowing timer '
                                 'from 10 to 20')
            run = harness.Result(0, '\n'.join(lines) + '\n', '', False)
            got = schedule(run, 10, 100.0, 100.5)
            del got['calls']
            self.assertEqual(got, expected, (times, got))


if __name__ == '__main__':
    unittest.main()
