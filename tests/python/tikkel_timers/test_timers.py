"""tikkel_timers: the module's surface, the Timer's arguments and
attributes, start, stop, join and the context manager, stats(), a callback
that raises, and which timers stay alive.

Every scenario runs in a child interpreter of its own (harness.py), on
Python 2 without Numeric's stand-in, which tikkel_timers does not need.
"""
import os
import re
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

harness.require_timers()

STATS_FIELDS = ['calls', 'missed', 'slowdowns', 'errors', 'late_p50',
                'late_p90', 'late_p99', 'late_p999', 'late_max', 'run_p50',
                'run_p99', 'run_max', 'interval', 'policy']


class ModuleTest(unittest.TestCase):

    def test_import_prints_nothing_and_every_name_is_documented(self):
        # The results go to stderr, so that stdout shows what the import
        # and the help texts printed: nothing.
        r = harness.run('''
            import pydoc, re, sys
            import tikkel_timers
            from tikkel_timers import NativeTimer, Timer, TimerStats
            def doc(obj):
                d = getattr(obj, '__doc__', None)
                return bool(d and d.strip())
            members = dict((name, getattr(Timer, name)) for name in (
                'start', 'stop', 'join', 'stats', 'reset_stats', '__enter__',
                '__exit__', 'interval', 'callback', 'running', 'overrun'))
            members.update(('NativeTimer.' + name, getattr(NativeTimer, name))
                           for name in ('start', 'stop', 'join', 'stats',
                                        'reset_stats', '__enter__', '__exit__',
                                        'interval', 'function', 'user_data',
                                        'running', 'overrun'))
            undocumented = sorted(name for name, obj in members.items()
                                  if not doc(obj))
            undocumented += [name for name, obj in [
                ('module', tikkel_timers), ('Timer', Timer),
                ('NativeTimer', NativeTimer), ('TimerStats', TimerStats),
                ('running()', tikkel_timers.running)] if not doc(obj)]
            undocumented += ['TimerStats.' + f for f in %r
                             if not doc(getattr(TimerStats, f))]
            def help_text(obj):
                # plain text (Python 2's has no plain renderer: its bold
                # letters are each followed by a backspace and repeated)
                if hasattr(pydoc, 'plaintext'):
                    return pydoc.render_doc(obj, renderer=pydoc.plaintext)
                return re.sub('.\b', '', pydoc.render_doc(obj))
            text = help_text(tikkel_timers)
            timer_text = help_text(Timer)
            info = {
                'version is str': type(tikkel_timers.__version__) is str and
                                  bool(tikkel_timers.__version__),
                'numeric imported': '_numpy' in sys.modules,
                'undocumented': undocumented,
                'help names': [n for n in ('Timer', 'NativeTimer', 'running',
                                           'TimerStats')
                               if n not in text],
                'Timer help names': [n for n in ('start', 'stop', 'join',
                                                 'stats', 'reset_stats',
                                                 'interval', 'callback',
                                                 'running', 'overrun')
                                     if n not in timer_text],
            }
            if sys.version_info[0] >= 3:
                import inspect
                t = Timer(1, len)
                sigs = {}
                for name in ('start', 'stop', 'join', 'stats', 'reset_stats'):
                    sigs[name] = str(inspect.signature(getattr(t, name)))
                sigs['Timer.join'] = str(inspect.signature(Timer.join))
                sigs['NativeTimer'] = str(inspect.signature(NativeTimer))
                info['signatures'] = sigs
            sys.stderr.write(repr(info))
            ''' % (STATS_FIELDS,))
        self.assertEqual((r.returncode, r.out), (0, ''), r)
        info = eval(r.err)
        expected = {
            'version is str': True, 'numeric imported': False,
            'undocumented': [], 'help names': [],
            'Timer help names': []}
        if harness.PY3:
            signatures = info.get('signatures', {})
            expected['signatures'] = {
                'start': '()', 'stop': '()', 'join': '(timeout=None)',
                'stats': '()', 'reset_stats': '()',
                # unbound: the instance, then the timeout
                'Timer.join': signatures.get('Timer.join'),
                'NativeTimer':
                    "(interval, function, user_data=None, overrun='skip')"}
            self.assertTrue(re.match(r'^\(self, (/, )?timeout=None\)$',
                                     signatures.get('Timer.join', '')),
                            signatures)
        self.assertEqual(info, expected)

    def test_the_stats_record_before_any_call(self):
        r = harness.timers_scenario('''
s = Timer(0.25, len).stats()
# (Python 2's struct sequences are sequences, but not tuples.)
report('type', type(s) is tikkel_timers.TimerStats,
       isinstance(s, tuple) or sys.version_info[0] == 2, len(s), s[12:13],
       tuple(s[:2]))
report('fields', ' '.join(
    w.split('=')[0].strip() for w in repr(s).split('(', 1)[1].split(', ')))
report('values', list(s))
report('named', [getattr(s, f) for f in %r] == list(s))
report('kinds', [type(getattr(s, f)).__name__ for f in
                 ('late_p50', 'late_max', 'run_p50', 'run_max', 'interval')])
def attempt(what):
    try:
        what()
    except (AttributeError, TypeError) as e:
        return type(e).__name__
    return 'changed'
def set_calls():
    s.calls = 5
def set_item():
    s[0] = 5
report('writes', attempt(set_calls) != 'changed', attempt(set_item),
       s.calls)
''' % (STATS_FIELDS,))
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'type True True 14 (0.25,) (0, 0)',
            'fields ' + ' '.join(STATS_FIELDS),
            'values [0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, '
            '0.25, None]',
            'named True',
            "kinds ['float', 'float', 'float', 'float', 'float']",
            'writes True TypeError 0',
        ])


# The Timer's bad arguments: (the call's arguments as source text, the
# exception). Each is made in a function whose callback `f` is released
# once the call has been refused: a refused call makes no timer, and keeps
# nothing.
BAD_TIMERS = [
    # interval: a number out of range, or not one
    ('-1, f', 'ValueError'),
    ('-0.5, f', 'ValueError'),
    ("float('nan'), f", 'ValueError'),
    ("float('inf'), f", 'ValueError'),
    ("float('-inf'), f", 'ValueError'),
    ('2147483.648, f', 'ValueError'),
    ('2147483.6470008, f', 'ValueError'),  # too large once rounded
    ('2147484, f', 'ValueError'),
    ('1e300, f', 'ValueError'),
    ('10**100, f', 'ValueError'),
    ('-10**100, f', 'ValueError'),
    ("'1', f", 'TypeError'),
    ('None, f', 'TypeError'),
    ('1j, f', 'TypeError'),
    ('[1], f', 'TypeError'),
    # callback
    ('0.01, None', 'TypeError'),
    ('0.01, 3', 'TypeError'),
    ("0.01, 'f'", 'TypeError'),
    # overrun
    ("0.01, f, 'Skip'", 'ValueError'),
    ("0.01, f, ''", 'ValueError'),
    ("0.01, f, 'doubled'", 'ValueError'),
    ('0.01, f, None', 'ValueError'),
    ('0.01, f, 1', 'ValueError'),
    ("interval=0.01, callback=f, overrun='halve'", 'ValueError'),
    # the call itself
    ('', 'TypeError'),
    ('0.01', 'TypeError'),
    ("0.01, f, 'skip', 1", 'TypeError'),
    ('0.01, f, when=1', 'TypeError'),
    ('callback=f', 'TypeError'),
    ('interval=-1, callback=f', 'ValueError'),
]

# Accepted intervals and what the attribute then shows, kept to the
# microsecond (rounded to the nearest), as float seconds.
GOOD_INTERVALS = [
    ('0', 0.0),
    ('0.0', 0.0),
    ('1e-7', 0.0),
    ('0.0000014', 0.000001),
    ('0.0000016', 0.000002),
    ('0.0015', 0.0015),
    ('3', 3.0),
    ('2147483', 2147483.0),
    ('2147483.647', 2147483.647),
    ('2147483.6470003', 2147483.647),
] + ([] if harness.PY3 else [('10L', 10.0)])

ATTEMPT = '''
import gc, weakref
class Cb(object):
    def __call__(self):
        pass
def attempt(action):
    """Runs action; its exception's type name, or 'ok'."""
    try:
        action()
    except Exception as e:
        name = type(e).__name__
    else:
        name = 'ok'
    if hasattr(sys, 'exc_clear'):
        sys.exc_clear()         # Python 2 keeps the last exception's frames
    return name
'''


class ArgumentsTest(unittest.TestCase):

    def test_refused_timers_raise_and_keep_nothing(self):
        lines = [ATTEMPT, '''
def refused(args):
    f = Cb()
    ref = weakref.ref(f)
    name = attempt(lambda: eval('Timer(%s)' % args, {'Timer': Timer, 'f': f}))
    f = None
    gc.collect()
    return name, ref() is not None
''']
        for i, (args, _) in enumerate(BAD_TIMERS):
            lines.append('report(%d, *refused(%r))' % (i, args))
        lines.append("report('left', tikkel_timers.running(), threads())")
        r = harness.timers_scenario('\n'.join(lines))
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        expected = ['%d %s False' % (i, exc)
                    for i, (_, exc) in enumerate(BAD_TIMERS)]
        got = r.lines
        for i, (args, exc) in enumerate(BAD_TIMERS):
            self.assertEqual(got[i:i + 1], expected[i:i + 1],
                             'Timer(%s): %s wanted, and no reference kept '
                             '(%r)' % (args, exc, r))
        self.assertEqual(got[len(BAD_TIMERS):], ['left [] 1'])

    def test_accepted_values_and_what_the_attributes_show(self):
        lines = [ATTEMPT, '''
def f():
    pass
def shown(t):
    return '%s %r %s %s' % (type(t.interval).__name__, t.interval,
                            t.overrun, t.running)
''']
        for src, _ in GOOD_INTERVALS:
            lines.append('report(shown(Timer(%s, f)))' % src)
            lines.append('t = Timer(5, f)\nt.interval = %s\nreport(shown(t))'
                         % src)
        lines.append('''
report(shown(Timer(interval=0.5, callback=f, overrun='double')))
report(shown(Timer(0.5, f, 'double')), shown(Timer(0.5, f, overrun='skip')))
for cb in (Cb(), Cb, len, Cb().__call__, lambda: None):
    t = Timer(1, cb)
    report('callback kept', t.callback is cb)
''')
        r = harness.timers_scenario('\n'.join(lines))
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        expected = []
        for src, value in GOOD_INTERVALS:
            expected += ['float %r skip False' % value] * 2
        expected += ['float 0.5 double False',
                     'float 0.5 double False float 0.5 skip False']
        expected += ['callback kept True'] * 5
        self.assertEqual(r.lines, expected, r)

    def test_refused_writes_change_nothing_stopped_or_running(self):
        # The same writes on a stopped timer and on a running one; the
        # running one goes on at its interval (50 ms) with its callback.
        r = harness.timers_scenario(ATTEMPT + '''
BAD_INTERVALS = [-1, -0.5, float('nan'), float('inf'), 2147483.6470008, 10**100,
                 '1', None, 1j, [1]]
BAD_CALLBACKS = [None, 3, 'f']
rec = Rec()
t = Timer(0.05, rec)
def writes(label):
    for v in BAD_INTERVALS:
        def w(v=v):
            t.interval = v
        report(label, 'interval', repr(v), attempt(w), t.interval)
    for v in BAD_CALLBACKS:
        def w(v=v):
            t.callback = v
        report(label, 'callback', repr(v), attempt(w), t.callback is rec)
    def d_interval():
        del t.interval
    def d_callback():
        del t.callback
    report(label, 'del', attempt(d_interval) in ('TypeError', 'AttributeError'),
           attempt(d_callback) in ('TypeError', 'AttributeError'),
           t.interval, t.callback is rec)
    def w_running():
        t.running = not t.running
    def w_overrun():
        t.overrun = 'double'
    def d_running():
        del t.running
    def d_overrun():
        del t.overrun
    was = t.running
    report(label, 'read-only', attempt(w_running), attempt(w_overrun),
           attempt(d_running) in ('TypeError', 'AttributeError'),
           attempt(d_overrun) in ('TypeError', 'AttributeError'),
           t.running is was, t.overrun)
writes('stopped')
t.start()
wait_until(lambda: rec.calls >= 1)
writes('running')
n = rec.calls
wait_until(lambda: rec.calls >= n + 3, timeout=5)
# The calls still come about 50 ms apart: not back to back, not a second
# or more apart. Two gaps, with room for a late call on a loaded machine.
gap = (rec.times[n + 2] - rec.times[n]) / 2
t.stop()
t.join()
report('still 50 ms', 0.025 < gap < 0.1, t.stats().interval)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        bad = ['-1', '-0.5', 'nan', 'inf', repr(2147483.6470008), repr(10 ** 100),
               "'1'", 'None', '1j', '[1]']
        kinds = ['ValueError'] * 6 + ['TypeError'] * 4
        expected = []
        for label in ('stopped', 'running'):
            expected += ['%s interval %s %s 0.05' % (label, v, k)
                         for v, k in zip(bad, kinds)]
            expected += ['%s callback %s TypeError True' % (label, v)
                         for v in ('None', '3', "'f'")]
            expected += ['%s del True True 0.05 True' % label,
                         '%s read-only AttributeError AttributeError True '
                         'True True skip' % label]
        expected.append('still 50 ms True 0.05')
        self.assertEqual(r.lines, expected, r)


class LifecycleTest(unittest.TestCase):

    def test_start_stop_join_and_restart_on_a_new_grid(self):
        # Interval 50 ms: the restart comes 75 ms after the first start,
        # half-way between two deadlines of the first grid.
        r = harness.timers_scenario('''
rec = Rec()
t = Timer(0.05, rec)
report('new', t.running, tikkel_timers.running(), t.stop(), t.join(),
       t.join(0), threads())
t0 = mono()
report('start', t.start(), t.running, tikkel_timers.running() == [t])
try:
    t.start()
except RuntimeError:
    report('again: RuntimeError', t.running)
wait_until(lambda: rec.calls >= 2)
report('calls on the grid', rec.times[1] >= t0 + 0.05 - 0.001)
wait_until(lambda: mono() >= t0 + 0.075)
report('stop', t.stop(), t.running, tikkel_timers.running(), t.stop())
stopped = mono()
n = rec.calls
time.sleep(0.15)
# At most a call that was under way; none began after stop returned.
report('after stop', rec.calls - n <= 1,
       len([x for x in rec.times if x > stopped]) <= 1)
report('join', t.join(), t.join(0), t.join(timeout=0.01))
kept = t.stats().calls
report('stats kept after stop', kept == rec.calls)
n = rec.calls
t1 = mono()
t.start()
wait_until(lambda: rec.calls >= n + 2)
first, second = rec.times[n], rec.times[n + 1]
report('restart', first >= t1, second >= t1 + 0.05 - 0.001)
t.stop()
t.join()
report('stats from the restart', t.stats().calls == rec.calls - n)
report('overlaps', rec.overlaps)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'new False [] None True True 1',
            'start None True True',
            'again: RuntimeError True',
            'calls on the grid True',
            'stop None False [] None',
            'after stop True True',
            'join True True True',
            'stats kept after stop True',
            'restart True True',
            'stats from the restart True',
            'overlaps 0',
        ])

    def test_stop_and_join_from_another_thread_during_a_call(self):
        # The call sleeps 0.25 s (letting the lock go): stop() from another
        # thread returns while it is under way, and join() once it has
        # ended.
        r = harness.timers_scenario('''
state = {'inside': False, 'ended': 0, 'calls': 0}
def f():
    state['calls'] += 1
    state['inside'] = True
    time.sleep(0.25)
    state['inside'] = False
    state['ended'] += 1
t = Timer(0.01, f)
seen = {}
def stopper():
    wait_until(lambda: state['inside'])
    seen['stop'] = t.stop()
    seen['during'] = state['inside']
    seen['running'] = t.running
    seen['join'] = t.join()
    seen['ended then'] = state['ended']
t.start()
s = threading.Thread(target=stopper)
s.start()
s.join()
time.sleep(0.05)
report('stop', seen['stop'], 'while the call was under way', seen['during'],
       'running', seen['running'])
report('join', seen['join'], 'after the call ended', seen['ended then'],
       'calls', state['calls'])
report('threads', wait_until(lambda: threads() == 1, timeout=2))
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'stop None while the call was under way True running False',
            'join True after the call ended 1 calls 1',
            'threads True',
        ])

    def test_join_with_a_timeout_and_until_another_thread_stops(self):
        r = harness.timers_scenario('''
t = Timer(0.01, lambda: None)
t.start()
began = mono()
a = t.join(0.05)
waited = mono() - began
b = t.join(timeout=0.01)
report('timeouts', a, b, waited >= 0.05 - 0.001, t.running)
stopped = []
def stopper():
    time.sleep(0.1)
    stopped.append(mono())
    t.stop()
s = threading.Thread(target=stopper)
s.start()
c = t.join()
returned = mono()
s.join()
report('join until stopped', c, returned >= stopped[0], t.running)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, ['timeouts False False True True',
                                   'join until stopped True True False'])

    def test_a_signal_ends_a_join_while_other_timers_tick(self):
        # A is joined while B1, B2 and B3 tick together every 2 ms, their
        # calls keeping the lock for 0.5 ms each: the end of each call wakes
        # the joining thread, which then waits for the lock through the
        # next call, and a signal that comes meanwhile must still run its
        # handler at once. The handler's exception ends the join while A
        # runs; a thread stops A after 2 s only so that a join that missed
        # the signal ends.
        r = harness.timers_scenario('''
import signal
class Alarm(Exception):
    pass
def alarm(signum, frame):
    raise Alarm()
signal.signal(signal.SIGALRM, alarm)
a = Timer(60, lambda: None)
bs = [Timer(0.002, lambda: spin(0.0005)) for i in range(3)]
for b in bs:
    b.start()
outcomes = []
for trial in range(12):
    a.start()
    rescue = threading.Timer(2.0, a.stop)
    rescue.start()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02 + 0.003 * trial)
        a.join()
        time.sleep(0.5)
        outcomes.append('join returned')
    except Alarm:
        outcomes.append('alarm' if a.running else 'alarm after the stop')
    rescue.cancel()
    rescue.join()
    a.stop()
    a.join()
for b in bs:
    b.stop()
    b.join()
report(*outcomes)
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [' '.join(['alarm'] * 12)], r)

    def test_from_inside_the_callback(self):
        # Call 1: start() and join() raise; call 2: join with a timeout
        # raises too; call 3: stop(), after which no call comes.
        r = harness.timers_scenario('''
calls = []
def attempt(action):
    try:
        action()
    except RuntimeError:
        return 'RuntimeError'
    return 'returned'
def f():
    calls.append(1)
    n = len(calls)
    if n == 1:
        report('start', attempt(t.start), 'join', attempt(t.join))
    elif n == 2:
        report('join(0.01)', attempt(lambda: t.join(0.01)))
    elif n == 3:
        before = t.running
        report('stop', t.stop(), before, t.running)
t = Timer(0.005, f)
t.start()
wait_until(lambda: len(calls) >= 3)
time.sleep(0.1)
report('calls', len(calls), 'join', t.join(), 'running', t.running,
       tikkel_timers.running())
report('threads', wait_until(lambda: threads() == 1, timeout=2))
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'start RuntimeError join RuntimeError',
            'join(0.01) RuntimeError',
            'stop None True False',
            'calls 3 join True running False []',
            'threads True',
        ])

    def test_the_context_manager(self):
        r = harness.timers_scenario('''
rec = Rec()
tm = Timer(0.01, rec)
with tm as t:
    report('bound', t is tm, t.running)
    wait_until(lambda: rec.calls >= 3)
n = rec.calls
time.sleep(0.05)
report('after', tm.running, rec.calls == n, tm.stats().calls == n)
# Leaving the block waits for a call under way (it lets the lock go).
state = {'inside': False}
def slow():
    state['inside'] = True
    time.sleep(0.1)
    state['inside'] = False
with Timer(0.01, slow) as t2:
    wait_until(lambda: state['inside'])
report('left after the call', state['inside'] is False, t2.running)
# An exception leaves the block stopped, and goes on.
rec3 = Rec()
try:
    with Timer(0.01, rec3) as t3:
        wait_until(lambda: rec3.calls >= 1)
        raise ValueError('inside')
except ValueError as e:
    report('raised', e, t3.running, t3.join(0))
report('running', tikkel_timers.running())
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'bound True True',
            'after False True True',
            'left after the call True False',
            'raised inside False True',
            'running []',
        ])


class StatsTest(unittest.TestCase):

    def test_running_times_and_counts_of_a_known_callback(self):
        # 200 calls back to back (interval 0), each running a set time,
        # measured by the callback itself (the worker's measure of a call
        # can only be longer): 150 of 200 us, 49 of 2 ms and one of 8 ms,
        # in a shuffled order. The median is then one of the shortest, the
        # 99th percentile one of the middle, the longest the 8 ms one; the
        # call that gets its time stops the timer, so that no call follows.
        r = harness.timers_scenario('''
import random
plan = [200e-6] * 150 + [2e-3] * 49 + [8e-3]
random.Random(3).shuffle(plan)
seen = []
def f():
    began = mono()
    k = len(seen)
    seen.append(None)
    while mono() - began < plan[k]:
        pass
    if k + 1 == len(plan):
        t.stop()
t = Timer(0, f)
report('policy before', t.stats().policy)
t.start()
report('joined', t.join(10))
s = t.stats()
report('counts', s.calls, s.missed, s.slowdowns, s.errors, s.interval)
report('ordered', ordered(s), s.late_p50 >= 0)
report('run at least', s.run_p50 >= 0.99 * 200 - 1,
       s.run_p99 >= 0.99 * 2000 - 1, s.run_max >= 0.99 * 8000 - 1)
report('run at most', s.run_p50 <= 500, s.run_p99 < 4000)
report('policy', s.policy, os.geteuid() == 0)
report('stats', s)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        lines = r.lines
        self.assertEqual(lines[:5], [
            'policy before None',
            'joined True',
            'counts 200 0 0 0 0.0',
            'ordered True True',
            'run at least True True True',
        ], r)
        # The median and the 99th percentile far from the neighbouring
        # groups: how much the worker adds to a call is timing.
        if not harness.EMULATED:
            self.assertEqual(lines[5], 'run at most True True', r)
        if lines[6].endswith(' True'):      # root: real-time
            self.assertEqual(lines[6], 'policy SCHED_RR 50 True', r)
        self.assertTrue(lines[7].startswith('stats tikkel_timers.TimerStats('
                                            'calls=200, missed=0,'), r)

    def test_lateness_behind_another_timers_call(self):
        # B, A and C run at 20 ms, started in that order: their deadlines
        # fall together, B's first. From its second call on B runs for
        # 5 ms; A and C wait for it, so their calls are that much late,
        # less the time between the starts. And no call is later than
        # the callback's own clock shows against the earliest the grid
        # could have begun (the moment before start()). Where there is an
        # interpreter lock only (on 3.13t, with PYTHON_GIL=1): without it
        # the timers may be called side by side.
        settings = [g for g in harness.GIL_SETTINGS if harness.lock_held(g)]
        for gil in settings:
            self.check_lateness_behind_another_timers_call(gil)
        if not settings:
            self.skipTest('no interpreter lock')

    def check_lateness_behind_another_timers_call(self, gil):
        r = harness.timers_scenario('''
order = []
def make(name, work=None):
    def cb():
        order.append(name)
        if work and len([o for o in order if o == name]) > 1:
            work()
    return Rec(cb)
recs = dict((n, make(n, (lambda: spin(0.005)) if n == 'B' else None))
            for n in 'BAC')
timers = dict((n, Timer(0.02, recs[n])) for n in 'BAC')
began = {}
for n in 'BAC':
    began[n] = mono()
    timers[n].start()
    began[n + ' returned'] = mono()
wait_until(lambda: min(r.calls for r in recs.values()) >= 12, timeout=10)
for n in 'BAC':
    timers[n].stop()
for n in 'BAC':
    timers[n].join()
stats = dict((n, timers[n].stats()) for n in 'BAC')
report('order', ''.join(order[:30]))
for n in 'AC':
    s = stats[n]
    # A call of A or C starts after B's call of the same round has run
    # 5 ms from B's deadline, which came that much before its own.
    head = began[n + ' returned'] - began['B']
    least = 0.99 * (5000 - head * 1e6) - 1
    report(n, 'late at least', s.late_p50 >= least, s.late_max >= least)
for n in 'BAC':
    s, rec = stats[n], recs[n]
    most = max(t - began[n] - k * 0.02 for k, t in enumerate(rec.times))
    report(n, 'counted', s.calls == rec.calls, 'ordered', ordered(s),
           'late at most', s.missed > 0 or s.late_max <= 1.01 * most * 1e6 + 1)
report('B runs', stats['B'].run_p50 >= 0.99 * 5000 - 1)
''', env=harness.gil_env(gil))
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'order ' + 'BAC' * 10,
            'A late at least True True',
            'C late at least True True',
            'B counted True ordered True late at most True',
            'A counted True ordered True late at most True',
            'C counted True ordered True late at most True',
            'B runs True',
        ])

    def test_reset_and_restart_begin_the_counts_again(self):
        # At 100 ms no call comes between a reset and the read after it.
        r = harness.timers_scenario('''
rec = Rec()
t = Timer(0.1, rec)
t.start()
wait_until(lambda: rec.calls >= 2)
report('before reset', t.stats().calls >= 2)
t.reset_stats()
s = t.stats()
report('after reset', s.calls, s.missed, s.errors, s.late_max, s.run_max)
n = rec.calls
wait_until(lambda: rec.calls >= n + 1)
report('next call', t.stats().calls)
t.interval = 0.05
report('interval', t.stats().interval)
t.stop()
t.join()
t.reset_stats()
report('stopped and reset', list(t.stats())[:12] == [0] * 12)
n = rec.calls
t.interval = 0.1
t.start()
wait_until(lambda: rec.calls >= n + 1)
report('restarted', t.stats().calls)
t.stop()
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'before reset True',
            'after reset 0 0 0 0.0 0.0',
            'next call 1',
            'interval 0.05',
            'stopped and reset True',
            'restarted 1',
        ])


    def test_a_refused_start_leaves_the_figures_of_the_last_run(self):
        # Registered before the import, the function runs after the
        # module's exit hook, where start() is refused.
        r = harness.run('''
            import atexit, sys, time
            def late_start():
                before = t.stats()
                try:
                    t.start()
                except RuntimeError as e:
                    print('refused: %s' % e)
                after = t.stats()
                print('kept %s %s' % (before == after, after.calls >= 3))
            atexit.register(late_start)
            from tikkel_timers import Timer
            calls = []
            t = Timer(0.005, lambda: calls.append(1))
            t.start()
            while len(calls) < 3:
                time.sleep(0.001)
            t.stop()
            t.join()
            ''', standin=False)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'refused: cannot start a timer at interpreter shutdown',
            'kept True True',
        ], r)


class ErrorsTest(unittest.TestCase):

    def test_a_raising_callback_is_reported_counted_and_goes_on(self):
        # Calls 1, 3, 5, 7 and 9 raise; call 10 stops the timer. From 3.8
        # the unraisable hook gets each exception, with the callback as its
        # object; before, PyErr_WriteUnraisable's report is on stderr.
        r = harness.timers_scenario('''
calls = []
def f():
    calls.append(1)
    n = len(calls)
    if n == 10:
        t.stop()
    elif n % 2:
        raise ValueError('from the callback %d' % n)
seen = []
if hasattr(sys, 'unraisablehook'):
    def hook(u):
        seen.append((u.exc_type.__name__, str(u.exc_value), u.object is f))
    sys.unraisablehook = hook
t = Timer(0.005, f)
t.start()
report('joined', t.join(10))
s = t.stats()
report('counts', s.calls, s.errors, len(calls))
report('hook', seen)
report('pending', sys.exc_info())
''')
        self.assertEqual(r.returncode, 0, r)
        hooked = [('ValueError', 'from the callback %d' % n, True)
                  for n in (1, 3, 5, 7, 9)]
        self.assertEqual(r.lines, [
            'joined True',
            'counts 10 5 10',
            'hook %r' % (hooked if harness.VERSION >= (3, 8) else []),
            'pending (None, None, None)',
        ], r)
        if harness.VERSION >= (3, 8):
            self.assertEqual(r.err, '', r)
        else:
            reports = [l for l in r.err.splitlines()
                       if l.startswith('Exception') and 'ignored' in l]
            self.assertEqual(len(reports), 5, r)
            for n in (1, 3, 5, 7, 9):
                self.assertIn('from the callback %d' % n, r.err, r)


    def test_join_returns_once_the_report_of_the_error_is_written(self):
        # The report goes to sys.stderr (through sys.unraisablehook's
        # default from 3.8 on), here a writer that takes 20 ms per write
        # and lets go of the lock meanwhile: join() must not return before
        # the worker is done with the call, its report included.
        r = harness.timers_scenario('''
class SlowStderr(object):
    def __init__(self):
        self.writes = []
    def write(self, text):
        time.sleep(0.02)
        self.writes.append(text)
    def flush(self):
        pass
def f():
    raise ValueError('from the callback')
err = SlowStderr()
real_stderr, sys.stderr = sys.stderr, err
t = Timer(0.01, f)
t.start()
wait_until(lambda: err.writes)
t.stop()
t.join()
at_join = len(err.writes)
time.sleep(0.3)
sys.stderr = real_stderr
report('written by join', at_join == len(err.writes),
       'from the callback' in ''.join(err.writes), t.stats().errors)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, ['written by join True True 1'], r)


class LifetimeTest(unittest.TestCase):

    def test_running_lists_the_running_timers_in_start_order(self):
        r = harness.timers_scenario('''
a, b, c = [Timer(1, lambda: None) for _ in range(3)]
names = {id(a): 'a', id(b): 'b', id(c): 'c'}
def shown():
    return ''.join(names[id(x)] for x in tikkel_timers.running())
steps = [shown()]
for x in (a, b, c):
    x.start()
steps.append(shown())
b.stop()
steps.append(shown())
b.start()
steps.append(shown())
a.stop()
c.stop()
steps.append(shown())
b.stop()
steps.append(shown())
report('steps', ' '.join(s or '-' for s in steps))
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, ['steps - abc ac acb b -'])

    def test_a_timer_without_references_runs_until_stopped_then_is_freed(self):
        # The callback is held through a weak reference, not counted: a
        # free-threaded interpreter defers the counts of some objects.
        r = harness.timers_scenario('''
import gc, weakref
rec = Rec()
times = rec.times
ref = weakref.ref(rec)
Timer(0.01, rec).start()
del rec
gc.collect()
report('ticking', wait_until(lambda: len(times) >= 5), ref() is not None)
t = tikkel_timers.running()[0]
report('held by the timer', t.callback is ref(), t.running)
t.stop()
t.join()
del t
n = len(times)
gc.collect()
time.sleep(0.05)
report('freed', ref() is None, len(times) == n, tikkel_timers.running())

# Stopped and never started timers go as their last reference does, with
# their callbacks, also where the callback refers back to the timer.
class Sampler(object):
    def __init__(self, start):
        self.timer = Timer(0.01, self.tick)
        self.ticks = 0
        if start:
            self.timer.start()
    def tick(self):
        self.ticks += 1
refs = []
for start in (False, True):
    s = Sampler(start)
    if start:
        wait_until(lambda: s.ticks >= 2)
        s.timer.stop()
        s.timer.join()
    refs.append(weakref.ref(s))
    del s
plain = Rec()
refs.append(weakref.ref(plain))
t = Timer(0.01, plain)
del plain, t
gc.collect()
report('cycles and plain', [r() is None for r in refs])
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, [
            'ticking True True',
            'held by the timer True True',
            'freed True True []',
            'cycles and plain [True, True, True]',
        ])


if __name__ == '__main__':
    unittest.main()
