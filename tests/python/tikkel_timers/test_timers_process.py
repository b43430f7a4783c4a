"""tikkel_timers in its process: the worker's scheduling, the lock
hand-over from a busy main thread, tikkel's timer ticking beside the
timers, forked children, and a free-threaded interpreter's lock.
"""
import os
import sys
import textwrap
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

harness.require_timers()

# Python 3.12 and later warn at a fork while other threads run (the worker
# is one); the children here are made to show that such forks are sound.
NO_FORK_WARNING = '''
import warnings
warnings.filterwarnings('ignore', category=DeprecationWarning)
'''


NO_NICE = harness.NO_NICE

# (condition, command prefix, the policy that stats() reports, the
# worker's policy and priority as its callbacks see them)
CONDITIONS = [
    ('privileged', [], 'SCHED_RR 50', (2, 50)),
    # The host's main thread an ordinary one first (the worker must not
    # just inherit a policy), then without the capability and with a
    # real-time limit of 0.
    ('unprivileged', ['chrt', '--other', '0'] + NO_NICE +
     ['prlimit', '--rtprio=0'], 'SCHED_OTHER', (0, 0)),
]

SCHEDULING = harness.POLICY + '''
main_before = policy()
seen = []
def f():
    seen.append(policy())       # on the worker thread
other = Rec()
a, b = Timer(0.01, f), Timer(0.013, other)
report('before', a.stats().policy, b.stats().policy)
for cycle in range(2):
    del seen[:]
    n = other.calls
    a.start()
    b.start()
    wait_until(lambda: len(seen) >= 2 and other.calls > n)
    a.stop()
    b.stop()
    a.join()
    b.join()
    report('worker', seen[-1], a.stats().policy, b.stats().policy,
           wait_until(lambda: threads() == 1))
report('main', main_before == policy())
'''


class SchedulingTest(unittest.TestCase):

    def test_the_policy_with_and_without_the_privilege(self):
        # The worker asks for SCHED_RR 50 and falls back without a word:
        # stats() says which it got.
        if os.geteuid() != 0:
            self.skipTest('needs root: the conditions are made by dropping '
                          'privilege from root')
        ran = 0
        for name, prefix, shown, worker in CONDITIONS:
            if not harness.runnable(prefix):
                continue
            ran += 1
            r = harness.timers_scenario(SCHEDULING, prefix=prefix)
            self.assertEqual(r.returncode, 0, (name, r))
            self.assertEqual(r.err, '', (name, r))
            self.assertEqual(r.lines, [
                'before None None',
                'worker %r %s %s True' % (worker, shown, shown),
                'worker %r %s %s True' % (worker, shown, shown),
                'main True',
            ], (name, r))
        if not ran:
            self.skipTest('neither condition can be made here')


# Each start runs timers at 2 ms (and 3 ms) beside a main thread busy in
# Python until each has had ten calls, and reports how many of those calls
# took the lock the ordinary way (as test_start does for tikkel), and
# whether any came through the hand-over. The counts are read inside the
# callbacks, through PyDLL, which keeps the interpreter lock.
STARTS = '''
_hooks = ctypes.PyDLL(tikkel_timers.__file__)
_hooks.tikkelTestOrdinaryTakes.restype = ctypes.c_uint
_hooks.tikkelTestHandoffs.restype = ctypes.c_uint
_hooks.tikkelTestHandoffState.restype = ctypes.c_char_p
ordinary = _hooks.tikkelTestOrdinaryTakes

def beside_busy_main(intervals=(0.002,), start=lambda t: t.start()):
    before = ordinary()
    handed = _hooks.tikkelTestHandoffs()
    calls = [0] * len(intervals)
    taken = []
    def tick(i):
        calls[i] += 1
        if min(calls) <= 10:
            taken.append(ordinary() - before)
    timers = [Timer(iv, lambda i=i: tick(i)) for i, iv in enumerate(intervals)]
    for t in timers:
        start(t)
    end = mono() + 10
    while min(calls) < 10 and mono() < end:
        pass
    for t in timers:
        t.stop()
    for t in timers:
        t.join()
    report('start', min(min(calls), 10), taken[-1] if taken else None,
           'handed over', _hooks.tikkelTestHandoffs() > handed,
           _hooks.tikkelTestHandoffState().decode('ascii'))

def from_thread(t):
    s = threading.Thread(target=t.start)
    s.start()
    s.join()
'''

# (how the timers are started, how many starts, the scenario, how many
# processes)
STARTS_CASES = [
    ('by the main thread, first in its process', 1, 'beside_busy_main()', 3),
    ('again and again after a stop', 4, '''
        for _ in range(4):
            beside_busy_main()
        ''', 1),
    ('by another thread', 2, '''
        for _ in range(2):
            beside_busy_main(start=from_thread)
        ''', 1),
    ('two timers at once', 2, '''
        for _ in range(2):
            beside_busy_main((0.002, 0.003))
        ''', 1),
    # The parent has run a timer of its own before it forks.
    ('in forked children', 2, '''
        t = Timer(0.002, lambda: None)
        t.start()
        time.sleep(0.02)
        t.stop()
        t.join()
        wait_until(lambda: threads() == 1)
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                beside_busy_main()
                sys.stdout.flush()
                os._exit(0)
            os.waitpid(pid, 0)
        ''', 1),
]


@unittest.skipUnless(os.path.exists(harness.TIMERS_HOOKS_MODULE),
                     'no test build of tikkel_timers in %s' % harness.HOOKS_DIR)
class HandoffTest(unittest.TestCase):

    def test_a_busy_main_thread_hands_the_lock_over_from_the_first_call(self):
        env = {'PYTHONPATH': harness.HOOKS_DIR}
        for gil in harness.GIL_SETTINGS:
            locked = harness.lock_held(gil)
            state = 'active' if locked else 'no lock'
            for how, starts, body, processes in STARTS_CASES:
                for _ in range(processes):
                    r = harness.timers_scenario(
                        NO_FORK_WARNING + STARTS + textwrap.dedent(body),
                        env=harness.gil_env(gil, env), timeout=60)
                    self.assertEqual(r.returncode, 0, r)
                    self.assertEqual(r.lines, [
                        'start 10 0 handed over %s %s' % (locked, state)
                    ] * starts, '%s, PYTHON_GIL=%s\n%r' % (how, gil, r))


class BothModulesTest(unittest.TestCase):

    def test_tikkel_and_the_timers_tick_side_by_side(self):
        # tikkel's timer at 10 ms, with its lines, beside two Timers, the
        # main thread busy; then each goes on while the other is stopped.
        for gil in harness.GIL_SETTINGS:
            self.check_side_by_side(gil)

    def check_side_by_side(self, gil):
        r = harness.timers_scenario('''
import tikkel
GRAIN = 0.001
base = threads()
def f():
    mark_call()
a, b = Rec(), Rec(lambda: spin(0.001))
ta, tb = Timer(0.005, a), Timer(0.007, b, 'double')
t0 = mono()
tikkel.timeout_add(10, f)
began = [mono()]
ta.start()
began.append(mono())
tb.start()
wait_until(lambda: a.calls and b.calls)
# one worker of tikkel's and one for the Timers, or one for both
workers = threads() - base
end = mono() + 0.3
while mono() < end:
    pass                        # busy in bytecode
ta.stop()
tb.stop()
joined = ta.join(5) and tb.join(5)
first = [list(a.times), list(b.times)]
stats = [ta.stats(), tb.stats()]
report('timers stopped')
time.sleep(0.2)
report('tikkel alone')
n = a.calls
ta.start()
wait_until(lambda: a.calls > n)
report('stop', tikkel.stop())
m = a.calls
time.sleep(0.1)
ta.stop()
ta.join()
report('timers alone', a.calls > m)
for x, s, iv, t0x in zip(first, stats, (0.005, 0.007), began):
    report('timer', s.calls == len(x), len(x) > 3,
           sum(1 for k, c in enumerate(x) if c < t0x + k * iv - GRAIN),
           s.errors, s.policy == ('SCHED_RR 50' if os.geteuid() == 0
                                  else s.policy))
report('joined', joined, 'workers', workers in (1, 2),
       wait_until(lambda: threads() == base))
report('started %.6f' % t0)
''', standin=True, env=harness.gil_env(gil))
        what = (gil, r)
        self.assertEqual(r.returncode, 0, what)
        self.assertEqual(r.err, '', what)
        lines = r.timer_lines
        # tikkel's own lines: one worker's, once; tikkel_timers prints none.
        sched = [l for l in r.lines if harness.is_sched_line(l)]
        self.assertEqual(len(sched), 2, what)
        if os.geteuid() == 0:
            self.assertEqual(sched, ['Reult for setscheduler 0',
                                     ' RR scheduler loaded '], what)
        mine = ('call ', 'timers ', 'tikkel ', 'stop ', 'timer ', 'joined ',
                'started ')
        others = [l for l in r.plain_lines if not l.startswith(mine)]
        self.assertEqual(others, ['PThread initialized'], what)
        reports = [l for l in r.plain_lines if not l.startswith('call ')]
        self.assertEqual(reports, [
            'PThread initialized', 'timers stopped', 'tikkel alone',
            'stop 0', 'timers alone True',
            'timer True True 0 0 True', 'timer True True 0 0 True',
            'joined True workers True True', reports[-1]], what)
        # tikkel's schedule, rebuilt from its lines (slow-downs included),
        # never begins before timeout_add was called, and its timer ticked
        # while the Timers were stopped.
        t0 = float(reports[-1].split()[1])
        pairs = harness.calls(lines, 10)
        self.assertGreaterEqual(harness.anchor(pairs), t0 - harness.CLOCK_GRAIN,
                                what)
        alone = lines[lines.index('timers stopped'):lines.index('tikkel alone')]
        self.assertGreaterEqual(len([l for l in alone
                                     if l.startswith('call ')]), 2, what)
        # No call of tikkel's once its stop has returned, but one under way.
        after = lines[lines.index('stop 0'):]
        self.assertLessEqual(len([l for l in after if l.startswith('call ')]),
                             1, what)


class ForkTest(unittest.TestCase):

    def test_in_a_forked_child_no_timer_runs_and_each_can_start_again(self):
        # Forks at random moments of three ticking timers (one of them in a
        # call that lets the lock go, one overrunning). Under
        # AddressSanitizer a child can inherit the sanitizer's allocator
        # lock held by another thread of the parent, and a thread it
        # starts then waits on it for ever (test_exit): there the children
        # only look, and exit.
        sanitized = bool(os.environ.get('TIKKEL_SANITIZE'))
        r = harness.timers_scenario(NO_FORK_WARNING + '''
import random
rng = random.Random(27)
recs = [Rec(), Rec(lambda: time.sleep(0.0005)), Rec(lambda: spin(0.006)),
        Rec()]
timers = [Timer(0.001, recs[0]), Timer(0.002, recs[1]),
          Timer(0.005, recs[2], 'double'), Timer(0.01, recs[3])]
ticking = timers[:3]
for t in ticking:
    t.start()
restart, bound = %r, %r
bad = hung = 0
for i in range(10):
    time.sleep(rng.uniform(0, 0.01))
    pid = os.fork()
    if pid == 0:
        counts = [r.calls for r in recs]
        ok = [tikkel_timers.running() == [],
              [t.running for t in timers] == [False] * 4,
              all(t.join(0) for t in timers)]
        time.sleep(0.03)
        ok.append([r.calls for r in recs] == counts)
        if restart:
            for t in timers:
                t.start()
            ok.append(len(tikkel_timers.running()) == 4)
            ok.append(wait_until(lambda: all(r.calls > c for r, c in
                                             zip(recs, counts)), timeout=10))
            for t in timers:
                t.stop()
            ok.append(all(t.join(5) for t in timers))
        os.write(2, ('child %%d %%s\\n' %% (i, ok)).encode())
        sys.exit(7 if all(ok) else 8)
    end = mono() + bound
    while mono() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            bad += status != 7 << 8
            break
        time.sleep(0.002)
    else:
        hung += 1
        os.kill(pid, 9)
        os.waitpid(pid, 0)
n = [r.calls for r in recs[:3]]
ticked = wait_until(lambda: all(r.calls > c for r, c in zip(recs, n)))
for t in ticking:
    t.stop()
report('forks bad', bad, 'hung', hung, 'parent ticking', ticked,
       'joined', all(t.join(5) for t in ticking))
''' % (not sanitized, 60 if harness.EMULATED else 20), timeout=300,
            env=without_leak_check())
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.lines, ['forks bad 0 hung 0 parent ticking True '
                                   'joined True'], r)
        flags = ', '.join(['True'] * (7 if not sanitized else 4))
        self.assertEqual(r.err.splitlines(),
                         ['child %d [%s]' % (i, flags) for i in range(10)], r)


def without_leak_check():
    # LeakSanitizer cannot stop the parent's threads in a forked child, and
    # says so at each child's exit; the leak check proper runs elsewhere.
    options = os.environ.get('ASAN_OPTIONS')
    if not options:
        return None
    return {'ASAN_OPTIONS': options.replace('detect_leaks=1', 'detect_leaks=0')}


@unittest.skipUnless(harness.FREE_THREADED, 'the interpreter has its lock')
class FreeThreadingTest(unittest.TestCase):

    def test_the_timers_leave_the_interpreter_lock_off(self):
        # The interpreter warns when a module makes it take its lock back;
        # as an error, that warning fails the import.
        r = harness.run('''
            import sys, time, warnings
            warnings.simplefilter('error')
            before = sys._is_gil_enabled()
            import tikkel_timers
            after_import = sys._is_gil_enabled()
            calls = []
            t = tikkel_timers.Timer(0.002, lambda: calls.append(
                sys._is_gil_enabled()))
            t.start()
            while len(calls) < 5:
                time.sleep(0.001)
            t.stop()
            t.join()
            print('%s %s %s' % (before, after_import, any(calls)))
            ''', standin=False)
        self.assertEqual((r.returncode, r.lines, r.err),
                         (0, ['False False False'], ''))


if __name__ == '__main__':
    unittest.main()
