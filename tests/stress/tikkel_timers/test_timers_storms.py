"""tikkel_timers under storms and churn: threads that start, stop, retune,
join and read many timers at once while the worker calls them; starts of
one timer from eight threads at the same moment; a stop against the
worker's claim; and Timers and NativeTimers made, started, stopped and
dropped a hundred thousand times.

Each storm runs in a child interpreter of its own and asserts what must
hold: a timer's calls never overlap, a callback lives until its call has
ended, every callback given up is released, the worker makes one thread
and ends, and what the timers count is what their callbacks saw. Under a
free-threaded interpreter (3.13t) each runs without the lock and with it.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'python'))
import harness  # noqa: E402

harness.require_timers()


def figure(name, v):
    sys.stderr.write('FIGURE %s (Python %d.%d%s): %s\n' % (
        name, harness.VERSION[0], harness.VERSION[1],
        't' if harness.FREE_THREADED else '',
        ', '.join('%s=%s' % kv for kv in sorted(v.items()))))


def values(r, name):
    """The key=value words of the child's report line `name`."""
    for line in r.lines:
        if line.startswith(name + ' '):
            return dict(w.split('=', 1) for w in line.split()[1:])
    raise AssertionError('no %r line: %r' % (name, r))


def tsan_reports(err):
    return err.count('WARNING: ThreadSanitizer')


# Bookkeeping that several threads update goes under `book` (on 3.13t
# nothing else makes `n += 1` whole); it is re-entrant because a weak
# reference's callback can run in a thread that is inside it.
STORM = '''
import functools, gc, random, weakref

clock = getattr(time, 'monotonic', time.time)
book = threading.RLock()
TIMERS = 16
inside = [0] * TIMERS
calling = set()                 # keys of the callbacks inside a call now
dead = set()                    # keys of the callbacks that are gone
faults = {'overlaps': 0, 'died_in_call': 0, 'called_dead': 0,
          'unexpected': 0, 'disordered': 0}
unexpected = []
counts = {'calls': 0, 'made': 0, 'refused_starts': 0, 'ops': 0}
refs = []

def count(name, n=1, table=counts):
    with book:
        table[name] += n

def burn(n=200):
    x = 0
    for i in range(n):
        x += i

cb_rng = random.Random(11)      # for what the callbacks do

def body(i, key):
    with book:
        faults['called_dead'] += key in dead
        calling.add(key)
        inside[i] += 1
        faults['overlaps'] += inside[i] > 1
        act = cb_rng.random()
        other = cb_rng.randrange(TIMERS)
    burn()
    time.sleep(0)               # lets the lock go: the others run meanwhile
    burn()
    # Now and then the callback acts on its own timer or another.
    try:
        if act < 0.02:
            timers[i].stop()
        elif act < 0.04:
            timers[other].start()
        elif act < 0.06:
            timers[i].interval = 0.001
    except RuntimeError:
        pass
    with book:
        inside[i] -= 1
        counts['calls'] += 1
        calling.discard(key)

def on_death(key):
    def gone(ref):
        with book:
            dead.add(key)
            faults['died_in_call'] += key in calling
    return gone

def fresh(i):
    # A partial, not a function: nothing but its caller holds on to a
    # partial in a call.
    with book:
        counts['made'] += 1
        key = (i, counts['made'])
    cb = functools.partial(body, i, key)
    refs.append(weakref.ref(cb, on_death(key)))
    return cb

class Shared(object):
    """One callable that the storms set on any timer: its count of
    references comes back once no timer holds it."""
    def __call__(self):
        pass
shared = Shared()
shared_refs = sys.getrefcount(shared)

timers = [Timer(0.001 * (i % 4), fresh(i), ('skip', 'double')[i % 2])
          for i in range(TIMERS)]

def storm(j, until):
    rng = random.Random(j)
    n = 0
    while not until(n):
        i = rng.randrange(TIMERS)
        t = timers[i]
        op = rng.random()
        try:
            if op < 0.25:
                try:
                    t.start()
                except RuntimeError:
                    count('refused_starts')
            elif op < 0.45:
                t.stop()
            elif op < 0.55:
                t.interval = rng.choice((0, 0.0005, 0.001, 0.002, 0.005))
            elif op < 0.7:
                t.callback = fresh(i)
            elif op < 0.73:
                t.callback = shared
            elif op < 0.83:
                if not ordered(t.stats()):
                    count('disordered', table=faults)
            elif op < 0.88:
                t.reset_stats()
            elif op < 0.95:
                t.join(0.0005)
            else:
                for x in tikkel_timers.running():
                    x.running
        except Exception as e:
            count('unexpected', table=faults)
            with book:
                unexpected.append(repr(e))
        n += 1
    count('ops', n)

def storm_until(seconds, cap):
    soft = clock() + seconds
    hard = clock() + 4 * seconds
    def until(n):
        now = clock()
        return n >= cap or now > hard or (now > soft and counts['calls'] >= 20)
    return until

peak = [0]
watching = []
def watch():
    while not watching:
        peak[0] = max(peak[0], threads())
        time.sleep(0.002)

def settle_and_report(base, storms):
    for t in timers:
        t.stop()
    joined = all(t.join(10) for t in timers)
    settled = wait_until(lambda: threads() == base, timeout=5)
    # What the timers count after the storm is what their callbacks see.
    seen = [0] * TIMERS
    def counter(i):
        def cb():
            seen[i] += 1
        return cb
    for i, t in enumerate(timers):
        t.interval = 0.002
        t.callback = counter(i)
        t.start()
    called = wait_until(lambda: min(seen) >= 3, timeout=10)
    for t in timers:
        t.stop()
    joined = joined and all(t.join(10) for t in timers)
    counted = all(t.stats().calls == seen[i] for i, t in enumerate(timers))
    for t in timers:
        t.callback = len
    gc.collect()
    gc.collect()
    alive = sum(1 for r in refs if r() is not None)
    report('storm',
           'ops=%d' % counts['ops'], 'calls=%d' % counts['calls'],
           'refused_starts=%d' % counts['refused_starts'],
           'callbacks=%d' % len(refs), 'alive=%d' % alive,
           'dead=%d' % len(dead),
           'shared_refs_off=%d' % (sys.getrefcount(shared) - shared_refs),
           'worker_threads_peak=%d' % (peak[0] - base - storms - 1),
           'joined=%s' % joined, 'settled=%s' % settled,
           'after_called=%s' % called, 'after_counted=%s' % counted,
           ' '.join('%s=%d' % kv for kv in sorted(faults.items())))
    if unexpected:
        report('unexpected', unexpected[:5])
'''


class StormTest(unittest.TestCase):

    def test_eight_threads_start_stop_retune_join_and_read_sixteen_timers(self):
        for gil in harness.GIL_SETTINGS:
            r = harness.timers_scenario(STORM + '''
base = threads()
w = threading.Thread(target=watch)
w.start()
until = storm_until(0.6, 30000)
ts = [threading.Thread(target=storm, args=(j, until)) for j in range(8)]
for t in ts:
    t.start()
for t in ts:
    t.join()
watching.append(1)
w.join()
settle_and_report(base, 8)
''', env=harness.gil_env(gil), timeout=120)
            what = 'PYTHON_GIL=%s: %r' % (gil, r)
            self.assertFalse(r.timed_out, what)
            self.assertEqual(tsan_reports(r.err), 0, what)
            self.assertEqual((r.returncode, r.err), (0, ''), what)
            v = values(r, 'storm')
            figure('timers storm%s' % ('' if gil is None else
                                       ' PYTHON_GIL=' + gil), v)
            self.assertEqual(
                dict((k, v[k]) for k in ('overlaps', 'died_in_call',
                                         'called_dead', 'unexpected',
                                         'disordered', 'alive',
                                         'shared_refs_off', 'joined',
                                         'settled', 'after_called',
                                         'after_counted')),
                {'overlaps': '0', 'died_in_call': '0', 'called_dead': '0',
                 'unexpected': '0', 'disordered': '0', 'alive': '0',
                 'shared_refs_off': '0', 'joined': 'True', 'settled': 'True',
                 'after_called': 'True', 'after_counted': 'True'}, what)
            # Every callback given up is released, and once only.
            self.assertEqual(v['dead'], v['callbacks'], what)
            self.assertLessEqual(int(v['worker_threads_peak']), 1, what)
            self.assertGreater(int(v['calls']), 0, what)

    def test_starts_of_one_timer_from_eight_threads_at_once(self):
        # Each round the eight threads are let go at the same moment:
        # in an even round each starts the stopped timer (one start goes
        # through, seven raise RuntimeError), in an odd one each stops and
        # joins it (all return, None and True).
        for gil in harness.GIL_SETTINGS:
            r = harness.timers_scenario('''
try:
    import queue
except ImportError:
    import Queue as queue
ROUNDS = 200
rec = Rec()
t = Timer(0.001, rec)
gates = [threading.Event() for _ in range(ROUNDS)]
results = queue.Queue()
def racer():
    for k in range(ROUNDS):
        gates[k].wait()
        try:
            if k % 2 == 0:
                t.start()
                results.put('started')
            else:
                results.put('stopped %s %s' % (t.stop(), t.join(5)))
        except RuntimeError:
            results.put('refused')
        except Exception as e:
            results.put(repr(e))
racers = [threading.Thread(target=racer) for _ in range(8)]
for x in racers:
    x.start()
wrong = []
for k in range(ROUNDS):
    gates[k].set()
    got = sorted(results.get(timeout=30) for _ in range(8))
    want = (['refused'] * 7 + ['started'] if k % 2 == 0 else
            ['stopped None True'] * 8)
    if got != want:
        wrong.append((k, got))
    if k % 2 == 0 and not t.running:
        wrong.append((k, 'not running'))
for x in racers:
    x.join()
report('rounds', ROUNDS, 'wrong', wrong[:3], 'overlaps', rec.overlaps,
       'running', t.running, 'counted', t.stats().calls <= rec.calls)
''', env=harness.gil_env(gil), timeout=120)
            what = 'PYTHON_GIL=%s: %r' % (gil, r)
            self.assertEqual(tsan_reports(r.err), 0, what)
            self.assertEqual((r.returncode, r.err), (0, ''), what)
            self.assertEqual(r.lines, ['rounds 200 wrong [] overlaps 0 '
                                       'running False counted True'], what)


# A stop against the worker's claim of a call: the test build pauses the
# worker for 10 ms between taking a timer due and calling it, so that a
# stop() (and a drop of the last reference) lands there every round.
CLAIM_RACE = '''
import gc
SLACK = 0.003        # a call that began before stop() reaches its first
                     # line within microseconds; one that began after the
                     # paused claim, 10 ms after its timer was taken
stopped_at = []
late = []
def make(k):
    def f():
        began = mono()
        s = stopped_at[k]
        if s is not None and began > s + SLACK:
            late.append(round(began - s, 4))
    return f
for k in range(ROUNDS):
    stopped_at.append(None)
    t = Timer(0, make(k))
    t.start()
    time.sleep(0.0005)
    t.stop()
    stopped_at[k] = mono()
    if DROP:
        del t
        if k % 10 == 9:
            gc.collect()
    else:
        t.join()
time.sleep(0.05)
gc.collect()
report('late calls', len(late), late[:5])
'''


@unittest.skipUnless(os.path.exists(harness.TIMERS_HOOKS_MODULE),
                     'no test build of tikkel_timers in %s' % harness.HOOKS_DIR)
class StopAgainstCallTest(unittest.TestCase):

    def test_no_call_begins_after_stop_returned_nor_of_a_dropped_timer(self):
        # Only where there is no interpreter lock (3.13t with PYTHON_GIL=0)
        # can a stop reach the pause: nothing but the module's own locks
        # keeps it out. With the lock the worker holds it throughout (and a
        # call that began before the stop may lose the lock to the stopping
        # thread before its first line, so that line says nothing there).
        settings = [g for g in harness.GIL_SETTINGS if not harness.lock_held(g)]
        if not settings:
            self.skipTest('the interpreter lock keeps a stop out of the '
                          "worker's claim")
        for gil in settings:
            for drop in (False, True):
                r = harness.timers_scenario(
                    'ROUNDS = 150\nDROP = %s\n' % drop + CLAIM_RACE,
                    env=harness.gil_env(gil, {
                        'PYTHONPATH': harness.HOOKS_DIR,
                        'TIKKEL_TEST_CLAIM_PAUSE_US': '10000'}),
                    timeout=60)
                self.assertEqual(r.returncode, 0, (gil, drop, r))
                self.assertEqual(r.err, '', (gil, drop, r))
                self.assertEqual(r.lines, ['late calls 0 []'], (gil, drop, r))


class ChurnTest(unittest.TestCase):

    def test_timers_made_started_retuned_stopped_and_dropped(self):
        # A hundred thousand Timers, each with new lambdas, started,
        # retuned while running (interval and callback), stopped, joined
        # and dropped; one in two hundred stays running long enough for
        # the worker to call it. RSS stays flat after a warm-up. Then every
        # callable made is released: a tenth of the last two thousand
        # timers are left running without a reference, and stopped
        # through running(). A child that hangs shows where (faulthandler,
        # from 3.3).
        for gil in harness.GIL_SETTINGS:
            self.check_churn(gil)

    def check_churn(self, gil):
        r = harness.timers_scenario('''
import gc
try:
    import faulthandler
    faulthandler.dump_traceback_later(30, exit=True)
except (ImportError, AttributeError):
    faulthandler = None
base = threads()                # the watchdog's thread among them
def rss_kib():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
try:
    xrange
except NameError:               # Python 3: range is lazy already
    xrange = range
def cycle(i):
    t = Timer(0.001 + (i %% 7) * 0.0001, lambda: None,
              'double' if i %% 2 else 'skip')
    t.start()
    if i %% 200 == 0:
        time.sleep(0.0003)
    t.interval = 0.002
    t.callback = lambda: None
    t.stop()
    t.join()
for i in xrange(2000):          # warm up allocators before measuring
    cycle(i)
before = rss_kib()
for i in xrange(%d):
    cycle(i)
after = rss_kib()

died = []
class Sentinel(object):
    def __del__(self):
        died.append(None)
def counted():
    s = Sentinel()
    return lambda: s
made = 0
for i in xrange(2000):
    t = Timer(0.001, counted(), 'double' if i %% 2 else 'skip')
    made += 1
    t.start()
    if i %% 100 == 0:
        time.sleep(0.0003)
    t.callback = counted()
    made += 1
    if i %% 10 == 0:
        t.interval = 1
        del t                   # left running, without a reference
        continue
    t.stop()
    t.join()
    del t
left = tikkel_timers.running()
n_left = len(left)
for t in left:
    t.stop()
joined = all(t.join(5) for t in left)
del left, t
gc.collect()
report('churn', 'cycles=%%d' %% %d, 'rss_growth_kib=%%d' %% (after - before),
       'made=%%d' %% made, 'released=%%d' %% len(died),
       'left_running=%%d' %% n_left, 'joined=%%s' %% joined,
       'threads_settled=%%s' %% wait_until(lambda: threads() == base))
if faulthandler:
    faulthandler.cancel_dump_traceback_later()
''' % (self.CYCLES, self.CYCLES), env=harness.gil_env(gil), timeout=60)
        what = 'PYTHON_GIL=%s: %r' % (gil, r)
        self.assertEqual((r.returncode, r.err), (0, ''), what)
        v = values(r, 'churn')
        figure('timers churn%s' % ('' if gil is None else
                                   ' PYTHON_GIL=' + gil), v)
        self.assertEqual((v['made'], v['left_running'], v['joined'],
                          v['threads_settled']),
                         (v['released'], '200', 'True', 'True'), what)
        # Under AddressSanitizer freed memory sits in its quarantine (a
        # quarter of a gigabyte, which this churn fills); the leak check at
        # exit covers what this bound does. On a free-threaded interpreter
        # an object that another thread has touched keeps about 157 bytes
        # for good (CPython's own, as a plain thread shows): room for the
        # two of each cycle.
        if os.environ.get('TIKKEL_SANITIZE'):
            return
        limit = 4096
        if harness.FREE_THREADED:
            limit += 2 * self.CYCLES * 200 // 1024
        self.assertLess(int(v['rss_growth_kib']), limit, what)

    CYCLES = 100000


class NativeChurnTest(unittest.TestCase):

    def test_native_timers_made_started_stopped_and_dropped(self):
        # A hundred thousand NativeTimers, each with a new bytearray (or,
        # where numpy is there, a new numpy array) as its data, started,
        # stopped, joined and dropped; one in two hundred stays running long
        # enough for the worker to call it. RSS stays flat after a warm-up,
        # and every buffer that a timer exported is given back: a bytearray
        # can grow again, a numpy array is freed once its last name goes.
        for gil in harness.GIL_SETTINGS:
            r = harness.timers_scenario('''
import ctypes, gc, weakref
try:
    import numpy
except ImportError:
    numpy = None
fixture = ctypes.CDLL(os.environ['TIKKEL_NATIVE_FIXTURE'])
note = fixture.native_note_deadline
note.restype = None
note.argtypes = [ctypes.c_int64, ctypes.c_void_p]
def rss_kib():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
try:
    xrange
except NameError:
    xrange = range
held = [0]
def cycle(i, check=False):
    if numpy is not None and i %% 2:
        data = numpy.zeros(8, dtype=numpy.int64)
    else:
        data = bytearray(64)
    t = tikkel_timers.NativeTimer(0.001 + (i %% 7) * 0.0001, note, data)
    t.start()
    if i %% 200 == 0:
        time.sleep(0.0003)
    t.stop()
    t.join()
    del t
    if check:
        if isinstance(data, bytearray):
            try:
                data.extend(b'x')
            except BufferError:
                held[0] += 1
        else:
            ref = weakref.ref(data)
            del data
            held[0] += ref() is not None
for i in xrange(2000):
    cycle(i)
before = rss_kib()
for i in xrange(%d):
    cycle(i, i %% 100 == 0)
after = rss_kib()
gc.collect()
report('churn', 'cycles=%%d' %% %d, 'rss_growth_kib=%%d' %% (after - before),
       'held=%%d' %% held[0], 'numpy=%%s' %% (numpy is not None),
       'left=%%d' %% len(tikkel_timers.running()))
''' % (self.CYCLES, self.CYCLES), env=harness.gil_env(gil, {
                'TIKKEL_NATIVE_FIXTURE': os.environ.get(
                    'TIKKEL_NATIVE_FIXTURE', os.path.join(
                        harness.BUILD_DIR, 'tests', 'native_fixture.so'))}),
                timeout=120)
            what = 'PYTHON_GIL=%s: %r' % (gil, r)
            self.assertEqual((r.returncode, r.err), (0, ''), what)
            v = values(r, 'churn')
            figure('native churn%s' % ('' if gil is None else
                                       ' PYTHON_GIL=' + gil), v)
            self.assertEqual((v['held'], v['left']), ('0', '0'), what)
            if os.environ.get('TIKKEL_SANITIZE'):
                continue        # (AddressSanitizer's quarantine: as above)
            limit = 4096
            if harness.FREE_THREADED:
                limit += self.CYCLES * 200 // 1024
            self.assertLess(int(v['rss_growth_kib']), limit, what)

    # Under a sanitizer, where the memory bound is not checked, fewer: the
    # cycles there look for races and faults, and 100,000 of them kept
    # every processor busy for half a minute beside the other storms.
    CYCLES = 10000 if os.environ.get('TIKKEL_SANITIZE') else 100000


if __name__ == '__main__':
    unittest.main()
