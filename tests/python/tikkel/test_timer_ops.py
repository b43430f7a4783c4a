"""timeout_add and stop: arguments, results, printed lines, timer state."""
import os
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

USAGE_ADD = 'Error in Tikkel.start. Syntax: tikkel.timeout_add(msecs,callback)'
USAGE_STOP = 'Error in Tikkel stop. Syntax: stop()'
SLOW = 'TIKKEL: Cannot keep up. Slowing timer from %d to %d'

# Each refused call: (arguments as source text, the line printed or None,
# the exception's type and message). Every one leaves the timer as it was.
# Where the parser refuses (the usage line is printed), the exception is the
# one that the interpreter's own parser raises for the format
# "iO:timeout_add", and that differs between versions: every run compares
# it with that parser's answer to the same arguments, and on Python 2.7
# also with the messages given here. The value checks after the parse are
# the module's own and the same on every version.
REFUSED = [
    ("'x', f", USAGE_ADD, 'TypeError: an integer is required'),
    ('f,', USAGE_ADD,
     'TypeError: timeout_add() takes exactly 2 arguments (1 given)'),
    ('', USAGE_ADD,
     'TypeError: timeout_add() takes exactly 2 arguments (0 given)'),
    ('10, f, 3', USAGE_ADD,
     'TypeError: timeout_add() takes exactly 2 arguments (3 given)'),
    ('None, f', USAGE_ADD, 'TypeError: an integer is required'),
    ('1.5, f', USAGE_ADD, 'TypeError: integer argument expected, got float'),
    ('2**31, f', USAGE_ADD,
     'OverflowError: signed integer is greater than maximum'),
    ('-2**31 - 1, f', USAGE_ADD,
     'OverflowError: signed integer is less than minimum'),
    ('2**80, f', USAGE_ADD,
     'OverflowError: Python int too large to convert to C long'),
    ('BadInt(), f', USAGE_ADD, 'RuntimeError: no int'),
    ('BadIndex(), f', USAGE_ADD, 'TypeError: an integer is required'),
    ('-1, f', None, 'ValueError: Interval must not be negative'),
    ('-2**31, f', None, 'ValueError: Interval must not be negative'),
    ('50, 3', None, 'TypeError: Callback function must be callable'),
    ('50, None', None, 'TypeError: Callback function must be callable'),
    ('50, "f"', None, 'TypeError: Callback function must be callable'),
]

REFUSED_RUNNER = '''
calls = []
def f():
    calls.append(mono())
class BadInt(object):
    def __int__(self):
        raise RuntimeError('no int')
class BadIndex(object):
    def __index__(self):
        raise RuntimeError('no index')
def attempt(label, call):
    report('case', label)
    try:
        result = call()
    except Exception as e:
        report('raised %s: %s' % (type(e).__name__, e))
    else:
        report('returned', result)
_parse = ctypes.pythonapi.PyArg_ParseTuple
def parser(fmt, *args):
    """What this interpreter's own parser says to args with fmt."""
    targets = [ctypes.byref(ctypes.c_int()), ctypes.byref(ctypes.c_void_p())]
    try:
        _parse(ctypes.py_object(args), ctypes.c_char_p(fmt),
               *targets[:len(fmt.split(b':')[0])])
    except Exception as e:
        report('parser raised %s: %s' % (type(e).__name__, e))
    else:
        report('parser accepted')
'''


def refused_script(cases, before=''):
    """The child's script: `before`, then each refused call in turn, each
    followed by the parser's answer to the same arguments."""
    lines = [REFUSED_RUNNER, before]
    for i, (args, _, _) in enumerate(cases):
        lines.append('attempt(%d, lambda: tikkel.timeout_add(%s))' % (i, args))
        lines.append("parser(b'iO:timeout_add', %s)" % args)
    lines.append("attempt('stop', lambda: tikkel.stop(1))")
    lines.append("parser(b'', 1)")
    return '\n'.join(lines)


def split_cases(lines):
    """Maps each case label to the lines printed after its 'case' line."""
    cases, current = {}, None
    for line in lines:
        if line.startswith('case '):
            current = line[5:]
            cases[current] = []
        elif current is not None:
            cases[current].append(line)
    return cases


class RefusedCallsTest(unittest.TestCase):

    def check_cases(self, r):
        cases = split_cases(r.plain_lines)
        for i, (args, printed, exc) in enumerate(REFUSED):
            got = cases[str(i)]
            if printed:
                # The parser's own exception, whatever the version.
                self.assertTrue(got[-1].startswith('parser raised '), (args, r))
                parsed = got[-1][len('parser '):]
                if not harness.PY3:
                    self.assertEqual(parsed, 'raised ' + exc, (args, r))
                expected = [printed, parsed, got[-1]]
            else:
                expected = ['raised ' + exc, 'parser accepted']
            self.assertEqual(got, expected, (args, r))
        stop = cases['stop']
        self.assertEqual(stop[0], USAGE_STOP)
        self.assertTrue(stop[2].startswith('parser raised '), r)
        self.assertEqual(stop[1], stop[2][len('parser '):], r)
        if not harness.PY3:
            self.assertEqual(stop[1], 'raised TypeError: function takes '
                             'exactly 0 arguments (1 given)')
        return cases

    def test_refused_calls_leave_a_stopped_timer_stopped(self):
        r = harness.scenario(refused_script(REFUSED) + '''
report('threads', threads())
# No callback was accepted, so a worker started directly finds none.
lib = ctypes.CDLL(tikkel.__file__)
lib.periodicTimer.restype = ctypes.c_void_p
report('direct', lib.periodicTimer(None))
report('stop', tikkel.stop())
''')
        self.assertEqual(r.returncode, 0, r)
        cases = self.check_cases(r)
        self.assertEqual(cases['stop'][3:],
                         ['threads 1', 'No callback set!', 'direct None',
                          'stop 0'])
        self.assertEqual(r.err, '')

    def test_refused_calls_leave_a_running_timer_unchanged(self):
        # A 200 ms timer is running while every refused call is made.
        r = harness.scenario(refused_script(REFUSED, before='''
report('start', tikkel.timeout_add(200, f))
wait_until(lambda: len(calls) >= 1)
''') + '''
n = len(calls)
wait_until(lambda: len(calls) >= n + 2, timeout=3)
gap = calls[n + 1] - calls[n]
report('gap at least 150 ms:', gap >= 0.150, 'threads', threads())
tikkel.stop()
''')
        self.assertEqual(r.returncode, 0, r)
        cases = self.check_cases(r)
        # Still ticking at 200 ms (not 50), with the one worker.
        self.assertEqual(cases['stop'][3:],
                         ['gap at least 150 ms: True threads 2'])
        self.assertEqual(r.plain_lines[:1], ['PThread initialized'])


# Accepted calls: (interval, callback, what shows that the first call came),
# all as source text for the child. Each starts the timer from stopped.
ACCEPTED = [
    ('10', 'Recorder().method', 'Recorder.seen'),           # bound method
    ('10', 'Recorder', 'Recorder.made'),                    # a class
    ('10', 'advance', 'advance() > 0'),                     # a builtin
    ('10', 'Recorder()', 'Recorder.called'),                # __call__
    ('10', 'functools.partial(Recorder.hit, 3)', 'Recorder.hits[:1] == [3]'),
    ('True', 'Recorder().method', 'Recorder.seen'),         # bool is an int
] + ([] if harness.PY3 else [
    ('10L', 'Recorder().method', 'Recorder.seen'),          # Python 2's long
]) + [
    ('0', 'Recorder().method', 'Recorder.seen'),
    ('2**31 - 1', 'Recorder().method', 'Recorder.seen'),    # longest interval
]

ACCEPTED_RUNNER = '''
import functools, itertools
class Recorder(object):
    seen = made = called = False
    hits = []
    def __init__(self):
        Recorder.made = True
    def method(self):
        Recorder.seen = True
    def __call__(self):
        Recorder.called = True
    @staticmethod
    def hit(n):
        Recorder.hits.append(n)
counter = itertools.count()
advance = getattr(counter, 'next', None) or counter.__next__
'''


class AcceptedCallsTest(unittest.TestCase):

    def test_accepted_callables_and_intervals_get_their_first_call(self):
        for interval, callback, shown in ACCEPTED:
            r = harness.scenario(ACCEPTED_RUNNER + '''
result = tikkel.timeout_add(%s, %s)
Recorder.made = False        # only the timer's call counts for a class
report('result', result, 'called', wait_until(lambda: %s, timeout=2))
tikkel.stop()
''' % (interval, callback, shown))
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.plain_lines[:2],
                             ['PThread initialized', 'result 1 called True'],
                             (interval, callback, r))


class StateTableTest(unittest.TestCase):

    def test_start_retune_and_stop(self):
        r = harness.scenario('''
got = []
def f(*args, **kwargs):
    got.append((args, kwargs))
report('stop before any start', tikkel.stop())
report('start', tikkel.timeout_add(10, f))
report('again', tikkel.timeout_add(20, f))
wait_until(lambda: len(got) >= 3)
report('threads', threads())
report('stop', tikkel.stop())
report('stop again', tikkel.stop())
report('arguments', got[0])
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines, [
            'stop before any start 0',
            'PThread initialized',
            'start 1',
            'Timer already started',
            'again 1',
            'threads 2',
            'stop 0',
            'stop again 0',
            'arguments ((), {})',
        ])

    def test_refused_thread_creation_reports_and_the_next_call_retries(self):
        r = harness.scenario('''
calls = []
report('first', tikkel.timeout_add(10, lambda: calls.append(1)))
report('threads', threads())
report('second', tikkel.timeout_add(10, lambda: calls.append(2)))
report('called', wait_until(lambda: calls), calls[:1])
tikkel.stop()
''', env={'LD_PRELOAD': ' '.join(filter(None, [
               os.environ.get('LD_PRELOAD'), os.environ['TIKKEL_SHIM']])),
          'TIKKEL_FAIL_CREATES': '1'})
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines, [
            'Error initializing pthread',
            'first 0',
            'threads 1',
            'PThread initialized',
            'second 1',
            'called True [2]',
        ])


class CallbackTest(unittest.TestCase):

    def test_exceptions_in_the_callback_are_discarded_and_ticking_goes_on(self):
        r = harness.scenario('''
calls = []
def f():
    calls.append(1)
    raise ValueError('from the callback')
tikkel.timeout_add(5, f)
report('ticking', wait_until(lambda: len(calls) >= 20))
tikkel.stop()
report('pending', sys.exc_info())
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines, ['PThread initialized', 'ticking True',
                                   'pending (None, None, None)'])
        self.assertEqual(r.err, '')

    def test_replaced_callback_gets_no_further_call_and_is_released(self):
        # Held through a weak reference, not counted: a free-threaded
        # interpreter defers the reference counts of some objects.
        r = harness.scenario('''
import gc, weakref
class Counter(object):
    def __init__(self):
        self.calls = []
    def __call__(self):
        self.calls.append(1)
f, g = Counter(), Counter()
f_calls = f.calls
f_ref = weakref.ref(f)
tikkel.timeout_add(5, f)
del f                   # from here on only the timer holds it
wait_until(lambda: len(f_calls) >= 3)
held = f_ref() is not None
tikkel.timeout_add(5, g)
n = len(f_calls)
wait_until(lambda: len(g.calls) >= 3)
gc.collect()
report('f held', held, 'f released', f_ref() is None,
       'f calls after replace', len(f_calls) - n)
tikkel.stop()
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines[-1], 'f held True f released True '
                         'f calls after replace 0')

    def test_stop_from_inside_the_callback(self):
        r = harness.scenario('''
calls = []
def f():
    calls.append(1)
    if len(calls) == 3:
        report('stop', tikkel.stop())
tikkel.timeout_add(5, f)
wait_until(lambda: len(calls) >= 3)
time.sleep(0.1)
wait_until(lambda: threads() == 1)
report('calls', len(calls), 'threads', threads())
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines, ['PThread initialized', 'stop 0',
                                   'calls 3 threads 1'])

    def test_replace_and_restart_from_inside_the_callback(self):
        # The first callback replaces itself on its first call; the second
        # stops and restarts the timer, freeing itself, on its third call.
        r = harness.scenario('''
try:
    from thread import get_ident
except ImportError:
    from threading import get_ident
calls = []
def make(name, action):
    def cb():
        calls.append((name, get_ident()))
        action(sum(1 for c in calls if c[0] == name))
    return cb
def restart(n):
    if n == 3:
        tikkel.stop()
        report('restart', tikkel.timeout_add(5, make('h', lambda n: None)))
def replace(n):
    if n == 1:
        report('replace', tikkel.timeout_add(5, make('g', restart)))
tikkel.timeout_add(5, make('f', replace))
wait_until(lambda: sum(1 for c in calls if c[0] == 'h') >= 5)
tikkel.stop()
names = [c[0] for c in calls]
report('order', ''.join(names[:4]), 'then', ''.join(sorted(set(names[4:]))))
report('workers for h', len(set(c[1] for c in calls if c[0] == 'h')))
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines, [
            'PThread initialized',
            'Timer already started',
            'replace 1',
            'PThread initialized',
            'restart 1',
            'order fggg then h',
            'workers for h 1',
        ])


class OneWorkerTest(unittest.TestCase):

    def test_stop_then_start_at_once_leaves_one_worker_ticking(self):
        r = harness.scenario('''
f_calls, g_calls = [], []
tikkel.timeout_add(300, lambda: f_calls.append(1))
wait_until(lambda: f_calls)
tikkel.stop()
report('start', tikkel.timeout_add(10, lambda: g_calls.append(1)))
time.sleep(0.4)   # the first worker's sleep ends meanwhile
report('f calls', len(f_calls), 'threads', threads())
tikkel.stop()
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines[-2:], ['start 1', 'f calls 1 threads 2'])

    def test_stop_then_start_at_once_with_a_long_interval(self):
        # The first worker is in its minute's wait when it is superseded: it
        # ends at once, without a call, and the new one ticks alone.
        r = harness.scenario('''
base = threads()
f_calls, g_calls = [], []
tikkel.timeout_add(60000, lambda: f_calls.append(1))
wait_until(lambda: f_calls)
time.sleep(0.05)
tikkel.stop()
tikkel.timeout_add(60000, lambda: g_calls.append(1))
wait_until(lambda: g_calls)
report('one worker', wait_until(lambda: threads() == base + 1, timeout=2))
time.sleep(0.1)
report('workers', threads() - base, 'calls', len(f_calls), len(g_calls))
tikkel.stop()
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines[-2:],
                         ['one worker True', 'workers 1 calls 1 1'])

    def test_a_stopped_worker_ends_without_sleeping_out_its_interval(self):
        # Bounds are generous: a stopped worker should be gone within a
        # millisecond, while one that sleeps out a 60 s interval stays.
        r = harness.scenario('''
base = threads()
calls = []
tikkel.timeout_add(60000, lambda: calls.append(1))
wait_until(lambda: calls)
time.sleep(0.05)                  # the worker is waiting for its deadline
tikkel.stop()
report('ended', wait_until(lambda: threads() == base, timeout=2))
time.sleep(0.05)
report('calls after stop', len(calls) - 1)
for i in range(300):
    tikkel.timeout_add(60000, len)
    tikkel.stop()
report('300 cycles ended', wait_until(lambda: threads() == base, timeout=2))
''', timeout=30)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual([l for l in r.plain_lines
                          if l != 'PThread initialized'],
                         ['ended True', 'calls after stop 0',
                          '300 cycles ended True'])
        self.assertEqual(r.plain_lines.count('PThread initialized'), 301)

    def test_a_worker_superseded_during_its_late_call_leaves_the_new_interval(self):
        # A 50 ms timer whose first call lasts longer than that: while it
        # runs, the timer is stopped, and in most cases started anew at
        # 100 ms, from the main thread or from inside that call. A merely
        # stopped worker still slows down when its late call ends; a
        # superseded one leaves the interval, now the new timer's, alone.
        # Every doubling of the interval prints its line, so none may appear
        # for the new timer (a quick callback at 100 ms).
        cases = [
            # (who acts, what it does, the slow-down lines)
            ('main', 'stop()', [SLOW % (50, 100)]),
            ('main', 'stop(); tikkel.timeout_add(100, g)', []),
            ('call', 'stop(); tikkel.timeout_add(100, g)', []),
        ]
        for who, action, slowed in cases:
            r = harness.scenario('''
import threading
base = threads()
entered, acted = threading.Event(), threading.Event()
f_calls, g_calls = [], []
def act():
    tikkel.%s
def f():
    f_calls.append(1)
    if len(f_calls) > 1:
        return
    entered.set()
    if %r == 'call':
        act()
    else:
        acted.wait(10)
    time.sleep(0.06)      # past the deadline, however long the wait took
def g():
    g_calls.append(1)
tikkel.timeout_add(50, f)
entered.wait(10)
if %r == 'main':
    act()
    acted.set()
restarted = 'timeout_add' in %r
report('settled', wait_until(
    lambda: threads() == base + restarted and len(g_calls) >= 3 * restarted))
tikkel.stop()
report('f calls', len(f_calls))
''' % (action, who, who, action))
            what = (who, action, r)
            self.assertEqual(r.returncode, 0, what)
            self.assertEqual([l for l in r.timer_lines
                              if l.startswith('TIKKEL: ')], slowed, what)
            self.assertEqual(r.plain_lines[-2:], ['settled True', 'f calls 1'],
                             what)

    def test_a_signal_ends_a_start_that_waits_for_ending_workers(self):
        # A call that does not end keeps every worker started after it from
        # ending: with it, 64 are alive, and the next start waits for some
        # to end. A signal handler's exception ends that wait, and the start
        # fails with it, having stored nothing: no worker started, its
        # callback not kept.
        r = harness.scenario('''
import gc, signal, threading, weakref
base = threads()
class Interrupted(Exception):
    pass
def on_alarm(signum, frame):
    raise Interrupted()
entered, release = threading.Event(), threading.Event()
def hold():
    entered.set()
    release.wait(30)
tikkel.timeout_add(1000, hold)
entered.wait(10)
for i in range(63):
    tikkel.stop()
    tikkel.timeout_add(1000, len)
tikkel.stop()
report('alive', wait_until(lambda: threads() == base + 64))
class Probe(object):
    def __call__(self):
        pass
probe = Probe()
probe_ref = weakref.ref(probe)
signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    tikkel.timeout_add(10, probe)
except Interrupted:
    report('interrupted')
else:
    report('returned')
signal.setitimer(signal.ITIMER_REAL, 0)
del probe
gc.collect()
report('workers', threads() - base, 'callback kept', probe_ref() is not None)
tikkel.stop()
release.set()
report('settled', wait_until(lambda: threads() == base, timeout=10))
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines.count('PThread initialized'), 64, r)
        self.assertEqual([l for l in r.plain_lines
                          if l != 'PThread initialized'],
                         ['alive True', 'interrupted',
                          'workers 64 callback kept False', 'settled True'], r)

    def test_calls_of_two_workers_never_overlap(self):
        # The callback releases the interpreter lock in time.sleep; a stop
        # and start made meanwhile must not let the new worker call it too.
        r = harness.scenario('''
state = {'inside': 0, 'overlaps': 0, 'calls': 0}
def f():
    state['inside'] += 1
    if state['inside'] > 1:
        state['overlaps'] += 1
    time.sleep(0.02)
    state['calls'] += 1
    state['inside'] -= 1
for i in range(20):
    tikkel.timeout_add(1, f)
    time.sleep(0.005)
    tikkel.stop()
tikkel.timeout_add(1, f)
time.sleep(0.1)
tikkel.stop()
report('overlaps', state['overlaps'], 'called', state['calls'] > 5)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertIn('overlaps 0 called True', r.plain_lines)

    def test_a_thousand_start_stop_cycles_leave_no_thread_behind(self):
        r = harness.scenario('''
for i in range(1000):
    tikkel.timeout_add(20, len)
    tikkel.stop()
report('settled', wait_until(lambda: threads() == 1, timeout=10))
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines[-1], 'settled True')
        self.assertEqual(r.plain_lines.count('PThread initialized'), 1000)


class OutputTest(unittest.TestCase):
    """The module's lines and the program's own: one stream, in order. On
    Python 2 both go through C's stdout; on Python 3 the module writes to
    sys.stdout, as print does."""

    def test_module_lines_keep_their_place_among_print_lines(self):
        r = harness.run('''
            from __future__ import print_function
            import sys, time
            import tikkel
            calls = []
            def f():
                calls.append(1)
                # One write: Python 2's print writes its parts apart, and
                # lets the lock go between them.
                sys.stdout.write('call %d\\n' % len(calls))
            def wait_for(n):
                while len(calls) < n:
                    time.sleep(0.001)
            print('before')
            # 'after' comes long before the second call, on any machine
            tikkel.timeout_add(300, f)
            wait_for(1)
            print('after')
            wait_for(2)
            tikkel.stop()
            print('stopped')
            ''')
        self.assertEqual(r.returncode, 0, r)
        lines = r.plain_lines
        calls = len(lines) - 4
        self.assertEqual(lines, ['before', 'PThread initialized', 'call 1',
                                 'after'] +
                         ['call %d' % k for k in range(2, calls + 1)] +
                         ['stopped'], r)
        self.assertGreaterEqual(calls, 2, r)

    def test_where_the_lines_go_when_sys_stdout_is_replaced(self):
        # Python 3: into the replacement, as print's lines; Python 2: to
        # the process's standard output all the same.
        r = harness.scenario('''
import io
captured = io.StringIO() if sys.version_info[0] >= 3 else io.BytesIO()
real, sys.stdout = sys.stdout, captured
calls = []
tikkel.timeout_add(20, lambda: calls.append(1))
wait_until(lambda: calls)
tikkel.stop()
wait_until(lambda: threads() == 1)
sys.stdout = real
sys.stderr.write(captured.getvalue())
''')
        self.assertEqual(r.returncode, 0, r)
        captured = r.err.splitlines()
        into, past = (captured, r.lines) if harness.PY3 else (r.lines, captured)
        self.assertEqual(past, [], r)
        # "PThread initialized" and the worker's two lines about its
        # scheduling, which come from two threads in no fixed order
        self.assertEqual(len(into), 3, r)
        self.assertEqual(into.count('PThread initialized'), 1, r)
        self.assertTrue(all(harness.is_sched_line(l) for l in into
                            if l != 'PThread initialized'), r)

    def test_lines_stay_whole_beside_a_busy_writer(self):
        # At interval 0 the worker prints a slow-down line at every tick
        # while the main thread writes numbered lines: every line comes out
        # whole, once, in its order.
        r = harness.scenario('''
tikkel.timeout_add(0, lambda: None)
end = mono() + 0.2
n = 0
while mono() < end:
    n += 1
    sys.stdout.write('main %d\\n' % n)
tikkel.stop()
sys.stderr.write('%d' % n)
''')
        self.assertEqual(r.returncode, 0, r)
        n = int(r.err)
        mine = [l for l in r.timer_lines if l.startswith('main ')]
        others = set(l for l in r.timer_lines if not l.startswith('main '))
        self.assertEqual(others - set(['PThread initialized',
                                       'TIKKEL: Cannot keep up. Slowing '
                                       'timer from 0 to 0']), set())
        self.assertEqual(mine, ['main %d' % k for k in range(1, n + 1)])
        self.assertNotIn('\0', r.out)


if __name__ == '__main__':
    unittest.main()
