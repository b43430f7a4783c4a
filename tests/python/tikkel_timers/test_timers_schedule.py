"""tikkel_timers: the grid, the two overrun policies, interval 0, a new
interval or callback while the timer runs, and several timers at once on
the one worker.

Bounds on time are one-sided and generous: a call is never before its grid
point (less the clock's grain), while how late it is, which a loaded or
emulated machine decides, is judged only loosely and never under emulation
(harness.py).
"""
import os
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

harness.require_timers()

GRAIN = '''
import math
GRAIN = 0.001       # a generous grain for two clocks read one after another
'''


class GridTest(unittest.TestCase):

    def test_first_call_at_once_then_on_the_grid_never_early(self):
        # Call k has a grid point of its own, k or later (later where
        # deadlines were passed over), and is never before it, counted from
        # the moment before start(). The last call lies on the grid point
        # that the counts give it (calls before it and deadlines missed),
        # late by what a machine's stall makes it at most.
        cases = [
            # (interval, calls, main thread)
            (0.02, 6, 'idle'),
            (0.002, 50, 'idle'),
            (0.002, 50, 'busy'),
            (0.0005, 200, 'idle'),
        ]
        r = harness.timers_scenario(GRAIN + '''
def run_case(iv, n, main):
    rec = Rec()
    t = Timer(iv, rec)
    t0 = mono()
    t.start()
    if main == 'busy':
        end = mono() + 10
        while rec.calls < n and mono() < end:
            pass                        # busy in bytecode
    else:
        wait_until(lambda: rec.calls >= n, timeout=10)
    t.stop()
    t.join()
    s = t.stats()
    x = rec.times
    early = sum(1 for k, c in enumerate(x) if c < t0 + k * iv - GRAIN)
    lag = x[-1] - (t0 + (len(x) - 1 + s.missed) * iv)
    report(iv, main, 'calls', len(x) >= n, s.calls == len(x), 'early', early,
           'overlaps', rec.overlaps, 'rate', s.slowdowns, t.interval == iv,
           'first %%.6f lag %%.6f' %% (x[0] - t0, lag))
for case in %r:
    run_case(*case)
''' % (cases,))
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(len(r.lines), len(cases), r)
        for (iv, n, main), line in zip(cases, r.lines):
            words = line.split()
            self.assertEqual(words[:-4], [repr(iv), main, 'calls', 'True',
                                          'True', 'early', '0', 'overlaps',
                                          '0', 'rate', '0', 'True'], line)
            if not harness.EMULATED:      # how late: timing (harness.py)
                first, lag = float(words[-3]), float(words[-1])
                self.assertLess(first, 0.1, line)           # at once
                self.assertLess(abs(lag), 0.5, line)        # on its point

    def test_skip_keeps_the_grid_after_calls_of_two_and_a_half_intervals(self):
        # At 20 ms a call of 50 ms passes two deadlines over: the next call
        # comes at the third grid point, never sooner (no burst of calls
        # to catch up, no call at once), nor later by half an interval (a
        # grid moved to the end of the call).
        r = harness.timers_scenario(GRAIN + '''
iv = 0.02
rec = Rec(lambda: time.sleep(0.05))
t = Timer(iv, rec)
t0 = mono()
t.start()
wait_until(lambda: rec.calls >= 6, timeout=10)
t.stop()
t.join()
t_end = mono()
s = t.stats()
x = rec.times
n = len(x)
early = sum(1 for k, c in enumerate(x) if c < t0 + 3 * k * iv - GRAIN)
offsets = sorted((c - t0) - math.floor((c - t0 + GRAIN) / iv) * iv
                 for c in x[1:])
report('calls', s.calls == n, 'early against every third point', early,
       'overlaps', rec.overlaps)
report('missed', s.missed >= 2 * (n - 1),
       'deadlines', n + s.missed <= (t_end - t0) / iv + 2)
report('rate', s.slowdowns, t.interval, s.interval, t.overrun)
report('median offset from a grid point below a quarter interval',
       offsets[len(offsets) // 2] < iv / 4)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines[:3], [
            'calls True early against every third point 0 overlaps 0',
            'missed True deadlines True',
            'rate 0 0.02 0.02 skip',
        ], r)
        if not harness.EMULATED:          # how late: timing (harness.py)
            self.assertEqual(r.lines[3], 'median offset from a grid point '
                             'below a quarter interval True', r)

    def test_double_doubles_the_interval_as_timeout_add_does(self):
        # A 30 ms call at 20 ms: the interval doubles to 40, and at the
        # next call (at once) to 80, where it settles: as
        # test_worker's timeout_add. A load that makes a later call late
        # may double it once more; the interval is always 20 ms times two
        # to the slow-downs counted. Then the cap: an interval of 1.5e6 s
        # set during a call that ends past the 10 ms deadline is the one
        # doubled, to 2147483.647 s at most, and the next call follows at
        # once; timeout_add, given 1500000000 ms from inside its call
        # there, slows from 1500000000 to 2147483647.
        r = harness.timers_scenario(GRAIN + '''
rec = Rec(lambda: time.sleep(0.03))
t = Timer(0.02, rec, overrun='double')
t.start()
wait_until(lambda: rec.calls >= 6, timeout=10)
t.stop()
t.join()
s = t.stats()
x = rec.times
report('doubled', s.slowdowns >= 2, t.interval == 0.02 * 2 ** s.slowdowns,
       s.interval == t.interval, 'missed', s.missed, 'calls', s.calls == len(x))
report('settled period at least 60 ms',
       all(b - a >= 0.06 for a, b in zip(x[3:], x[4:6])))
report('after the first slow-down at once', x[1] - x[0] < 0.05)

def retune():
    if rec2.calls == 1:
        t2.interval = 1500000
        time.sleep(0.02)
rec2 = Rec(retune)
t2 = Timer(0.01, rec2, 'double')
t2.start()
wait_until(lambda: rec2.calls >= 2, timeout=2)
time.sleep(0.05)
s2 = t2.stats()
report('capped', t2.interval, s2.slowdowns, rec2.calls, t2.running)
t2.stop()
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines[:2], [
            'doubled True True True missed 0 calls True',
            'settled period at least 60 ms True'], r)
        if not harness.EMULATED:          # "at once": timing (harness.py)
            self.assertEqual(r.lines[2], 'after the first slow-down at once '
                             'True', r)
        self.assertEqual(r.lines[3], 'capped 2147483.647 1 2 True', r)

    def test_interval_zero_calls_back_to_back_and_counts_no_overrun(self):
        r = harness.timers_scenario('''
rec = Rec()
t = Timer(0, rec)
t.start()
time.sleep(0.1)
t.stop()
t.join()
s = t.stats()
report('zero', s.calls == rec.calls, rec.calls > %d, s.missed, s.slowdowns,
       t.interval, rec.overlaps)
rec2 = Rec(lambda: spin(0.001))
t2 = Timer(0, rec2, 'double')
t2.start()
time.sleep(0.05)
t2.stop()
t2.join()
s2 = t2.stats()
report('zero double', s2.calls == rec2.calls, rec2.calls > 0, s2.missed,
       s2.slowdowns, t2.interval)
report('threads', wait_until(lambda: threads() == 1, timeout=2))
''' % (0 if harness.EMULATED else 50))    # speed: timing (harness.py)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, ['zero True True 0 0 0.0 0',
                                   'zero double True True 0 0 0.0',
                                   'threads True'])

    def test_a_new_interval_counts_from_the_next_deadline(self):
        # 200 ms to 10 ms after the first call: the 200 ms deadline that
        # is waited for stays, and the calls after it come every 10 ms.
        # 30 ms to 200 ms after the third call: the 30 ms deadline waited
        # for then stays, and the next comes 200 ms after it.
        r = harness.timers_scenario(GRAIN + '''
rec = Rec()
t = Timer(0.2, rec)
t0 = mono()
t.start()
wait_until(lambda: rec.calls >= 1)
t.interval = 0.01
wait_until(lambda: rec.calls >= 5, timeout=5)
t.stop()
x = rec.times
report('shorter', all(x[k] >= t0 + 0.2 + (k - 1) * 0.01 - GRAIN
                      for k in range(1, 5)), x[2] - x[1] < 0.1)

rec = Rec()
t = Timer(0.03, rec)
t0 = mono()
t.start()
wait_until(lambda: rec.calls >= 3)
ts = mono()
t.interval = 0.2
j = len([c for c in rec.times if c < ts])     # the call due next at ts
wait_until(lambda: rec.calls >= j + 2, timeout=5)
t.stop()
x = rec.times
report('longer', x[j] >= t0 + j * 0.03 - GRAIN,
       x[j + 1] >= t0 + j * 0.03 + 0.2 - GRAIN, x[j] - ts < 0.1,
       t.stats().interval)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        expected = ['shorter True True', 'longer True True True 0.2']
        if harness.EMULATED:              # the upper bounds: timing
            expected = ['shorter True', 'longer True True 0.2']
            lines = [' '.join(l.split()[:2] if l.startswith('shorter') else
                              l.split()[:3] + l.split()[4:])
                     for l in r.lines]
        else:
            lines = r.lines
        self.assertEqual(lines, expected, r)

    def test_a_new_callback_from_the_next_call_and_the_old_one_let_go(self):
        # f is replaced from the main thread after three calls; g replaces
        # itself with h from inside its third call, and is not called
        # again. The replaced callbacks are let go, at the latest by the
        # timer's next use from the program (here its stop), where a call
        # of one was under way as it was replaced. (Weak references: a
        # free-threaded interpreter defers the counts of some objects.)
        r = harness.timers_scenario('''
import gc, weakref
f = Rec()
def g_work():
    if g.calls == 3:
        t.callback = h
g, h = Rec(g_work), Rec()
refs = [weakref.ref(f), weakref.ref(g)]
t = Timer(0.005, f)
t.start()
wait_until(lambda: f.calls >= 3)
t.callback = g
replaced = mono()
wait_until(lambda: h.calls >= 3, timeout=5)
report('callback', t.callback is h)
t.stop()
t.join()
f_after = len([c for c in f.times if c > replaced])
g_calls = g.calls
del f, g
gc.collect()
report('f after', f_after <= 1, 'g calls', g_calls,
       'released', [r() is None for r in refs])
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, ['callback True',
                                   'f after True g calls 3 released '
                                   '[True, True]'])


class SeveralTimersTest(unittest.TestCase):

    def test_several_timers_each_on_its_grid_on_one_worker(self):
        # Five timers at once, skip and double, each counting its own calls;
        # each callback lets the lock go. Each keeps to its own grid, one
        # worker thread calls them all, and, where there is a lock, one at
        # a time.
        for gil in harness.GIL_SETTINGS:
            r = harness.timers_scenario(GRAIN + '''
try:
    from thread import get_ident
except ImportError:
    from threading import get_ident
base = threads()
one_at_a_time = threading.Lock()
side_by_side = [0]
callers = set()
def work():
    callers.add(get_ident())
    if not one_at_a_time.acquire(False):
        side_by_side[0] += 1
        return
    time.sleep(0)               # lets the lock go
    one_at_a_time.release()
plan = [(0.003, 'skip'), (0.005, 'double'), (0.007, 'skip'),
        (0.011, 'double'), (0.02, 'skip')]
recs = [Rec(work) for _ in plan]
timers = [Timer(iv, rec, mode) for (iv, mode), rec in zip(plan, recs)]
began = []
for t in timers:
    began.append(mono())
    t.start()
most = 0
end = mono() + 0.3
while mono() < end:
    most = max(most, threads())
    time.sleep(0.005)
for t in timers:
    t.stop()
joined = [t.join(5) for t in timers]
t_end = mono()
for (iv, mode), t, rec, t0 in zip(plan, timers, recs, began):
    s = t.stats()
    x = rec.times
    early = sum(1 for k, c in enumerate(x) if c < t0 + k * iv - GRAIN)
    if mode == 'skip':
        rate = s.slowdowns == 0 and t.interval == iv
        deadlines = len(x) + s.missed <= (t_end - t0) / iv + 2
    else:
        rate = s.missed == 0 and t.interval == iv * 2 ** s.slowdowns
        deadlines = True
    report(iv, mode, 'counted', s.calls == len(x), len(x) >= 2, 'early', early,
           'overlaps', rec.overlaps, 'rate', rate, deadlines, ordered(s))
report('joined', joined, 'worker threads', most - base, 'callers', len(callers),
       get_ident() in callers)
report('side by side', side_by_side[0])
report('threads', wait_until(lambda: threads() == base, timeout=2))
''', env=harness.gil_env(gil))
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, '', r)
            lines = r.lines
            for line, iv in zip(lines, ('0.003', '0.005', '0.007', '0.011',
                                        '0.02')):
                self.assertEqual(line.split()[0], iv, r)
                self.assertEqual(line.split()[2:], [
                    'counted', 'True', 'True', 'early', '0', 'overlaps', '0',
                    'rate', 'True', 'True', 'True'], (gil, r))
            self.assertEqual(lines[5], 'joined [True, True, True, True, True] '
                             'worker threads 1 callers 1 False', (gil, r))
            if harness.lock_held(gil):
                self.assertEqual(lines[6], 'side by side 0', (gil, r))
            self.assertEqual(lines[7:], ['threads True'], (gil, r))

    def test_a_thousand_timers_run_and_stop_on_the_one_worker(self):
        # Each of 1000 timers at 1 s gets its first call at once; after the
        # stops, the worker's thread is gone within a second or so.
        r = harness.timers_scenario('''
base = threads()
recs = [Rec() for _ in range(1000)]
timers = [Timer(1, rec) for rec in recs]
for t in timers:
    t.start()
called = wait_until(lambda: all(rec.calls for rec in recs), timeout=20)
report('called', called, 'threads', threads() - base,
       'running', len(tikkel_timers.running()))
for t in timers:
    t.stop()
report('joined', all(t.join(5) for t in timers),
       'counted', all(t.stats().calls == rec.calls
                      for t, rec in zip(timers, recs)),
       'threads', wait_until(lambda: threads() == base, timeout=3))
''', timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines, ['called True threads 1 running 1000',
                                   'joined True counted True threads True'])


if __name__ == '__main__':
    unittest.main()
