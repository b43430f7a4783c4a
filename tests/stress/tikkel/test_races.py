"""Races: threads that call the module at once while its worker calls back.

Under an interpreter with its lock the module's state is touched by one
thread at a time, except across a callback that lets the lock go; under a
free-threaded interpreter (3.13t) nothing but the module's own care keeps
the threads apart. Every storm runs in a child interpreter of its own, for
about a second, and asserts what must hold: a callback lives until its call
has ended, superseded callbacks are given back, calls never overlap, every
worker ends, and each printed line is whole, documented and counted.

A report of ThreadSanitizer in a child's error output fails its test.
"""
import os
import random
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'python'))
import harness  # noqa: E402

FREE_THREADED = subprocess.check_output([harness.PYTHON, '-c', (
    'import sysconfig\n'
    'print(bool(sysconfig.get_config_var("Py_GIL_DISABLED")))')]
).decode('ascii').strip() == 'True'

# Child code shared by the storms. Bookkeeping that several threads update
# goes under `book`, since on 3.13t nothing else makes `n += 1` whole; it is
# re-entrant because a weak reference's callback can run in a thread that
# is inside it.
STORMS = '''
import functools, gc, random, threading, weakref

# The storms' own clock: ctypes, which mono() calls into, is not made for
# several threads at once on 3.13t.
clock = getattr(time, 'monotonic', time.time)

_gil_enabled = getattr(sys, '_is_gil_enabled', None)
gil_on = []                     # readings of sys._is_gil_enabled()
def note_gil():
    if _gil_enabled is not None:
        gil_on.append(_gil_enabled())

book = threading.RLock()
calling = set()                 # keys of the callbacks inside a call now
dead = set()                    # keys of the callbacks that are gone
faults = {'died_in_call': 0, 'called_dead': 0, 'overlaps': 0,
          'superseded_called': 0}
inside = [0]
calls = [0]
refs = []                       # a weak reference to every callback made

# Workers are numbered in the order of their first calls; each keeps its
# thread state, and so its thread-local number, for its life.
worker = threading.local()
workers = [0, 0]                # numbers given, the number of the last caller

def worker_number():
    n = getattr(worker, 'number', None)
    if n is None:
        workers[0] += 1
        n = worker.number = workers[0]
    return n

def spin(n=300):
    x = 0
    for i in range(n):
        x += i

def body(key):
    with book:
        faults['called_dead'] += key in dead
        calling.add(key)
        inside[0] += 1
        faults['overlaps'] += inside[0] > 1
        # Once a newer worker has called, an older one never calls again.
        n = worker_number()
        faults['superseded_called'] += n < workers[1]
        workers[1] = n
        if calls[0] % 16 == 0:
            note_gil()
    spin()
    time.sleep(0)               # lets the lock go: the others run meanwhile
    spin()
    with book:
        inside[0] -= 1
        calls[0] += 1
        calling.discard(key)

def on_death(key):
    def gone(ref):
        with book:
            dead.add(key)
            faults['died_in_call'] += key in calling
    return gone

def fresh_callback(key):
    # A partial, not a function: a running function's frame holds on to the
    # function, but nothing but its caller holds on to a partial in a call.
    cb = functools.partial(body, key)
    refs.append(weakref.ref(cb, on_death(key)))
    return cb

adds = {}                       # thread: (timeout_add calls, refused ones)
chatted = {}                    # thread: lines it printed
peak = [0]                      # the most threads make_room saw

def make_room(crowd=100):
    """Waits while the process has more than `crowd` threads. Every start
    after a stop makes a worker, and a superseded worker takes the lock once
    more to end: under an interpreter with a lock a storm outpaces their
    ends by tens of thousands, until no thread can be made on the machine."""
    n = threads()
    peak[0] = max(peak[0], n)
    end = clock() + 2           # workers that never end show at the end
    while n > crowd and clock() < end:
        time.sleep(0.0005)
        n = threads()

def replace_storm(j, until):
    """timeout_add with a new callback each time, on a running timer."""
    rng = random.Random(j)
    n = refused = 0
    while not until(n):
        cb = fresh_callback((j, n))
        refused += tikkel.timeout_add(rng.choice((0, 0, 1)), cb) != 1
        del cb
        n += 1
        if n % 64 == 0:
            note_gil()
            make_room()
    adds[j] = (n, refused)

def start_stop_storm(j, until):
    """timeout_add and stop at random, one callback per thread."""
    rng = random.Random(j)
    cb = fresh_callback(('stop', j))
    n = refused = k = 0
    while not until(n):
        if rng.random() < 0.5:
            refused += tikkel.timeout_add(rng.choice((0, 1, 2)), cb) != 1
            n += 1
        else:
            tikkel.stop()
        k += 1
        if k % 32 == 0:
            note_gil()
            make_room()
            time.sleep(0.0002)      # now and then a worker gets to call
    adds[j] = (n, refused)

if (3,) <= sys.version_info < (3, 13):
    # Before 3.13 sys.stdout's text layer loses or garbles text when one
    # thread writes to it while another is inside a write that flushes and
    # lets go of the lock (CPython gh-119506), with or without the module.
    # So the chatter goes where the module's worker writes there: to the
    # binary buffer, which has a lock of its own, the text layer flushed
    # first.
    def say(line):
        sys.stdout.flush()
        sys.stdout.buffer.write((line + '\\n').encode('ascii'))
else:
    say = report

def chatter(j, until):
    n = 0
    while not until(n):
        say('chatter %d %d' % (j, n))
        n += 1
    chatted[j] = n

def storm_until(seconds, cap, calls_wanted=20):
    """Runs until `cap` operations, or past `seconds` once the worker has
    made a few calls, or past four times `seconds` in any case."""
    soft = clock() + seconds
    hard = clock() + 4 * seconds
    def until(n):
        now = clock()
        return (n >= cap or now > hard or
                (now > soft and calls[0] >= calls_wanted))
    return until

def baseline():
    """The process's threads before the storm. A first thread made and
    joined starts the helper thread that ThreadSanitizer's runtime keeps
    from then on, so that it counts here too; the joined thread itself
    takes a moment more to be gone."""
    before = threads()
    t = threading.Thread(target=lambda: None)
    t.start()
    t.join()
    wait_until(lambda: threads() == before, timeout=1)
    return threads()

def run_threads(targets, daemon=False):
    ts = [threading.Thread(target=t, args=a) for t, a in targets]
    for t in ts:
        t.daemon = daemon
        t.start()
    return ts

def report_storm(name, base):
    """After the last stop: waits for every worker to end, gives back the
    last callback, and reports."""
    tikkel.timeout_add(1000, len)   # supersedes the last storm callback
    tikkel.stop()
    settled = wait_until(lambda: threads() == base, timeout=10)
    gc.collect()
    gc.collect()
    note_gil()
    alive = sum(1 for r in refs if r() is not None)
    report(name,
           'adds=%d' % (sum(a for a, _ in adds.values()) + 1),
           'refused=%d' % sum(r for _, r in adds.values()),
           'calls=%d' % calls[0],
           'callbacks=%d' % len(refs), 'alive=%d' % alive,
           'dead=%d' % len(dead),
           'died_in_call=%d' % faults['died_in_call'],
           'called_dead=%d' % faults['called_dead'],
           'overlaps=%d' % faults['overlaps'],
           'superseded_called=%d' % faults['superseded_called'],
           'workers=%d' % workers[0],
           'threads_left=%d' % (threads() - base), 'settled=%s' % settled,
           'peak_threads=%d' % peak[0],
           'gil_readings=%d' % len(gil_on), 'gil_on=%d' % sum(gil_on),
           'chatter=%s' % ','.join('%d:%d' % kv for kv in
                                   sorted(chatted.items())))
'''

# The module's lines that a storm may print, each in full.
STORM_LINES = {
    'started': re.compile(r'^PThread initialized$'),
    'already': re.compile(r'^Timer already started$'),
    'refused': re.compile(r'^Error initializing pthread$'),
    'sched_result': re.compile(r'^Reult for setscheduler (?:0|-1)$'),
    'sched_policy': re.compile(r'^(?: RR scheduler loaded | FIFO scheudler '
                               r'loaded| priority =  \d+ )$'),
    'slowdown': harness.SLOW_RE,
    'chatter': re.compile(r'^chatter (\d+) (\d+)$'),
    'report': re.compile(r'^(?:replace|startstop) .*$'),
}


def describe(r, lines=30):
    """A child's result, cut down: a storm prints tens of thousands of
    lines."""
    out = r.lines
    return 'rc=%r timed_out=%r, %d lines; the last:\n%s\n--- stderr\n%s' % (
        r.returncode, r.timed_out, len(out), '\n'.join(out[-lines:]),
        r.err[-8000:])


def values(r, name):
    """The key=value words of the child's report line `name`."""
    for line in r.lines:
        if line.startswith(name + ' '):
            return dict(w.split('=', 1) for w in line.split()[1:])
    raise AssertionError('no %r line: %s' % (name, describe(r)))


def figure(name, v):
    sys.stderr.write('FIGURE %s (Python %d.%d%s): %s\n' % (
        name, harness.VERSION[0], harness.VERSION[1],
        't' if FREE_THREADED else '',
        ', '.join('%s=%s' % kv for kv in sorted(v.items()))))


def tsan_reports(err):
    return err.count('WARNING: ThreadSanitizer')


class StormTestCase(unittest.TestCase):

    def storm(self, name, body, timeout=120):
        r = harness.scenario(STORMS + 'base = baseline()\nnote_gil()\n' +
                             body + "report_storm('%s', base)\n" % name,
                             timeout=timeout)
        self.assertFalse(r.timed_out, describe(r))
        self.assertEqual(tsan_reports(r.err), 0, describe(r))
        self.assertEqual(r.returncode, 0, describe(r))
        v = values(r, name)
        figure(name, v)
        self.assertEqual((v['settled'], v['threads_left']), ('True', '0'),
                         'workers left after the last stop')
        self.assertEqual(
            dict((k, v[k]) for k in ('died_in_call', 'called_dead',
                                     'overlaps', 'superseded_called')),
            {'died_in_call': '0', 'called_dead': '0', 'overlaps': '0',
             'superseded_called': '0'})
        # Every superseded callback given back, and none twice.
        self.assertEqual((v['alive'], v['dead']), ('0', v['callbacks']),
                         'callbacks still alive after the last stop')
        if FREE_THREADED:
            self.assertGreater(int(v['gil_readings']), 0)
            self.assertEqual(v['gil_on'], '0')
            self.assertNotIn('GIL', r.err)
        self.check_lines(r, v)
        return v

    def check_lines(self, r, v):
        """Each line one of the documented ones (or the child's own), whole;
        none lost: one timeout_add line per call, two scheduling lines per
        worker started, every chatter line once."""
        counts = dict((kind, 0) for kind in STORM_LINES)
        other = []
        chatter = {}
        for line in r.lines:
            for kind, pattern in STORM_LINES.items():
                m = pattern.match(line)
                if m:
                    break
            else:
                other.append(line)
                continue
            counts[kind] += 1
            if kind == 'slowdown':
                a, b = int(m.group(1)), int(m.group(2))
                self.assertEqual(b, min(2 * a, 2147483647), line)
            elif kind == 'chatter':
                chatter.setdefault(int(m.group(1)), []).append(int(m.group(2)))
        self.assertEqual(other[:5], [],
                         '%d lines torn or unknown' % len(other))
        self.assertEqual(counts['refused'], int(v['refused']),
                         'timeout_add returned 0 %s times, and printed '
                         '"Error initializing pthread" %d times' % (
                             v['refused'], counts['refused']))
        self.assertEqual(counts['started'] + counts['already'] +
                         counts['refused'], int(v['adds']),
                         'lines of timeout_add against its calls')
        self.assertEqual((counts['sched_result'], counts['sched_policy']),
                         (counts['started'], counts['started']),
                         'scheduling lines against the workers started')
        wanted = dict(tuple(int(x) for x in kv.split(':'))
                      for kv in v['chatter'].split(',') if kv)
        for j, n in sorted(wanted.items()):
            self.assertEqual(sorted(chatter.get(j, [])), list(range(n)),
                             'chatter of thread %d' % j)


class ReplaceStormTest(StormTestCase):

    def test_eight_threads_replace_the_callback_while_it_is_called(self):
        v = self.storm('replace', '''
until = storm_until(1.0, 40000)
ts = run_threads([(replace_storm, (j, until)) for j in range(8)])
for t in ts:
    t.join()
''')
        # The timer ran throughout: the worker called while the callbacks
        # were being replaced.
        self.assertGreater(int(v['calls']), 0)


class StartStopStormTest(StormTestCase):

    def test_eight_threads_start_and_stop_while_two_print(self):
        self.storm('startstop', '''
until = storm_until(1.0, 20000)
ts = run_threads([(start_stop_storm, (j, until)) for j in range(8)] +
                 [(chatter, (j, until)) for j in range(2)])
for t in ts:
    t.join()
''')

    def test_replace_and_start_stop_storms_at_once(self):
        self.storm('startstop', '''
until = storm_until(1.0, 20000)
ts = run_threads([(replace_storm, (j, until)) for j in range(4)] +
                 [(start_stop_storm, (j, until)) for j in range(4, 8)] +
                 [(chatter, (j, until)) for j in range(2)])
for t in ts:
    t.join()
''')


class PileUpTest(unittest.TestCase):

    def test_a_storm_of_starts_and_stops_keeps_the_threads_bounded(self):
        # Without pause, eight threads start and stop the timer for a
        # second. A stopped worker takes the lock once more to end, so under
        # an interpreter with a lock the ending workers piled up (32794
        # threads in 3 s on 3.12, at the machine's limit) until starts waited
        # for them.
        r = harness.scenario(STORMS + '''
base = baseline()
done = []
most = [0]
def hammer():
    while not done:
        tikkel.timeout_add(1, len)
        tikkel.stop()
def watch():
    while not done:
        most[0] = max(most[0], threads())
        time.sleep(0.002)
ts = run_threads([(hammer, ())] * 8 + [(watch, ())])
time.sleep(1.0)
done.append(1)
for t in ts:
    t.join()
settled = wait_until(lambda: threads() == base, timeout=20)
report('pile', most[0] - base < 200, settled)
''', timeout=120)
        self.assertEqual(r.returncode, 0, describe(r))
        self.assertEqual(tsan_reports(r.err), 0, describe(r))
        self.assertEqual([l for l in r.lines if l.startswith('pile ')],
                         ['pile True True'], describe(r))


# How a child ends while its storms run.
ENDINGS = harness.ENDINGS
EXIT_RUNS_EACH = 8


def exit_parallel():
    """Children at once: six, or fewer on a small machine, one and a half
    per processor of this test's share (or of the machine outside ctest),
    half of one under a free-threaded interpreter. Each child's worker runs
    at real-time priority, and more of them than the processors can carry
    starve the children's own threads, which then take minutes to end;
    without the lock a worker at interval 0 keeps a processor to itself
    while its storm threads run beside it (on two processors the 24
    children took 70 s three at a time, 10 s one at a time)."""
    share = harness.cpu_share() or harness.processors()
    per_processor = 0.5 if FREE_THREADED else 1.5
    return max(1, min(6, int(per_processor * share)))


def exit_script(ending, delay, linger):
    """Storms in threads that the exit waits for (they go on for `linger`
    after the main thread ends) and in daemon threads that run until the
    process is gone, through the exit hook and the interpreter's shutdown.
    On Python 3 the lines go to a sink: a daemon thread that the shutdown
    stops inside sys.stdout's buffer would make the interpreter's own last
    flush fail, with or without the module."""
    return STORMS + '''
# No bookkeeping of deaths here: the shutdown stops daemon threads where
# they stand, one of them perhaps inside `book`, and a callback's death
# during the shutdown would then wait for `book` for ever.
def on_death(key):
    return lambda ref: None
class Sink(object):
    def write(self, s):
        pass
    def flush(self):
        pass
if sys.version_info[0] >= 3:
    # With a binary layer too: before 3.13 the chatter writes there.
    sys.stdout = Sink()
    sys.stdout.buffer = Sink()
forever = lambda n: False
until = storm_until(%(delay)f + %(linger)f, 10 ** 9, calls_wanted=0)
run_threads([(replace_storm, (0, forever)), (start_stop_storm, (1, forever)),
             (chatter, (2, forever))], daemon=True)
run_threads([(replace_storm, (3, until)), (start_stop_storm, (4, until)),
             (chatter, (5, until))])
time.sleep(%(delay)f)
%(ending)s
''' % {'delay': delay, 'linger': linger, 'ending': ENDINGS[ending][0]}


def without_leak_check():
    """Under AddressSanitizer, the exits without LeakSanitizer's check: a
    daemon thread ended by the exit in the middle of a call leaves what that
    call held (os.listdir's directory stream, say). Memory errors are still
    caught; the leak check proper runs in the storms above."""
    options = os.environ.get('ASAN_OPTIONS')
    if not options:
        return None
    return {'ASAN_OPTIONS': options.replace('detect_leaks=1',
                                            'detect_leaks=0')}


class ExitDuringStormsTest(unittest.TestCase):

    def test_every_ending_while_the_storms_run_exits_cleanly(self):
        rng = random.Random(20260413)
        runs = [(ending, rng.uniform(0.02, 0.2), rng.uniform(0, 0.1))
                for ending in sorted(ENDINGS) for _ in range(EXIT_RUNS_EACH)]
        failures = []
        parallel = exit_parallel()
        for i in range(0, len(runs), parallel):
            batch = runs[i:i + parallel]
            procs = [harness.start(harness.PROLOGUE + exit_script(*run),
                                   env=without_leak_check())
                     for run in batch]
            for run, proc in zip(batch, procs):
                r = harness.finish(proc, timeout=60)
                ending = run[0]
                ok = (r.returncode == ENDINGS[ending][1] and not r.timed_out
                      and tsan_reports(r.err) == 0
                      and 'Fatal Python error' not in r.err)
                if ending == 'uncaught exception':
                    ok = ok and 'RuntimeError: the end' in r.err
                if not ok:
                    failures.append((run, r))
        crashes = sum(1 for _, r in failures
                      if r.returncode < 0 and not r.timed_out)
        hangs = sum(1 for _, r in failures if r.timed_out)
        figure('exit during storms', {'runs': len(runs), 'crashes': crashes,
                                      'hangs': hangs,
                                      'failures': len(failures)})
        self.assertEqual(len(failures), 0,
                         '%d of %d runs failed; the first (%r): %s' % (
                             len(failures), len(runs),
                             failures and failures[0][0],
                             failures and describe(failures[0][1])))


# The test build of the module holds each call back, with the lock let go,
# right before the worker decides on it and takes the callback
# (TIKKEL_TEST_CALL_DELAY_MS), and counts the calls held back, so that a
# stop, or a stop and a new start, lands there for certain. Where the
# interpreter has no lock, only the module's own step keeps such a stop
# from letting that call through, or the new start from handing its
# callback to the old worker.
CALL_HELD_BACK = '''
try:
    from thread import get_ident
except ImportError:
    from threading import get_ident
hooks = ctypes.PyDLL(tikkel.__file__)
hooks.tikkelTestDelayedCalls.restype = ctypes.c_uint
base = threads()
f_callers, g_callers = [], []
def f():
    f_callers.append(get_ident())
def g():
    g_callers.append(get_ident())
tikkel.timeout_add(300, f)
wait_until(lambda: f_callers)
# The second call is being held back now (for 200 ms).
report('held back', wait_until(lambda: hooks.tikkelTestDelayedCalls() == 2))
tikkel.stop()
after_stop = len(f_callers)
restart = %r
if restart:
    tikkel.timeout_add(300, g)
report('settled', wait_until(
    lambda: threads() == base + restart and len(g_callers) >= restart))
tikkel.stop()
report('f calls after stop', len(f_callers) - after_stop,
       'g called by the old worker', f_callers[0] in g_callers)
'''


@unittest.skipUnless(os.path.isdir(harness.HOOKS_DIR),
                     'no test build of the module in %s' % harness.HOOKS_DIR)
class StopBesideACallTest(unittest.TestCase):

    def test_no_call_follows_a_stop_made_as_the_worker_is_about_to_call(self):
        path = [harness.HOOKS_DIR] + ([] if harness.PY3 else
                                      [harness.STANDIN_DIR])
        for gil in harness.GIL_SETTINGS:
            for restart in (False, True):
                r = harness.scenario(CALL_HELD_BACK % restart, env=harness.gil_env(
                    gil, {'PYTHONPATH': os.pathsep.join(path),
                          'TIKKEL_TEST_CALL_DELAY_MS': '200'}))
                what = (gil, restart, describe(r))
                self.assertEqual(r.returncode, 0, what)
                self.assertEqual(tsan_reports(r.err), 0, what)
                self.assertEqual([l for l in r.plain_lines
                                  if l != 'PThread initialized'][-3:], [
                    'held back True', 'settled True',
                    'f calls after stop 0 g called by the old worker False'],
                    what)


@unittest.skipUnless(FREE_THREADED, 'the interpreter has its lock')
class FreeThreadingTest(unittest.TestCase):

    def test_import_leaves_the_interpreter_lock_off(self):
        # The interpreter warns when a module makes it take its lock back;
        # as an error, that warning fails the import.
        r = harness.run('''
import sys, warnings
warnings.simplefilter('error')
before = sys._is_gil_enabled()
import tikkel
print('%s %s' % (before, sys._is_gil_enabled()))
''')
        self.assertEqual((r.returncode, r.lines, r.err),
                         (0, ['False False'], ''))


if __name__ == '__main__':
    unittest.main()
