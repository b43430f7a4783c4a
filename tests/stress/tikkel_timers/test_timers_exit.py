"""Ending the program while tikkel_timers' timers tick, Timers and
NativeTimers: never a crash, never a hang, the exit code as usual, and no
call after the module's exit hook.

Every combination of what the timers are doing and the way the program
ends runs several times, each in a child of its own with the end at a
random moment, many children at once (as test_exit does for tikkel).
Each call writes a 'c' to the child's standard output, straight to the
file; an exit function registered before the module is imported runs
after the module's own (atexit runs them last registered first) and
writes an 'E': no 'c' may follow it.
"""
import itertools
import os
import random
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'python'))
import harness  # noqa: E402

harness.require_timers()

FIXTURE = os.environ.get('TIKKEL_NATIVE_FIXTURE') or os.path.join(
    harness.BUILD_DIR, 'tests', 'native_fixture.so')

# What the timers are doing when the program ends.
MOMENTS = {
    'many timers ticking': '''
for i in range(20):
    Timer(0.001 * (1 + i % 5), mark).start()
''',
    'in a call': '''
def f():
    mark()
    spin(0.002)
Timer(0.001, f).start()
''',
    'in calls that let the lock go': '''
def f():
    mark()
    time.sleep(0.002)
for i in range(3):
    Timer(0.001, f).start()
''',
    'overrunning, skip and double': '''
def f():
    mark()
    spin(0.003)
Timer(0.001, f).start()
Timer(0.001, f, 'double').start()
''',
    'at interval 0': '''
for i in range(3):
    Timer(0, mark).start()
''',
    'stopping and starting each other': '''
def make(i):
    def f():
        mark()
        ts[i].stop()
        try:
            ts[(i + 1) % 4].start()
        except RuntimeError:
            pass
    return f
ts = [Timer(0.001, make(i)) for i in range(4)]
ts[0].start()
try:
    ts[2].start()    # ts[1]'s first call may have started it already
except RuntimeError:
    pass
''',
    'retuned from their callbacks': '''
import random
rng = random.Random(5)
def make():
    def f():
        mark()
        t.interval = rng.choice((0, 0.0005, 0.001, 0.002))
        t.callback = make()
        t.stats()
    return f
t = Timer(0.001, make())
t.start()
with Timer(0.001, mark) as u:
    pass
u.start()
''',
    'just started': '''
for i in range(10):
    Timer(0.01, mark).start()
''',
    'started by another thread': '''
import threading
starter = threading.Thread(target=lambda: [Timer(0.001 * (1 + i), mark).start()
                                           for i in range(3)])
starter.start()
''',
}
if harness.VERSION >= (3, 8):
    # (Before 3.8 the reports go to stderr, which the check reads.)
    MOMENTS['raising'] = '''
sys.unraisablehook = lambda unraisable: None
def f():
    mark()
    raise ValueError('from the callback')
Timer(0.001, f).start()
Timer(0, f).start()
'''

ENDINGS = harness.ENDINGS
RUNS_EACH = 8


def script(moment, ending, delay):
    return '''
import atexit, os, sys, time
# Registered before the import: runs after the module's exit hook.
atexit.register(lambda: os.write(1, b'E'))
import tikkel_timers
from tikkel_timers import Timer
def mark():
    os.write(1, b'c')
def spin(seconds):
    end = time.time() + seconds
    while time.time() < end:
        pass
%s
time.sleep(%f)
%s
''' % (MOMENTS[moment], delay, ENDINGS[ending][0])


def parallel():
    """How many children at once: as test_exit's (two for each processor
    of this test's share, one under a free-threaded interpreter), one at
    a time under AddressSanitizer on Python 2."""
    if not harness.PY3 and os.environ.get('TIKKEL_SANITIZE'):
        return 1
    per_processor = 1 if harness.FREE_THREADED else 2
    share = harness.cpu_share()
    if share:
        return max(1, int(per_processor * share))
    return min(8, per_processor * harness.processors())


def without_leak_check():
    """Under AddressSanitizer, the exits without LeakSanitizer's check (as
    test_exit's): memory errors are still caught."""
    options = os.environ.get('ASAN_OPTIONS')
    if not options:
        return {}
    return {'ASAN_OPTIONS': options.replace('detect_leaks=1', 'detect_leaks=0')}


def run_all(runs, workers):
    """Runs each (moment, ending, delay, PYTHON_GIL) in a child of its own,
    `workers` at a time; returns [(run, Result)] in the order of `runs`."""
    def start(run):
        moment, ending, delay, gil = run
        return harness.start(script(moment, ending, delay), standin=False,
                             env=harness.gil_env(gil, without_leak_check()),
                             flags=('-S',))
    return run_children(runs, workers, start)


def run_children(runs, workers, start):
    """Runs each of `runs` in the child that start(run) starts, `workers`
    at a time; returns [(run, Result)] in the order of `runs`."""
    results = [None] * len(runs)
    todo = list(range(len(runs)))
    lock = threading.Lock()
    errors = []

    def work():
        try:
            while True:
                # One start at a time: on Python 2 a child started while
                # another's Popen is under way inherits its pipe.
                with lock:
                    if not todo:
                        return
                    i = todo.pop(0)
                    proc = start(runs[i])
                results[i] = (runs[i], harness.finish(proc, timeout=20))
        except Exception:
            errors.append(sys.exc_info())
    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0][1]
    return results


def fault(ending, r):
    """What is wrong with a run, or None."""
    if r.timed_out:
        return 'hung'
    if r.returncode != ENDINGS[ending][1]:
        return 'exit code %d' % r.returncode
    if ending == 'uncaught exception':
        if r.err.splitlines()[-1:] != ['RuntimeError: the end']:
            return 'stderr'
    elif r.err:
        return 'stderr'
    if set(r.out) - set('cE') or r.out.count('E') != 1:
        return 'output'
    if 'c' in r.out[r.out.index('E'):]:
        return 'call after the exit hook'
    return None


class ExitWhileTimersTickTest(unittest.TestCase):

    def test_every_ending_at_every_moment_exits_cleanly(self):
        # A free-threaded interpreter runs half of them with its lock.
        rng = random.Random(20270103)
        gils = itertools.cycle(harness.GIL_SETTINGS)
        runs = [(m, e, rng.uniform(0, 0.02), next(gils))
                for m, e in itertools.product(sorted(MOMENTS), sorted(ENDINGS))
                for _ in range(RUNS_EACH)]
        failures = []
        for run, r in run_all(runs, parallel()):
            what = fault(run[1], r)
            if what:
                failures.append((what, run, r))
        kinds = {}
        for what, run, _ in failures:
            kind = (run[0], run[1], what)
            kinds[kind] = kinds.get(kind, 0) + 1
        sys.stderr.write('FIGURE timers exit (Python %d.%d%s): runs=%d, '
                         'failures=%d %r\n' % (
                             harness.VERSION + (
                                 't' if harness.FREE_THREADED else '',
                                 len(runs), len(failures),
                                 sorted(kinds.items()))))
        self.assertFalse(failures, '%d of %d runs failed: %r; the first: %r' % (
            len(failures), len(runs), sorted(kinds.items()),
            failures[0] if failures else None))


# A start just before the program ends: the worker's first steps race the
# module's exit hook. The test build counts the thread states that the
# worker made after the hook had begun (the interpreter is being torn down
# then) and writes the count as the process exits; it can also pause the
# worker at its start, so that the hook comes first. An exit function
# registered before the import runs after the hook and keeps the
# interpreter in its exit a while, for a late worker to meet it.
START_BEFORE_EXIT = '''
import atexit, os, sys, time
atexit.register(lambda: time.sleep(%f))
import tikkel_timers
tikkel_timers.Timer(0.001, lambda: None).start()
time.sleep(%f)
'''
LATE_STATES = 'tikkel_timers test hooks: %d thread states after the exit hook'


@unittest.skipUnless(os.path.exists(harness.TIMERS_HOOKS_MODULE),
                     'no test build of tikkel_timers in %s' % harness.HOOKS_DIR)
class StartBeforeExitTest(unittest.TestCase):

    def test_no_thread_state_is_made_after_the_exit_hook(self):
        rng = random.Random(20270104)
        gils = itertools.cycle(harness.GIL_SETTINGS)
        runs = []
        for i in range(240):
            if i % 2:       # the worker paused at its start, the hook first
                pause, linger, delay = rng.randint(0, 5000), 0.01, 0.0
            else:           # as it comes
                pause, linger, delay = 0, 0.002, rng.uniform(0, 0.001)
            runs.append((START_BEFORE_EXIT % (linger, delay), pause, next(gils)))

        def start(run):
            code, pause, gil = run
            return harness.start(code, standin=False, flags=('-S',),
                                 env=harness.gil_env(gil, dict(
                                     without_leak_check(),
                                     PYTHONPATH=harness.HOOKS_DIR,
                                     TIKKEL_TEST_REPORT_LATE_STATES='1',
                                     TIKKEL_TEST_WORKER_START_PAUSE_US=str(pause))))
        failures = []
        for run, r in run_children(runs, parallel(), start):
            if r.timed_out or r.returncode != 0 or \
                    r.err.splitlines() != [LATE_STATES % 0]:
                failures.append((run[1:], r))
        self.assertFalse(failures, '%d of %d runs failed; the first: %r' % (
            len(failures), len(runs), failures[0] if failures else None))


# NativeTimers at the end: their calls note themselves in logs that the
# exit function reads twice, 5 ms apart, after the module's exit hook; a
# log that grew meanwhile is a call after the hook (an 'X' in place of
# the 'E'). The logs are the fixture's (tests/fixtures/native/), in numpy
# arrays where numpy is there, else in bytearrays and ctypes arrays.
NATIVE_SCRIPT = '''
import atexit, ctypes, os, sys, time
native_logs = []
def after_the_hook():
    counts = [log[0] for log in native_logs]
    time.sleep(0.005)
    grew = [log[0] for log in native_logs] != counts
    os.write(1, b'X' if grew else b'E')
# Registered before the import: runs after the module's exit hook.
atexit.register(after_the_hook)
import tikkel_timers
from tikkel_timers import NativeTimer, Timer
fixture = ctypes.CDLL(os.environ['TIKKEL_NATIVE_FIXTURE'])
note = fixture.native_note_deadline
note.restype = None
note.argtypes = [ctypes.c_int64, ctypes.c_void_p]
until = fixture.native_note_until
until.restype = ctypes.c_int
until.argtypes = [ctypes.c_int64, ctypes.c_void_p]
WORDS = 4 + 2 * 64
def ctypes_log(stop_after=1 << 60):
    words = (ctypes.c_int64 * WORDS)()
    words[1], words[2] = 64, stop_after
    native_logs.append(words)
    return words
%s
time.sleep(%f)
%s
'''

NATIVE_MOMENTS = {
    'numpy buffers': ('numpy', '''
import numpy
for i in range(6):
    buf = numpy.zeros(WORDS, dtype=numpy.int64)
    buf[1], buf[2] = 64, 1 << 60
    native_logs.append(buf)
    NativeTimer(0.0005 * (1 + i), note, buf).start()
'''),
    'bytearrays, ctypes arrays, stopping, beside a Timer': (None, '''
for i in range(3):
    data = bytearray(8 * WORDS)
    words = (ctypes.c_int64 * WORDS).from_buffer(data)
    words[1], words[2] = 64, 1 << 60
    native_logs.append(words)
    NativeTimer(0.001, note, data).start()
NativeTimer(0.0002, until, ctypes_log(50)).start()
NativeTimer(0.002, note, ctypes_log()).start()
Timer(0.001, lambda: None).start()
'''),
}
NATIVE_RUNS_EACH = 40


def has_numpy():
    return harness.run('import numpy').returncode == 0


class NativeExitTest(unittest.TestCase):

    def test_every_ending_while_native_timers_tick_exits_cleanly(self):
        rng = random.Random(20270105)
        gils = itertools.cycle(harness.GIL_SETTINGS)
        moments = [m for m, (needs, _) in sorted(NATIVE_MOMENTS.items())
                   if needs != 'numpy' or has_numpy()]
        runs = [(m, e, rng.uniform(0, 0.02), next(gils))
                for m, e in itertools.product(moments, sorted(ENDINGS))
                for _ in range(NATIVE_RUNS_EACH)]

        def start(run):
            moment, ending, delay, gil = run
            code = NATIVE_SCRIPT % (NATIVE_MOMENTS[moment][1], delay,
                                    ENDINGS[ending][0])
            # (With site: numpy may be a system package.)
            return harness.start(code, standin=False,
                                 env=harness.gil_env(gil, dict(
                                     without_leak_check(),
                                     TIKKEL_NATIVE_FIXTURE=FIXTURE)))
        failures = []
        for run, r in run_children(runs, parallel(), start):
            what = ('native call after the exit hook' if 'X' in r.out
                    else fault(run[1], r))
            if what:
                failures.append((what, run, r))
        sys.stderr.write('FIGURE native exit (Python %d.%d%s): runs=%d, '
                         'moments=%r, failures=%d\n' % (
                             harness.VERSION + (
                                 't' if harness.FREE_THREADED else '',
                                 len(runs), moments, len(failures))))
        self.assertFalse(failures, '%d of %d runs failed; the first: %r' % (
            len(failures), len(runs), failures[0] if failures else None))


if __name__ == '__main__':
    unittest.main()
