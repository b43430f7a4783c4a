"""tikkel_timers.NativeTimer: each kind of C function and of user_data
called on its grid, the values refused and that they create nothing, the
non-zero return that stops a timer, calls that go on while the main thread
holds the interpreter lock in a C call, the lifecycle (stop from another
thread, join, the context manager, running(), a dropped timer), and
NativeTimers beside Timers and tikkel's timer, in a forked child and under
a free-threaded interpreter with its lock and without.

The C functions are the fixture's (tests/fixtures/native/native_fixture.c,
its path in TIKKEL_NATIVE_FIXTURE): each notes its deadline and a
CLOCK_MONOTONIC reading in a log that it gets as its data. The kinds of
function and user_data, and the refused values, are test_native_function's
tables, here handed to NativeTimer itself.
"""
import ast
import os
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402
import test_native_function as nf  # noqa: E402

harness.require_timers()

INTERVAL = 0.002

# The child's helpers, after test_native_function's: a log over the words
# at an address (the fixture's layout), and what a run of a timer wrote in
# it.
LOG_PRELUDE = r'''
from tikkel_timers import NativeTimer
CAPACITY = 256
WORDS = 4 + 2 * CAPACITY

fixture.native_log_calls.restype = c_int64
fixture.native_log_calls.argtypes = [c_void_p]

class Log(object):
    """The fixture's log in the WORDS int64 words at `address`."""
    def __init__(self, address):
        self.address = address
        self.words = (c_int64 * WORDS).from_address(address)
        self.words[1] = CAPACITY
        self.words[2] = 1 << 60         # the stopping function never stops
    @property
    def calls(self):
        # (Through the fixture: the calls store the count atomically, and a
        # plain read beside them would be a race. The pairs are read once
        # the timer is joined.)
        return fixture.native_log_calls(self.address)
    def pairs(self):
        n = min(self.calls, CAPACITY)
        return [(self.words[4 + 2 * k], self.words[5 + 2 * k])
                for k in range(n)]

def ctypes_log():
    """A log in a ctypes array: (the array, its Log)."""
    words = (c_int64 * WORDS)()
    return words, Log(ctypes.addressof(words))

def grid_faults(pairs, interval, deadlines=True):
    """What is wrong with a run's calls: a deadline off the grid (a
    multiple of the interval after the first, under "skip"), a call that
    began before its deadline, a deadline not on CLOCK_MONOTONIC near now;
    or, for the signature without one, a deadline noted at all."""
    faults = []
    if not deadlines:
        return ['deadline %d' % d for d, _ in pairs if d != -1]
    step = int(round(interval * 1e9))
    first = pairs[0][0]
    if abs(first / 1e9 - mono()) > 60:
        faults.append('first deadline %d, not near time.monotonic()' % first)
    for k, (d, began) in enumerate(pairs):
        if began < d:
            faults.append('call %d began %d ns early' % (k, d - began))
        if k and ((d - first) % step or d <= pairs[k - 1][0]):
            faults.append('deadline %d off the grid' % k)
    return faults

def run_timer(function, user_data, log, deadlines=True, calls=4,
              interval=INTERVAL):
    """Starts a NativeTimer, lets it make `calls` calls, stops and joins it;
    returns what is wrong with them."""
    args = (interval, function) + ((user_data,) if user_data is not None else ())
    t = NativeTimer(*args)
    t.start()
    made = wait_until(lambda: log.calls >= calls, 10)
    t.stop()
    joined = t.join(10)
    faults = [] if made else ['%d calls' % log.calls]
    if not joined:
        faults.append('join timed out')
    if t.stats().calls != log.calls:
        faults.append('stats %d calls, the log %d' % (t.stats().calls,
                                                    log.calls))
    if made:
        faults += grid_faults(log.pairs(), interval, deadlines)
    return faults
'''.replace('INTERVAL)', '%r)' % INTERVAL)

# --- called: (label, requires, code) ---------------------------------------
# The code makes function, user_data (None for none) and log, and sets
# deadlines False for the signature that takes none.


def called_signatures(label, requires, code):
    return [(label % nf.SIGNATURES[s], requires, code % {'s': s} +
             ('\ndeadlines = False' if s == 0 else ''))
            for s in range(len(nf.SIGNATURES))]


CALLED = called_signatures('ctypes: a CDLL function, %s', (), '''
function = ctypes_function(%(s)d)
user_data, log = ctypes_log()''') + called_signatures(
    'ctypes: a prototype made from the address, %s', (), '''
function = prototype(%(s)d)(address_of(ctypes_function(%(s)d)))
user_data, log = ctypes_log()''') + called_signatures(
    'capsule, %s', (), '''
function = capsule(address_of(ctypes_function(%(s)d)), SIGNATURES[%(s)d])
user_data, log = ctypes_log()''') + [
    ("capsule: its context the data", (), '''
words, log = ctypes_log()
function = capsule(address_of(ctypes_function(1)), SIGNATURES[1],
                   context=ctypes.addressof(words))
user_data = None'''),
] + [(label, (), '''
function = ctypes_function(1)
''' + code) for label, code in [
    ('user_data a ctypes pointer', '''
words, log = ctypes_log()
user_data = ctypes.cast(words, POINTER(c_int64))'''),
    ('user_data a ctypes c_void_p', '''
words, log = ctypes_log()
user_data = c_void_p(ctypes.addressof(words))'''),
    ('user_data a PyCapsule', '''
words, log = ctypes_log()
user_data = capsule(ctypes.addressof(words), 'log')'''),
    ('user_data a bytearray', '''
user_data = bytearray(8 * WORDS)
log = Log(buffer_address(user_data))'''),
]] + [
    ('user_data an array.array', ('py3',), '''
function = ctypes_function(1)
user_data = array.array('d', [0.0] * WORDS)
log = Log(user_data.buffer_info()[0])'''),
    ('user_data a writable memoryview', ('py3',), '''
function = ctypes_function(1)
backing = bytearray(8 * WORDS)
user_data = memoryview(backing)
log = Log(buffer_address(backing))'''),
    ('numpy: user_data an array', ('numpy',), '''
function = ctypes_function(1)
user_data = numpy.zeros(WORDS, dtype=numpy.int64)
log = Log(user_data.ctypes.data)'''),
] + called_signatures('cffi: an ABI-mode function, %s', ('cffi',), '''
function = getattr(clib, NAMES[%(s)d])
user_data = ffi.new('int64_t[]', WORDS)
log = Log(cffi_address(user_data))''') + [
    ('cffi: user_data a buffer of a bytearray', ('cffi',), '''
function = clib.native_note_deadline
backing = bytearray(8 * WORDS)
user_data = ffi.from_buffer(backing)
log = Log(buffer_address(backing))'''),
    ('scipy: a LowLevelCallable of a ctypes function', ('scipy',), '''
function = LowLevelCallable(ctypes_function(1))
user_data, log = ctypes_log()'''),
    ("scipy: a LowLevelCallable's user_data the data", ('scipy',), '''
words, log = ctypes_log()
function = LowLevelCallable(ctypes_function(2), c_void_p(ctypes.addressof(words)))
user_data = None'''),
    ('numba: a cfunc', ('numba', 'numpy'), '''
from numba import carray
@cfunc(types.void(types.int64, types.voidptr))
def numba_note(deadline, data):
    words = carray(data, (WORDS,), dtype=numpy.int64)
    k = 4 + 2 * (words[0] % words[1])
    words[k] = deadline
    words[k + 1] = deadline     # (no clock of its own: on time by its word)
    words[0] += 1
function = numba_note
user_data = numpy.zeros(WORDS, dtype=numpy.int64)
log = Log(user_data.ctypes.data)'''),
]

CALL_DRIVER = r'''
import traceback
_base = dict(globals())
for _label, _code in CASES:
    _ns = dict(_base)
    _ns['deadlines'] = True
    try:
        exec(_code, _ns)
        _faults = run_timer(_ns['function'], _ns.get('user_data'), _ns['log'],
                            _ns['deadlines'])
    except Exception:
        _faults = [traceback.format_exc()]
    sys.stdout.write('CASE %r %r\n' % (_label, _faults))
report('left', tikkel_timers.running())
'''


def child(cases, driver, env=None, timeout=120):
    """A child that runs `cases` (label, requires, code) with `driver`
    after the preludes they need (a line "MISSING ..." where it cannot
    import them: skip_if_missing)."""
    script = nf.child_script(nf.applicable(cases), driver, LOG_PRELUDE)
    extra = {'TIKKEL_NATIVE_FIXTURE': nf.FIXTURE}
    extra.update(env or {})
    return harness.timers_scenario(script, env=extra, timeout=timeout)


skip_if_missing = nf.skip_if_missing


class CalledTest(unittest.TestCase):
    """Each kind of function with each signature, and each kind of
    user_data, is called on its grid, never early, with its deadline on
    CLOCK_MONOTONIC; stats() counts what the function saw."""

    def check(self, cases):
        for gil in harness.GIL_SETTINGS:
            r = child(cases, CALL_DRIVER, env=harness.gil_env(gil))
            skip_if_missing(self, r)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, '', r)
            want = ['CASE %r []' % c[0] for c in nf.applicable(cases)]
            self.assertEqual(r.lines, want + ['left []'], (gil, r))

    def test_ctypes_capsules_and_buffers(self):
        self.check(nf.with_packages(CALLED))

    def test_numpy(self):
        self.check(nf.with_packages(CALLED, 'numpy'))

    def test_cffi(self):
        self.check(nf.with_packages(CALLED, 'cffi'))

    def test_scipy(self):
        self.check(nf.with_packages(CALLED, 'scipy'))

    def test_numba(self):
        self.check(nf.with_packages(CALLED, 'numba', 'numpy'))


# --- refused: (label, requires, code, exception, fragments) ----------------
# test_native_function's refused functions and user_data, and the refused
# intervals and overruns, each given to NativeTimer: it raises, and nothing
# is called, started or kept.

BAD_ARGUMENTS = [('NativeTimer(%s)' % args, (), '''
function = ctypes_function(0)
arguments = %r''' % args, exception, ()) for args, exception in [
    ('-1, function', 'ValueError'),
    ("float('nan'), function", 'ValueError'),
    ('2147484, function', 'ValueError'),
    ("'1', function", 'TypeError'),
    ('None, function', 'TypeError'),
    ("0.01, function, None, 'Skip'", 'ValueError'),
    ("0.01, function, overrun=None", 'ValueError'),
    ('0.01', 'TypeError'),
    ('0.01, function, None, "skip", 1', 'TypeError'),
    ('0.01, function, callback=function', 'TypeError'),
]]

REFUSE_DRIVER = r'''
import gc
_base = dict(globals())
_threads = threads()
for _label, _code in CASES:
    _ns = dict(_base)
    exec(_code, _ns)
    _given = [_ns[name] for name in ('function', 'user_data')
              if _ns.get(name) is not None]
    gc.collect()
    _counts = [sys.getrefcount(x) for x in _given]
    try:
        if 'arguments' in _ns:
            eval('NativeTimer(%s)' % _ns['arguments'], _ns)
        elif 'user_data' in _ns:
            NativeTimer(0.001, _ns['function'], _ns['user_data'])
        else:
            NativeTimer(0.001, _ns['function'])
        _raised = None
    except Exception as e:
        _raised = (type(e).__name__, str(e))
    sys.exc_clear() if hasattr(sys, 'exc_clear') else None
    gc.collect()
    _after = [sys.getrefcount(x) for x in _given]
    _kept = sum(1 for n, m in zip(_counts, _after) if n != m)
    _given = _ns = None
    sys.stdout.write('CASE %r %r %d\n' % (_label, _raised, _kept))
report('left', tikkel_timers.running(), threads() - _threads,
       fixture.native_bare_calls())
'''


class RefusedTest(unittest.TestCase):
    """Each refused value raises its exception, and nothing is called,
    started or kept of it."""

    def check(self, cases):
        r = child(cases, REFUSE_DRIVER)
        skip_if_missing(self, r)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.lines[-1:], ['left [] 0 0'], r)
        wrong = []
        for label, _, _, exception, fragments in nf.applicable(cases):
            head = 'CASE %r ' % label
            line = [l for l in r.lines if l.startswith(head)]
            if len(line) != 1:
                wrong.append('%s: no report' % label)
                continue
            raised_text, kept = line[0][len(head):].rsplit(' ', 1)
            raised = ast.literal_eval(raised_text)
            if raised is None or raised[0] != exception:
                wrong.append('%s: %r, not %s' % (label, raised, exception))
            elif [f for f in fragments if f not in raised[1]]:
                wrong.append('%s: %r lacks one of %r' % (label, raised[1],
                                                         fragments))
            if kept != '0':
                wrong.append('%s: %s objects kept' % (label, kept))
        self.assertEqual(wrong, [], '\n'.join(wrong))

    def test_functions_user_data_intervals_and_overruns(self):
        self.check(nf.with_packages(nf.REFUSED) + BAD_ARGUMENTS)

    def test_numpy(self):
        self.check(nf.with_packages(nf.REFUSED, 'numpy'))

    def test_cffi(self):
        self.check(nf.with_packages(nf.REFUSED, 'cffi'))

    def test_numba_and_scipy(self):
        self.check([c for c in nf.REFUSED
                    if 'numba' in c[1] or 'scipy' in c[1]])


def scenario(body, gil=None, timeout=60, standin=False):
    """A child with the fixture, a log and NativeTimer at hand."""
    return harness.timers_scenario(
        nf.CHILD_PRELUDE + LOG_PRELUDE + body, standin=standin,
        env=harness.gil_env(gil, {'TIKKEL_NATIVE_FIXTURE': nf.FIXTURE}),
        timeout=timeout)


class StopTest(unittest.TestCase):

    def test_a_non_zero_return_stops_the_timer_as_stop_does(self):
        # native_note_until returns non-zero from its 5th call on: no 6th
        # call comes, the timer is stopped and off running(), join returns,
        # and the list's reference goes at the module's next use, so that a
        # dropped timer is freed. It starts again, and stops again.
        for gil in harness.GIL_SETTINGS:
            r = scenario('''
import gc, weakref
words, log = ctypes_log()
words[2] = 5
t = NativeTimer(0.001, ctypes_function(2), words)
t.start()
wait_until(lambda: not t.running, 5)
report('stopped', t.running, log.calls, t.join(5), t.stats().calls)
time.sleep(0.02)
report('no more', log.calls, tikkel_timers.running())
words[2] = 8
t.start()
wait_until(lambda: not t.running, 5)
report('again', t.join(5), log.calls, t.stats().calls)
ref = weakref.ref(t)
t = None
gc.collect()
report('freed', ref() is None)
''', gil)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, '', r)
            self.assertEqual(r.lines, [
                'stopped False 5 True 5',
                'no more 5 []',
                'again True 8 3',
                'freed True',
            ], (gil, r))


class StatsTest(unittest.TestCase):

    def test_overrun_policies_counts_running_time_and_policy(self):
        # The function runs 2.5 ms a call at 1 ms: "skip" passes over the
        # grid points it overran and counts them, "double" doubles the
        # interval; stats() times the function itself, counts no error, and
        # names the worker's scheduling.
        r = scenario('''
out = []
for overrun in ('skip', 'double'):
    words, log = ctypes_log()
    words[3] = 2500 * 1000
    t = NativeTimer(0.001, ctypes_function(1), words, overrun)
    t.start()
    wait_until(lambda: log.calls >= 6)
    t.stop()
    t.join()
    s = t.stats()
    out.append((overrun, s.calls == log.calls, s.missed > 0, s.slowdowns > 0,
                s.errors, s.run_p50 >= 2400, t.interval > 0.001,
                s.policy == ('SCHED_RR 50' if os.geteuid() == 0 else
                             s.policy)))
report(out)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [repr([
            ('skip', True, True, False, 0, True, False, True),
            ('double', True, False, True, 0, True, True, True)])], r)


class LockTest(unittest.TestCase):

    @harness.judges_timing('how many calls come in half a second')
    def test_calls_go_on_while_the_main_thread_holds_the_lock(self):
        # The main thread keeps the interpreter lock for 0.5 s in one call
        # into C (usleep through PyDLL, which does not let go of it). A
        # NativeTimer at 1 ms makes its calls meanwhile; a Timer beside it
        # cannot begin one until the main thread lets go.
        for gil in harness.GIL_SETTINGS:
            if not harness.lock_held(gil):
                continue
            r = scenario('''
words, log = ctypes_log()
native = NativeTimer(0.001, ctypes_function(1), words)
rec = Rec()
timer = Timer(0.001, rec)
native.start()
timer.start()
wait_until(lambda: log.calls >= 5 and rec.calls >= 5)
began = mono()
hold_lock(0.6)
ended = mono()
# (Inside the C call for sure: the main thread may let the lock go for a
# moment between its reading and the call.)
began, ended = began + 0.1, ended - 0.05
time.sleep(0.01)
native.stop()
timer.stop()
native.join()
timer.join()
inside = [b for d, b in log.pairs() if began * 1e9 < b < ended * 1e9]
python_inside = [t for t in rec.times if began < t < ended]
report('native calls during the hold', len(inside) >= 100,
       'python calls', len(python_inside), 'missed', timer.stats().missed > 0)
''', gil)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, '', r)
            self.assertEqual(r.lines, [
                'native calls during the hold True python calls 0 missed True',
            ], (gil, r))


class LifecycleTest(unittest.TestCase):

    def test_stop_join_context_manager_running_and_the_attributes(self):
        for gil in harness.GIL_SETTINGS:
            r = scenario('''
import gc, weakref
words, log = ctypes_log()
f = ctypes_function(1)
t = NativeTimer(0.002, f, words)
report('new', t.running, t.function is f, t.user_data is words, t.overrun,
       t.interval, repr(t))
for name in ('function', 'user_data', 'running', 'overrun'):
    try:
        setattr(t, name, None)
    except (AttributeError, TypeError):
        pass
    else:
        report('set', name)
# A call under way (each spins 200 ms) when another thread stops the
# timer: stop returns while it is, join once it has ended.
words[3] = 200 * 1000 * 1000
t.start()
wait_until(lambda: log.calls >= 1)
seen = {}
def stopper():
    t.stop()
    seen['under way'] = not t.join(0)
    seen['join'] = t.join(5)
s = threading.Thread(target=stopper)
s.start()
s.join()
report('stop while under way', seen['under way'], 'join after it',
       seen['join'], log.calls)
words[3] = 0
# Retuned while it runs: the next deadlines 5 ms apart.
t.start()
wait_until(lambda: log.calls >= 3)
t.interval = 0.005
n = log.calls
wait_until(lambda: log.calls >= n + 5)
t.stop()
t.join()
# (Call n's deadline may be fixed already, and the one after it too
# where n was under way.)
d = [p[0] for p in log.pairs()][n + 2:n + 5]
report('retuned', [b - a for a, b in zip(d, d[1:])] == [5000000] * 2)
# The context manager, and a timer dropped while it runs.
with NativeTimer(0.001, f, words) as u:
    report('with', u.running, tikkel_timers.running() == [u])
report('after with', u.running, tikkel_timers.running())
NativeTimer(0.001, f, words).start()
gc.collect()
left = tikkel_timers.running()
ref = weakref.ref(left[0])
n = log.calls
wait_until(lambda: log.calls > n + 3)
left[0].stop()
left = None
gc.collect()
report('dropped ran until stopped', ref() is None)
''', gil)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, '', r)
            self.assertEqual(r.lines, [
                "new False True True skip 0.002 <tikkel_timers.NativeTimer "
                "interval=0.002 overrun='skip' stopped>",
                'stop while under way True join after it True 1',
                'retuned True',
                'with True True',
                'after with False []',
                'dropped ran until stopped True',
            ], (gil, r))

    def test_a_timer_dropped_during_its_last_call_waits_for_it(self):
        # Its memory, the function and the buffer stay until the call has
        # returned (AddressSanitizer would see a write into freed memory).
        for gil in harness.GIL_SETTINGS:
            r = scenario('''
import gc
for k in range(20):
    data = bytearray(8 * WORDS)
    log = Log(buffer_address(data))
    log.words[3] = 3 * 1000 * 1000      # the call spins 3 ms
    t = NativeTimer(1, ctypes_function(1), data)
    t.start()
    wait_until(lambda: log.calls >= 1)
    t.stop()
    t = None
    gc.collect()
    calls = log.calls
    data.extend(b'x')               # no export left
report('done', calls)
''', gil)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, '', r)
            self.assertEqual(r.lines, ['done 1'], (gil, r))


class ProcessTest(unittest.TestCase):

    def test_beside_timers_and_tikkel_and_in_a_forked_child(self):
        # All three kinds tick at once. In a forked child no NativeTimer
        # runs (its log there stays still), and each starts again; under
        # ThreadSanitizer, which ends a child of a process with threads as
        # it starts one, the child only looks.
        restart = os.environ.get('TIKKEL_SANITIZE') != 'thread'
        for gil in harness.GIL_SETTINGS:
            r = scenario('''
restart = %r
import warnings
warnings.filterwarnings('ignore', category=DeprecationWarning)
import tikkel
words, log = ctypes_log()
native = NativeTimer(0.002, ctypes_function(1), words)
rec, old = Rec(), Rec()
timer = Timer(0.002, rec)
native.start()
timer.start()
tikkel.timeout_add(2, old)
wait_until(lambda: log.calls >= 10 and rec.calls >= 10 and old.calls >= 10)
report('all tick', log.calls >= 10, rec.calls >= 10, old.calls >= 10)
tikkel.stop()
pid = os.fork()
if pid == 0:
    n = log.calls
    time.sleep(0.02)
    ok = (not native.running and log.calls == n and
          tikkel_timers.running() == [])
    if restart:
        native.start()
        ok = ok and wait_until(lambda: log.calls >= n + 3, 5)
        native.stop()
        ok = ok and native.join(5)
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
report('child', status)
n = log.calls
wait_until(lambda: log.calls > n + 2)
report('parent goes on', native.running, log.calls > n)
native.stop()
timer.stop()
''' % restart, gil, standin=True)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.plain_lines, [
                'PThread initialized', 'all tick True True True', 'child 0',
                'parent goes on True True',
            ], (gil, r))


if __name__ == '__main__':
    unittest.main()
