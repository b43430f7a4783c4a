"""The worker's real-time set-up under each kind of privilege and policy."""
import os
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

NO_NICE = harness.NO_NICE

# (condition, command prefix, result line, report line, the worker's policy
# and priority as it ticks)
CONDITIONS = [
    ('privileged', [], 0, ' RR scheduler loaded ', (2, 50)),
    ('unprivileged', NO_NICE + ['prlimit', '--rtprio=0'], -1,
     ' priority =  0 ', (0, 0)),
    # The policy is set while the capability is still there; the real-time
    # limit here is 0, so priority 50 is refused either way.
    ('host thread FIFO 10', ['chrt', '-f', '10'] + NO_NICE, -1,
     ' FIFO scheudler loaded', (1, 10)),
    ('host thread batch', ['chrt', '-b', '0'] + NO_NICE, -1,
     ' priority =  3 ', (3, 0)),
]

# Two start/stop cycles, with a second timeout_add while the first runs.
SCRIPT = harness.POLICY + '''
main_before = policy()
seen = []
def f():
    if not seen:
        report('first call')
    seen.append(policy())   # on the worker thread
for cycle in range(2):
    del seen[:]
    tikkel.timeout_add(10, f)
    wait_until(lambda: len(seen) >= 2)
    if cycle == 0:
        tikkel.timeout_add(10, f)
        wait_until(lambda: len(seen) >= 4)
    tikkel.stop()
    wait_until(lambda: threads() == 1)
    report('worker', seen[-1])
report('main', main_before, policy())
'''


class SchedulingTest(unittest.TestCase):

    def test_each_condition(self):
        if os.geteuid() != 0:
            self.skipTest('needs root: the conditions are made by dropping '
                          'privilege from root')
        for name, prefix, result, line, worker in CONDITIONS:
            if not harness.runnable(prefix):
                print('skipped %r: %s does not run here' % (name, prefix))
                continue
            r = harness.scenario(SCRIPT, prefix=prefix)
            self.assertEqual(r.returncode, 0, (name, r))
            sched = [l for l in r.lines if harness.is_sched_line(l)]
            pair = ['Reult for setscheduler %d' % result, line]
            self.assertEqual(sched, pair * 2, (name, r))
            # The first call comes after the worker's report line.
            self.assertLess(r.lines.index(line), r.lines.index('first call'),
                            (name, r))
            main = policy_of_host(name)
            self.assertEqual(r.plain_lines, [
                'PThread initialized', 'first call', 'Timer already started',
                'worker %r' % (worker,),
                'PThread initialized', 'first call',
                'worker %r' % (worker,),
                'main %r %r' % (main, main),
            ], (name, r))


def policy_of_host(name):
    """The policy that the condition gives the host's main thread."""
    return {'host thread FIFO 10': (1, 10),
            'host thread batch': (3, 0)}.get(name, (0, 0))


if __name__ == '__main__':
    unittest.main()
