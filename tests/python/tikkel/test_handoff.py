"""The lock hand-over: a main thread busy in Python code lets the worker in at
its next bytecode, on every interpreter version, without the program seeing
anything of it.

Where the hand-over rests on words of the interpreter's private state (3.8
and later), the module checks them first; the test build of the module
(test-hooks/, see tests/test_modules.cmake) says what it found, and can move
those words, to show that a layout that does not match is refused and the
worker falls back to the ordinary wait.
"""
import os
import random
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

HOOKS_DIR = os.environ.get('TIKKEL_TEST_HOOKS_DIR',
                           os.path.join(harness.BUILD_DIR, 'test-hooks'))
# Versions whose hand-over reads or writes private words: the interpreter's
# (3.8 to 3.12), the main thread's thread state (3.13 on).
USES_LAYOUT = (3, 8) <= harness.VERSION

HOOKS = '''
_hooks = ctypes.CDLL(tikkel.__file__)
_hooks.tikkelTestHandoffState.restype = ctypes.c_char_p
_hooks.tikkelTestHandoffs.restype = ctypes.c_uint
def handoff_state():
    return _hooks.tikkelTestHandoffState().decode('ascii')
def handoffs():
    """Hand-overs in which the worker took the lock the main thread let
    go of, so far."""
    return _hooks.tikkelTestHandoffs()
def bytecode(n=20000):
    k = 0
    while k < n:
        k += 1
def gil_enabled():
    return getattr(sys, '_is_gil_enabled', lambda: True)()
'''

# A busy main thread and a 5 ms timer for half a second: about 100 calls
# are due, and more than 10 are made even if the machine's load slows the
# timer down three times (to 40 ms).
BUSY_MAIN = '''
calls = []
tikkel.timeout_add(5, lambda: calls.append(1))
end = mono() + 0.5
n = 0
while mono() < end:
    n += 1
tikkel.stop()
'''


def reports(r):
    """The lines that the scenario itself reported, in order."""
    return [l for l in r.plain_lines
            if l.split(' ')[0] in ('state', 'called', 'ticked')]


def hooks_env(skew=0):
    path = [HOOKS_DIR] + ([] if harness.PY3 else [harness.STANDIN_DIR])
    return {'PYTHONPATH': os.pathsep.join(path),
            'TIKKEL_TEST_LAYOUT_SKEW': str(skew)}


def expected_state():
    """What the hand-over must find here: "no lock" on a free-threaded
    interpreter running without its lock, else "active"."""
    r = harness.run('import sys\n'
                    'print(getattr(sys, "_is_gil_enabled", lambda: 1)())')
    return 'no lock' if r.out.strip() == 'False' else 'active'


@unittest.skipUnless(os.path.isdir(HOOKS_DIR), 'no test build of the module '
                     'in %s' % HOOKS_DIR)
class HandoffTest(unittest.TestCase):

    def test_a_busy_main_thread_lets_the_worker_in(self):
        # The main thread lets go of the lock for the worker at the calls'
        # deadlines; a timer slowed down by the machine's load still has it
        # do so at most of them. Without a lock there is nothing to hand
        # over.
        # (How many of the calls come by the hand-over depends on the
        # machine's load: under emulation, harness.py, only that some do.)
        least = '0' if harness.EMULATED else 'len(calls) // 2'
        r = harness.scenario(HOOKS + '''
bytecode()                      # the main thread notes itself meanwhile
report('state', handoff_state())
''' + BUSY_MAIN + '''
report('called', len(calls) > 10, handoffs() > %s)
''' % least, env=hooks_env())
        self.assertEqual(r.returncode, 0, r)
        handed = expected_state() == 'active'
        self.assertEqual(reports(r), ['state %s' % expected_state(),
                                      'called True %s' % handed], r)

    @unittest.skipUnless(USES_LAYOUT, 'no private words on this version')
    def test_a_layout_that_does_not_match_is_refused(self):
        # Moved by a few bytes, the words no longer match what the public
        # calls show; the worker then waits for the lock the ordinary way,
        # and everything else works as before. From 3.13 on, 4 bytes before
        # the thread state's "attached" word lies one that the main thread
        # has at 1 too, and 8 (3.14) or 12 (3.15) before it the thread
        # state's own "holds the lock".
        for skew in (4, 8, -4, -8, -12):
            r = harness.scenario(HOOKS + '''
bytecode()
report('state', handoff_state())
''' + BUSY_MAIN + '''
report('ticked', len(calls) > 0, handoffs())
''', env=hooks_env(skew))
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, '', r)
            self.assertEqual(reports(r), ['state refused', 'ticked True 0'],
                             (skew, r))

    def test_import_and_start_from_another_thread(self):
        # Only the main thread can note itself; until it runs Python again,
        # the worker waits for the lock the ordinary way.
        r = harness.run('''
import ctypes, sys, threading, time
calls = []
def starter():
    global tikkel
    import tikkel
    tikkel.timeout_add(5, lambda: calls.append(1))
t = threading.Thread(target=starter)
t.start()
t.join()
''' + HOOKS + '''
end = time.time() + 0.3
n = 0
while time.time() < end:
    n += 1
tikkel.stop()
print('%s %s' % (handoff_state(), len(calls) > 0))
''', env=hooks_env())
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.plain_lines[-1], '%s True' % expected_state(), r)


class UnseenTest(unittest.TestCase):

    def test_the_program_sees_nothing_of_the_hand_over(self):
        # Its switch interval and its signal handlers stay as they were,
        # and its own system calls are not interrupted (a signal would end
        # nanosleep early with EINTR, which ctypes lets through).
        r = harness.scenario('''
import signal
def settings():
    handlers = [signal.getsignal(s) for s in range(1, signal.NSIG)
                if s not in (signal.SIGKILL, signal.SIGSTOP)]
    get = getattr(sys, 'getswitchinterval', None) or sys.getcheckinterval
    return handlers, get()
before = settings()
tikkel.timeout_add(1, lambda: None)
libc = ctypes.CDLL(None)        # lets go of the lock in each call
req = _timespec(0, 200000)
interrupted = 0
for i in range(300):
    if i % 2:
        n = 0
        while n < 20000:        # busy in bytecode: hand-overs
            n += 1
    elif libc.nanosleep(ctypes.byref(req), None) != 0:
        interrupted += 1
tikkel.stop()
report('same', settings() == before, 'interrupted', interrupted)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines[-1], 'same True interrupted 0', r)


class ExitWhileHandingOverTest(unittest.TestCase):

    def test_exit_with_the_main_thread_busy_after_shutdown_began(self):
        # An exit function registered after the import runs before the
        # module's own, with the timer still ticking and the main thread
        # busy in bytecode: the worker asks for the lock then, while the
        # interpreter is already finishing its pending calls (3.8 refuses
        # new ones from then on). Nothing may be printed, nothing crash.
        rng = random.Random(20261221)
        endings = {'pass': 0, 'sys.exit(3)': 3}
        runs = [(ending, rng.uniform(0, 0.01)) for ending in sorted(endings)
                for _ in range(12)]
        procs = [harness.start('''
import atexit, sys, time
import tikkel
tikkel.timeout_add(1, lambda: None)
def busy_at_exit():
    end = time.time() + 0.05
    n = 0
    while time.time() < end:
        n += 1
atexit.register(busy_at_exit)
time.sleep(%f)
%s
''' % (delay, ending)) for ending, delay in runs]
        for (ending, _), proc in zip(runs, procs):
            r = harness.finish(proc, timeout=20)
            self.assertEqual((r.returncode, r.err), (endings[ending], ''), r)


if __name__ == '__main__':
    unittest.main()
