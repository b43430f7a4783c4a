"""Ending the program while the timer ticks: never a crash, never a hang.

Without care, a worker that calls into the interpreter while it is torn
down crashes the exit in about one run in twenty, so every combination of
the worker's moment and the way the program ends runs several times, with
the end placed at a random moment.
"""
import itertools
import multiprocessing
import random
import unittest

import harness

# What the worker is doing when the program ends.
MOMENTS = {
    'in a call': '''
def f():
    end = time.time() + 0.002
    while time.time() < end:
        pass
tikkel.timeout_add(1, f)
''',
    'in a sleep': 'tikkel.timeout_add(30, lambda: None)\n',
    'slowing down': '''
def f():
    end = time.time() + 0.004
    while time.time() < end:
        pass
tikkel.timeout_add(1, f)
''',
    'at interval 0': 'tikkel.timeout_add(0, lambda: None)\n',
    'in a call that lets the lock go': '''
tikkel.timeout_add(1, lambda: time.sleep(0.002))
''',
    'in a call that stops and restarts': '''
def f():
    tikkel.stop()
    tikkel.timeout_add(1, f)
tikkel.timeout_add(1, f)
''',
    'at interval 0, letting the lock go': '''
tikkel.timeout_add(0, lambda: time.sleep(0))
''',
    'just started': 'tikkel.timeout_add(1, lambda: None)\n',
}

# How the program ends, and the exit code that it must give.
ENDINGS = {
    'return': ('pass', 0),
    'sys.exit(3)': ('sys.exit(3)', 3),
    'uncaught exception': ("raise RuntimeError('the end')", 1),
}

# A build without the exit hook failed 5 of 960 runs here (0.5 %), so
# about a thousand runs make a miss unlikely.
RUNS_EACH = 40
PARALLEL = min(8, 2 * multiprocessing.cpu_count())


def script(moment, ending, delay):
    return '''
import sys, time
import tikkel
%s
time.sleep(%f)
%s
''' % (MOMENTS[moment], delay, ENDINGS[ending][0])


class ExitWhileTickingTest(unittest.TestCase):

    def test_every_ending_at_every_moment_exits_cleanly(self):
        rng = random.Random(20261220)
        runs = [(m, e, rng.uniform(0, 0.02))
                for m, e in itertools.product(sorted(MOMENTS), sorted(ENDINGS))
                for _ in range(RUNS_EACH)]
        failures = []
        for i in range(0, len(runs), PARALLEL):
            batch = runs[i:i + PARALLEL]
            procs = [harness.start(script(*run)) for run in batch]
            for run, proc in zip(batch, procs):
                r = harness.finish(proc, timeout=20)
                moment, ending, _ = run
                code = ENDINGS[ending][1]
                ok = r.returncode == code and not r.timed_out
                if ending == 'uncaught exception':
                    ok = ok and r.err.splitlines()[-1:] == [
                        'RuntimeError: the end']
                else:
                    ok = ok and r.err == ''
                if not ok:
                    failures.append((moment, ending, r))
        self.assertEqual(failures, [],
                         '%d of %d runs failed, first: %r' % (
                             len(failures), len(runs),
                             failures[0] if failures else None))


if __name__ == '__main__':
    unittest.main()
