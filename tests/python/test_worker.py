"""The worker's schedule as a program sees it: order and rough spacing only,
with generous bounds (precise figures come from bench/)."""
import unittest

import harness

SLOW = 'TIKKEL: Cannot keep up. Slowing timer from %d to %d'


class ScheduleTest(unittest.TestCase):

    def test_first_call_at_once_then_every_interval_never_early(self):
        r = harness.scenario('''
starts = []
t0 = mono()
tikkel.timeout_add(20, lambda: starts.append(mono()))
wait_until(lambda: len(starts) >= 11)
tikkel.stop()
first = starts[0]
# Call k is due at first + k * 20 ms; the clock counts whole milliseconds,
# so allow one for where in its millisecond the loop began.
early = [k for k, t in enumerate(starts[:11]) if t < first + k * 0.020 - 0.001]
report('first within 100 ms', starts[0] - t0 < 0.1)
report('early', early)
report('ten periods under 1 s', starts[10] - first < 1.0)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.plain_lines[1:], ['first within 100 ms True', 'early []',
                                       'ten periods under 1 s True'])

    def test_callback_slower_than_the_interval_doubles_it_twice(self):
        r = harness.scenario('''
calls = []
def f():
    calls.append(mono())
    time.sleep(0.030)
tikkel.timeout_add(20, f)
wait_until(lambda: len(calls) >= 6)
tikkel.stop()
gaps = [b - a for a, b in zip(calls[3:], calls[4:6])]
report('settled period at least 75 ms', all(g >= 0.075 for g in gaps))
''')
        self.assertEqual(r.returncode, 0, r)
        slow = [l for l in r.timer_lines if l.startswith('TIKKEL')]
        self.assertEqual(slow[:2], [SLOW % (20, 40), SLOW % (40, 80)])
        self.assertIn('settled period at least 75 ms True', r.timer_lines)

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
        self.assertGreater(calls, 100)
        self.assertEqual(body, [SLOW % (0, 0)] * calls)

    def test_a_host_thread_holding_the_lock_delays_the_call_into_a_slow_down(self):
        r = harness.scenario('''
calls = []
tikkel.timeout_add(10, lambda: calls.append(mono()))
wait_until(lambda: len(calls) >= 3)
sum(xrange(30000000))   # one C-level call: the lock is not let go
wait_until(lambda: len(calls) >= 10)
tikkel.stop()
report('done')
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertIn(SLOW % (10, 20), r.timer_lines)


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
report('ticked', ticked > 20, 'after stop', len(calls) - ticked <= 1)
''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.timer_lines[-1], 'ticked True after stop True')


if __name__ == '__main__':
    unittest.main()
