"""The worker's schedule as a program sees it: order and rough spacing only,
with generous bounds (precise figures come from bench/)."""
import os
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

SLOW = 'TIKKEL: Cannot keep up. Slowing timer from %d to %d'


class ScheduleTest(unittest.TestCase):

    def test_first_call_at_once_then_every_interval_never_early(self):
        # Each call's deadline is rebuilt from the output, slow-downs
        # included; the schedule, anchored on the earliest call, must not
        # begin before timeout_add was called. (A late first call does not
        # make on-time calls look early.)
        cases = [
            # (interval in ms, calls, main thread)
            (20, 11, 'idle'),
            (2, 100, 'idle'),
            (2, 100, 'busy'),
        ]
        for interval, n, main in cases:
            r = harness.scenario('''
count = [0]
def f():
    mark_call()
    count[0] += 1
t0 = mono()
tikkel.timeout_add(%d, f)
if %r == 'busy':
    while count[0] < %d:
        pass                    # busy in bytecode
else:
    wait_until(lambda: count[0] >= %d)
tikkel.stop()
report('started %%.6f' %% t0)
''' % (interval, main, n, n))
            self.assertEqual(r.returncode, 0, r)
            # (a tick under way at the stop may print its slow-down after it)
            t0 = [float(l.split()[1]) for l in r.timer_lines
                  if l.startswith('started ')][0]
            pairs = harness.calls(r.timer_lines, interval)[:n]
            self.assertEqual(len(pairs), n, r)
            start = harness.anchor(pairs)
            late_last = pairs[-1][0] - (start + pairs[-1][1])
            what = (interval, main, r)
            self.assertGreaterEqual(start, t0 - harness.CLOCK_GRAIN, what)
            if not harness.EMULATED:      # how late: timing (harness.py)
                self.assertLess(pairs[0][0] - t0, 0.1, what)  # first at once
                self.assertLess(late_last, 0.5, what)         # and keeps up

    def test_callback_slower_than_the_interval_doubles_it_twice(self):
        r = harness.scenario('''
calls = []
def f():
    calls.append(mono())
    time.sleep(0.030)
tikkel.timeout_add(20, f)
wait_until(lambda: len(calls) >= 6)
tikkel.stop()
# Settled at 80 ms, not 40: a gap of 60 ms or more, whatever a loaded
# machine makes one call late by.
gaps = [b - a for a, b in zip(calls[3:], calls[4:6])]
report('settled period at least 60 ms', all(g >= 0.060 for g in gaps))
''')
        self.assertEqual(r.returncode, 0, r)
        slow = [l for l in r.timer_lines if l.startswith('TIKKEL')]
        self.assertEqual(slow[:2], [SLOW % (20, 40), SLOW % (40, 80)])
        self.assertIn('settled period at least 60 ms True', r.timer_lines)

    def test_interval_zero_calls_without_pause_and_reports_each_tick(self):
        r = harness.scenario('''
calls = [0]
def f():
    calls[0] += 1
tikkel.timeout_add(0, f)
time.sleep(0.2)
tikkel.stop()
wait_until(lambda: threads() == 1)
report('calls', calls[0])
''')
        self.assertEqual(r.returncode, 0, r)
        calls = int(r.timer_lines[-1].split()[1])
        body = r.timer_lines[1:-1]
        # How many in 0.2 s: speed, which emulation does not show (harness.py).
        self.assertGreater(calls, 0 if harness.EMULATED else 100)
        self.assertEqual(body, [SLOW % (0, 0)] * calls)

    @unittest.skipIf(harness.NO_LOCK, 'no interpreter lock to hold')
    def test_a_host_thread_holding_the_lock_delays_the_call_into_a_slow_down(self):
        r = harness.scenario('''
calls = []
tikkel.timeout_add(10, lambda: calls.append(mono()))
wait_until(lambda: len(calls) >= 3)
hold_lock(0.2)
wait_until(lambda: len(calls) >= 10)
tikkel.stop()
report('done')
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertIn(SLOW % (10, 20), r.timer_lines)


    @harness.judges_timing("the main thread's speed beside a worker at "
                           'interval 0, against its speed alone')
    def test_interval_zero_leaves_the_main_thread_running(self):
        # The worker calls back to back at real-time priority; the main
        # thread's own loop must still get a fair share of the lock. Its
        # speed with the timer is set against its speed without it, before
        # and after, in the same child. A loaded host only ever lowers the
        # share that one such round shows, so the child measures up to
        # three rounds and reports the best.
        r = harness.scenario('''
def spin(seconds):
    n, end = 1, mono() + seconds
    while n % 1000 or mono() < end:     # pure bytecode between clock reads
        n += 1
    return n / seconds
def measure():
    before = spin(0.1)
    calls = [0]
    def f():
        calls[0] += 1
    tikkel.timeout_add(0, f)
    during = spin(0.2)
    tikkel.stop()
    wait_until(lambda: threads() == 1)
    after = spin(0.1)
    return during / ((before + after) / 2), calls[0]
best = measure()
for _ in range(2):
    if best[0] >= 0.25:
        break
    best = max(best, measure())
report('share %.3f calls %d' % best)
''')
        self.assertEqual(r.returncode, 0, r)
        words = r.timer_lines[-1].split()
        # The worker still calls: on Python 2 it wins the lock at the
        # interpreter's periodic check; on Python 3 a thread waiting for the
        # lock gets it at the switch interval (5 ms), so in 0.2 s fewer calls.
        self.assertGreater(int(words[3]), 10 if harness.PY3 else 100,
                           r.timer_lines[-1])
        self.assertGreaterEqual(float(words[1]), 0.25, r.timer_lines[-1])

    def test_busy_main_and_busy_threads_share_the_lock_with_the_worker(self):
        # The worker asks the main thread to let go of the lock at its deadline;
        # with other threads busy too, and after stop, nothing may wedge.
        r = harness.scenario('''
import threading
calls = []
done = []
def spin():
    n = 0
    while not done:
        n += 1
hogs = [threading.Thread(target=spin) for i in range(2)]
for h in hogs: h.start()
tikkel.timeout_add(5, lambda: calls.append(mono()))
end = mono() + 0.5
n = 0
while mono() < end:
    n += 1                      # the main thread busy in bytecode
ticked = len(calls)
tikkel.stop()
end = mono() + 0.2
while mono() < end:
    n += 1
done.append(1)
for h in hogs: h.join()
# On Python 2 the worker gets the lock at its deadline. On Python 3 its
# turn beside threads busy in bytecode comes at the interpreter's switch
# interval (5 ms), so the 5 ms timer slows down: there it must still tick
# (not wedge) and stop.
least = 5 if sys.version_info[0] >= 3 else 20
report('ticked', ticked > least, 'after stop', len(calls) - ticked <= 1)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines[-1], 'ticked True after stop True')


class ScheduleRebuildTest(unittest.TestCase):
    """The schedule that the checks above rebuild from a run's output, on
    the worker's own worked examples (times in ms from the loop's start)."""

    def rebuild(self, interval, events):
        """Deadlines, the anchor and the last call's lateness against it."""
        lines = []
        for e in events:
            if isinstance(e, tuple):
                lines.append(SLOW % e)
            else:
                lines.append('call %.6f' % (100 + e / 1000.0))
        pairs = harness.calls(lines, interval)
        start = harness.anchor(pairs)
        ms = lambda t: round(t * 1000, 3)
        return ([ms(d) for _, d in pairs], ms(start - 100),
                ms(pairs[-1][0] - start - pairs[-1][1]))

    def test_worked_examples(self):
        cases = [
            # (interval, calls and slow-down lines,
            #  deadlines, anchor, the last call's lateness)
            # A callback of 30 ms at 20 ms: two slow-downs, then every 80.
            (20, [0, (20, 40), 30, (40, 80), 60, 140, 220],
             [0, 20, 60, 140, 220], 0, 0),
            # One stall of 100 ms at the third call of a 10 ms timer.
            (10, [0, 10, 20, (10, 20), 120, (20, 40), 121, (40, 80), 122,
                  170, 250],
             [0, 10, 20, 30, 50, 90, 170, 250], 0, 0),
            # A late first call does not make the others look early.
            (10, [4, 10, 20, 30], [0, 10, 20, 30], 0, 0),
            # An early call pulls the schedule's start before the loop's.
            (10, [0, 10, 18, 30], [0, 10, 20, 30], -2, 2),
            # A lost tick: every later call one interval late.
            (10, [0, 10, 30, 40], [0, 10, 20, 30], 0, 10),
        ]
        for interval, events, deadlines, start, late in cases:
            self.assertEqual(self.rebuild(interval, events),
                             (deadlines, start, late), events)


if __name__ == '__main__':
    unittest.main()
