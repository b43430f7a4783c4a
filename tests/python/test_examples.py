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


def run_example(name, *args, **kw):
    return subprocess.Popen(
        [harness.PYTHON, os.path.join(EXAMPLES, name)] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=harness.child_env(extra=kw.get('env')))


# The C compiler that native_sampler.py builds its function with: the
# build's (TIKKEL_CC, which a cross build sets to its cross compiler, so
# that the emulated interpreter can load what it builds), else cc.
COMPILER = os.environ.get('TIKKEL_CC') or 'cc'


def find_program(name):
    if os.path.isabs(name):
        return name if os.access(name, os.X_OK) else None
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def python_imports(*modules):
    with open(os.devnull, 'w') as devnull:
        return subprocess.call(
            [harness.PYTHON, '-c', 'import ' + ', '.join(modules)],
            stdout=devnull, stderr=devnull, env=harness.child_env()) == 0


SAMPLER_LINE = (r'^ *[\d.]+ s: (\d+) samples, (\d+) lost; late p50 [\d.]+ us, '
                r'p99 [\d.]+ us; missed \d+; worker CPU [\d.]+ %; '
                r'readings (-?\d+)\.\.(-?\d+)$')
SAMPLER_DONE = (r'^done: (\d+) samples, (\d+) lost; late p50 [\d.]+ us, '
                r'p99 [\d.]+ us; missed \d+; worker CPU [\d.]+ %; (\d+) calls '
                r'at 10000 Hz \((SCHED_\w+( \d+)?|policy \d+)\)$')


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

    def check_native_sampler(self, how, args=(), env=None):
        # It runs, names the function it built, reads the sensor's readings
        # (a 10-bit sine, 0 to 1023) out of the ring now and then, and at
        # the end has read or counted as lost the entry of every call.
        r = harness.finish(run_example('native_sampler.py', '--seconds', '2',
                                       *args, env=env), timeout=180)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.err, '', r)
        self.assertEqual(r.lines[0], 'sampling at 10000 Hz for 2 s with ' + how, r)
        now_and_then = [re.match(SAMPLER_LINE, l) for l in r.lines[1:-1]]
        self.assertTrue(now_and_then and all(now_and_then), r)
        for m in now_and_then:
            self.assertTrue(0 <= int(m.group(3)) < int(m.group(4)) <= 1023, r)
        done = re.match(SAMPLER_DONE, r.lines[-1])
        self.assertTrue(done, r)
        samples, lost, calls = [int(done.group(k)) for k in (1, 2, 3)]
        self.assertGreater(samples, 0, r)
        self.assertEqual(samples + lost, calls, r)

    def test_native_sampler_with_a_numba_cfunc(self):
        if not python_imports('numpy', 'numba'):
            self.skipTest('%s cannot import numpy and numba: the C function '
                          'alone is tried' % harness.PYTHON)
        self.check_native_sampler('a Numba cfunc')

    def test_native_sampler_with_c_built_at_run_time(self):
        if find_program(COMPILER) is None:
            self.skipTest('no C compiler (%s) to build the function with'
                          % COMPILER)
        compiler = COMPILER
        if os.environ.get('LD_PRELOAD'):
            # A sanitizer's runtime, for the interpreter: the compiler runs
            # without it (its leak check would fail the compiler).
            compiler = 'env -u LD_PRELOAD ' + COMPILER
        self.check_native_sampler('C built by ' + compiler, ['--c'],
                                  env={'CC': compiler})


if __name__ == '__main__':
    unittest.main()
