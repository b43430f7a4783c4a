"""A timer started beside a busy main thread: its first calls come through
the lock hand-over like every later one, however it was started (by the
main thread, by another thread, again after a stop, in a forked child).

A call that waits for the lock in the ordinary way while the main thread
holds it gets it only when the main thread gives it up by itself, on
Python 3 after a switch interval: the call is late and the timer slows
down. The test build of the module (test-hooks/, see
tests/test_modules.cmake) counts such calls; the tests read that count,
not the time. It counts apart, and the tests only show, the calls for
which the main thread did let go but the worker, not run by a loaded host,
came too late, and those that won the lock as the main thread gave it up
by itself before it got to the hand-over (Python 2 does at every periodic
check): neither is the module's doing.
"""
import os
import sys
import textwrap
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

HOOKS_DIR = os.environ.get('TIKKEL_TEST_HOOKS_DIR',
                           os.path.join(harness.BUILD_DIR, 'test-hooks'))

# Each start runs a 2 ms timer beside a main thread busy in Python until the
# timer's tenth call, and reports how many of those ten calls took the lock
# the ordinary way, how many missed a let-go and how many came before the
# hand-over. The counts are read inside
# the callback, through PyDLL, which keeps the interpreter lock (a CDLL call
# would let it go).
STARTS = '''
import threading
_hooks = ctypes.PyDLL(tikkel.__file__)
_hooks.tikkelTestOrdinaryTakes.restype = ctypes.c_uint
_hooks.tikkelTestMissedLetGoes.restype = ctypes.c_uint
_hooks.tikkelTestTakesBeforeHandoff.restype = ctypes.c_uint
counters = [_hooks.tikkelTestOrdinaryTakes, _hooks.tikkelTestMissedLetGoes,
            _hooks.tikkelTestTakesBeforeHandoff]

def beside_busy_main(start=lambda tick: tikkel.timeout_add(2, tick)):
    before = [c() for c in counters]
    counts = []
    def tick():
        if len(counts) < 10:
            counts.append([c() - b for c, b in zip(counters, before)])
    start(tick)
    end = mono() + 10
    while len(counts) < 10 and mono() < end:
        pass
    tikkel.stop()
    report('start', len(counts), *(counts[-1] if counts else [None] * 3))

def from_thread(tick):
    t = threading.Thread(target=tikkel.timeout_add, args=(2, tick))
    t.start()
    t.join()
'''

# (how the timer is started, how many starts, the scenario): 20 starts in
# all under each interpreter.
CASES = [
    ('by the main thread, first in its process', 1, 'beside_busy_main()'),
    ('again and again after a stop', 8, '''
        for _ in range(8):
            beside_busy_main()
        '''),
    ('by another thread', 4, '''
        for _ in range(4):
            beside_busy_main(from_thread)
        '''),
    # The parent has run a timer of its own before it forks.
    ('in forked children', 3, '''
        tikkel.timeout_add(2, lambda: None)
        time.sleep(0.02)
        tikkel.stop()
        wait_until(lambda: threads() == 1)
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                beside_busy_main()
                sys.stdout.flush()
                os._exit(0)
            os.waitpid(pid, 0)
        '''),
]


def hooks_env(gil=None):
    path = [HOOKS_DIR] + ([] if harness.PY3 else [harness.STANDIN_DIR])
    env = {'PYTHONPATH': os.pathsep.join(path)}
    if gil is not None:
        env['PYTHON_GIL'] = gil
    return env


# A free-threaded interpreter runs without its lock (nothing to hand over,
# nothing to count: the calls must come all the same) and with it.
GIL_SETTINGS = ['0', '1'] if harness.FREE_THREADED else [None]


@unittest.skipUnless(os.path.isdir(HOOKS_DIR), 'no test build of the module '
                     'in %s' % HOOKS_DIR)
class StartBesideBusyMainTest(unittest.TestCase):

    def test_no_call_of_the_first_ten_waits_for_the_lock_in_the_ordinary_way(self):
        for gil in GIL_SETTINGS:
            for how, starts, body in CASES:
                # The first start in a process differs from later ones (the
                # worker's first thread state, the clock's epoch): several
                # processes.
                for _ in range(5 if starts == 1 else 1):
                    r = harness.scenario(STARTS + textwrap.dedent(body),
                                         env=hooks_env(gil), timeout=60)
                    self.assertEqual(r.returncode, 0, r)
                    reports = [' '.join(l.split()[:3]) for l in r.lines
                               if l.startswith('start ')]
                    self.assertEqual(reports, ['start 10 0'] * starts,
                                     '%s, PYTHON_GIL=%s\n%r' % (how, gil, r))


if __name__ == '__main__':
    unittest.main()
