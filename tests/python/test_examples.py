"""The examples run as a user would run them and print what they promise."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

EXAMPLES = os.path.join(harness.SOURCE_DIR, 'examples')


def run_example(name, *args):
    return subprocess.Popen(
        [harness.PYTHON, os.path.join(EXAMPLES, name)] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=harness.child_env())


class ExamplesTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_metronome_prints_ticks_and_a_lateness_summary(self):
        r = harness.finish(run_example('metronome.py'))
        self.assertEqual(r.returncode, 0, r)
        ticks = [l for l in r.plain_lines if l.startswith('tick ')]
        self.assertEqual(len(ticks), 10, r)
        match = getattr(self, 'assertRegex', None) or self.assertRegexpMatches
        match(
            r.plain_lines[-1], r'^100 ticks every 20 ms: lateness median -?\d+ us, '
            r'99th percentile -?\d+ us, max -?\d+ us$')

    def test_sampler_writes_a_csv_of_about_300_samples(self):
        path = os.path.join(self.dir, 'samples.csv')
        began = time.time()
        r = harness.finish(run_example('sampler.py', path))
        ran = time.time() - began
        self.assertEqual(r.returncode, 0, r)
        with open(path) as f:
            rows = f.read().splitlines()
        self.assertEqual(rows[0], 't,value')
        # One sample every 10 ms while the example ran: never more than its
        # running time holds (a load that stretches its three seconds
        # stretches the bound with it), and at least most of three seconds'
        # worth at the interval the timer ended at (a tick delayed by load
        # slows it down, and the module says so).
        final = 10
        for line in r.timer_lines:
            m = harness.SLOW_RE.match(line)
            if m:
                final = int(m.group(2))
        samples = len(rows) - 1
        self.assertLessEqual(samples, int(ran / 0.010) + 1, (samples, ran, r))
        self.assertGreaterEqual(samples, 2500 // final, (samples, r))
        times = [float(row.split(',')[0]) for row in rows[1:]]
        self.assertEqual(times, sorted(times))
        self.assertIn('samples in', r.plain_lines[-1])

    def test_retune_reports_each_interval(self):
        r = harness.finish(run_example('retune.py'))
        self.assertEqual(r.returncode, 0, r)
        asked = [l for l in r.plain_lines if l.startswith('asked for')]
        self.assertEqual([int(re.search(r'for +(\d+)', l).group(1))
                          for l in asked], [100, 40, 10])
        self.assertEqual(r.plain_lines.count('Timer already started'), 2)

    def test_timers_reports_both_rates(self):
        r = harness.finish(run_example('timers.py'))
        self.assertEqual(r.returncode, 0, r)
        # The module prints nothing: every line is the example's own.
        match = getattr(self, 'assertRegex', None) or self.assertRegexpMatches
        match(r.lines[0], r'^\d+ readings in 2 s$')
        for line, name in zip(r.lines[1:], ['sensor', 'display']):
            match(
                line, r'^%s +\d+ calls, \d+ missed; late p50 [\d.]+ us, p99 [\d.]+ us, '
                r'max [\d.]+ us; (SCHED_\w+( \d+)?|None)$' % name)
        self.assertEqual(len(r.lines), 3, r)


if __name__ == '__main__':
    unittest.main()
