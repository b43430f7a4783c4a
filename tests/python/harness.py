"""Runs test scenarios in child interpreters.

Every scenario runs in a fresh interpreter of its own, so that a crash or a
wedged worker cannot take the test run down, and so that the lines the
module prints can be read in the order in which they were written.

The interpreter under test is TIKKEL_PYTHON (PYTHON2 in older build
trees), else the one running the tests; TIKKEL_BUILD_DIR holds the modules
for every version side by side (tikkel.so for 2.7, tikkel<EXT_SUFFIX> for
3.x). TIKKEL_MODULE_PYTHON is the interpreter the module was built for,
where that is another patch release of the same version. The suites run on
Python 2.7 and 3.6 to 3.15 (3.13t too) alike.
"""
import os
import re
import subprocess
import sys
import textwrap
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get('TIKKEL_BUILD_DIR', os.path.join(SOURCE_DIR, 'build'))
STANDIN_DIR = os.path.join(SOURCE_DIR, 'tests', 'fixtures', 'numeric_standin')
PYTHON = (os.environ.get('TIKKEL_PYTHON') or os.environ.get('PYTHON2') or
          sys.executable)
MODULE_PYTHON = os.environ.get('TIKKEL_MODULE_PYTHON') or PYTHON


def _interpreter_facts(python):
    """(major, minor), the extension suffix of `python` and whether it is a
    free-threaded build: asked of the running interpreter where it is the
    one under test (as under ctest), else of a child."""
    if os.path.realpath(python) == os.path.realpath(sys.executable):
        import sysconfig
        return (tuple(sys.version_info[:2]),
                sysconfig.get_config_var('EXT_SUFFIX') or '.so',
                bool(sysconfig.get_config_var('Py_GIL_DISABLED')))
    out = subprocess.check_output([python, '-c', (
        'import sys, sysconfig\n'
        'print("%d %d %s %d" % (sys.version_info[0], sys.version_info[1],\n'
        '      sysconfig.get_config_var("EXT_SUFFIX") or ".so",\n'
        '      bool(sysconfig.get_config_var("Py_GIL_DISABLED"))))')])
    major, minor, suffix, free = out.decode('ascii').split()
    return (int(major), int(minor)), suffix, free == '1'


VERSION, EXT_SUFFIX, FREE_THREADED = _interpreter_facts(PYTHON)
# A free-threaded interpreter runs without its lock unless told otherwise:
# no thread holds one that another would wait for.
NO_LOCK = FREE_THREADED and os.environ.get('PYTHON_GIL') != '1'
PY3 = VERSION[0] >= 3
# Python 2 imports the plain name only; each Python 3 its own tagged file
# first, so that the builds for several versions can share one directory.
MODULE = os.path.join(BUILD_DIR, 'tikkel' + (EXT_SUFFIX if PY3 else '.so'))
# The module's entry point, by version.
INIT_NAME = 'PyInit_tikkel' if PY3 else 'inittikkel'

if not os.path.exists(MODULE):
    raise SystemExit(
        '%s not found for %s (Python %d.%d): build first, with this '
        'interpreter among those the build finds: cmake -S . -B build '
        '-D%s=%s && cmake --build build' % (
            MODULE, PYTHON, VERSION[0], VERSION[1],
            'PYTHON3' if PY3 else 'PYTHON2', PYTHON))


# TIKKEL_EMULATED=1 (set by a cross build whose programs run under qemu,
# tests/CMakeLists.txt): the interpreter and the module run under an
# emulator on another kind of processor. Behaviour holds there as on the
# board; timing does not (the emulated code runs several times slower, and
# a call's lateness is the emulator's). What a test judges of timing or
# load is left out there: the whole test (judges_timing), or the bound
# alone (`if not harness.EMULATED`) where the rest judges behaviour.
EMULATED = os.environ.get('TIKKEL_EMULATED') == '1'


def judges_timing(what):
    """Leaves out a test under emulation; `what` says what of the timing or
    load it judges."""
    return unittest.skipIf(EMULATED, 'under emulation: judges ' + what)


def processors():
    """How many processors this process may run on (taskset narrows it)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:                      # Python 2
        pass
    try:
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith('Cpus_allowed_list:'):
                    count = 0
                    for part in line.split(':', 1)[1].strip().split(','):
                        ends = [int(n) for n in part.split('-')]
                        count += ends[-1] - ends[0] + 1
                    return count
    except (IOError, ValueError):
        pass
    import multiprocessing
    return multiprocessing.cpu_count()


def cpu_share():
    """The processors that ctest gave this test (its "cpu" resource, which
    tests/CMakeLists.txt counts in hundredths of a processor), or None
    where it runs outside ctest's resource allocation."""
    slots = 0
    for i in range(int(os.environ.get('CTEST_RESOURCE_GROUP_COUNT') or 0)):
        if 'cpu' not in os.environ.get('CTEST_RESOURCE_GROUP_%d' % i, '').split(','):
            continue
        given = os.environ.get('CTEST_RESOURCE_GROUP_%d_CPU' % i, '')
        for part in given.split(';'):
            for field in part.split(','):
                if field.startswith('slots:'):
                    slots += int(field[len('slots:'):])
    return slots / 100.0 if slots else None


def text(data):
    """A child's output as text (bytes on Python 3, str on 2)."""
    if isinstance(data, str):
        return data
    return data.decode('utf-8', 'replace')


class Result(object):
    def __init__(self, returncode, out, err, timed_out):
        self.returncode = returncode
        self.out = text(out)
        self.err = text(err)
        self.timed_out = timed_out

    @property
    def lines(self):
        return self.out.splitlines()

    @property
    def timer_lines(self):
        """The lines, less the two that each new worker prints about its
        scheduling (see test_scheduling)."""
        return [l for l in self.lines if not is_sched_line(l)]

    @property
    def plain_lines(self):
        """timer_lines less the slow-down lines, for tests in which a tick
        delayed by the machine's load is beside the point."""
        return [l for l in self.timer_lines if not l.startswith('TIKKEL: ')]

    def __repr__(self):
        return 'Result(rc=%r, timed_out=%r)\n--- stdout\n%s--- stderr\n%s' % (
            self.returncode, self.timed_out, self.out, self.err)


SCHED_REPORTS = (' RR scheduler loaded ', ' FIFO scheudler loaded')


def is_sched_line(line):
    return (line.startswith('Reult for setscheduler ') or
            line in SCHED_REPORTS or
            (line.startswith(' priority =  ') and line.endswith(' ')))


def child_env(standin=None, extra=None):
    """The environment of a child: the build directory on the path, and on
    Python 2 the stand-in for Numeric's core module (standin=None: only
    where the module needs it)."""
    if standin is None:
        standin = not PY3
    env = dict(os.environ)
    path = [BUILD_DIR]
    if standin:
        path.append(STANDIN_DIR)
    env['PYTHONPATH'] = os.pathsep.join(path)
    env.pop('PYTHONUNBUFFERED', None)
    if extra:
        env.update(extra)
    return env


def start(script, standin=None, env=None, prefix=(), args=(), flags=()):
    """Starts a child interpreter on `script`, with the interpreter's own
    options `flags`; returns the Popen."""
    return subprocess.Popen(
        list(prefix) + [PYTHON] + list(flags) +
        ['-c', textwrap.dedent(script)] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=child_env(standin, env))


def finish(proc, timeout=20):
    """Waits for a child, killing it after `timeout` seconds."""
    killed = []

    def kill():
        killed.append(1)
        proc.kill()
    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        out, err = proc.communicate()
    finally:
        timer.cancel()
    return Result(proc.returncode, out, err, bool(killed))


def run(script, timeout=20, **kw):
    return finish(start(script, **kw), timeout)


# Common prologue for scenarios: import the module, a monotonic clock, and
# `report`, which writes a line of Python's own to the stream that the
# module's lines go to (C's stdout, which sys.stdout writes through, on
# Python 2; sys.stdout itself on Python 3), so that it keeps its place among
# them. Reading the clock does not let the interpreter lock go (on Python 3
# a thread that let it go can wait a whole switch interval to get it back):
# time.monotonic on Python 3, and on 2 clock_gettime through PyDLL, which
# keeps the lock, as hold_lock's usleep does.
PROLOGUE = '''
import ctypes, os, sys, time
import tikkel

class _timespec(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]
_libc = ctypes.PyDLL(None, use_errno=True)
if hasattr(time, 'monotonic'):
    # CLOCK_MONOTONIC, read under the lock; and no ctypes object is made,
    # which on 3.13t is not safe from the worker and the main thread at once.
    mono = time.monotonic
else:
    def mono():
        ts = _timespec()
        _libc.clock_gettime(1, ctypes.byref(ts))
        return ts.tv_sec + ts.tv_nsec * 1e-9

def report(*words):
    sys.stdout.write(' '.join(str(w) for w in words) + '\\n')

def mark_call():
    """For a callback: one 'call <start time>' line, in order among the
    module's slow-down lines (see harness.calls)."""
    report('call %.6f' % mono())

def hold_lock(seconds):
    """One C-level call that keeps the interpreter lock throughout."""
    _libc.usleep(int(seconds * 1e6))

# The threads that the process has before the scenario starts one are not
# the program's, and threads() counts from them: qemu's user-mode emulation
# runs one of its own from the start (in a forked child too), and
# ThreadSanitizer starts one at the first thread that the process creates
# (made here, so that it is among them).
if os.environ.get('TIKKEL_SANITIZE') == 'thread':
    import threading
    _t = threading.Thread(target=len, args=((),))
    _t.start()
    _t.join()
    for _ in range(1000):     # until the joined thread has left the list
        if len(os.listdir('/proc/self/task')) <= 2:
            break
        time.sleep(0.001)
_uncounted = len(os.listdir('/proc/self/task')) - 1

def threads():
    return len(os.listdir('/proc/self/task')) - _uncounted

def wait_until(cond, timeout=5.0):
    end = mono() + timeout
    while not cond():
        if mono() > end:
            return False
        time.sleep(0.001)
    return True
'''


def scenario(body, **kw):
    """Runs PROLOGUE + body in a child interpreter."""
    return run(PROLOGUE + textwrap.dedent(body), **kw)


SLOW_RE = re.compile(r'^TIKKEL: Cannot keep up\. Slowing timer from '
                     r'(-?\d+) to (-?\d+)$')


def calls(lines, interval_ms):
    """The schedule of a run, rebuilt from its output: for each 'call <t>'
    line that a callback printed (mark_call), the pair (t, offset), where
    offset is how long after the loop's start that call was due. As in the
    worker, the deadline after the next one lies one interval past it, with
    the interval that a slow-down line between the calls reports: an
    incidental slow-down under load keeps the rebuilt schedule right."""
    step = interval_ms / 1000.0
    due = [0.0, step]            # due[k]: call k's deadline from the start
    pairs = []
    for line in lines:
        if line.startswith('call '):
            k = len(pairs)
            if k:
                due.append(due[k] + step)
            pairs.append((float(line.split()[1]), due[k]))
        else:
            m = SLOW_RE.match(line)
            if m:
                step = int(m.group(2)) / 1000.0
    return pairs


def anchor(pairs):
    """Where the schedule begins as the calls show it: the earliest of
    t_k - offset_k, so that every call is on time or late against it.
    Calls that are early push it before the moment the timer was started;
    a late first call does not move it."""
    return min(t - offset for t, offset in pairs)


# The worker's clock may count whole milliseconds: a schedule can begin up
# to one before the moment its loop starts.
CLOCK_GRAIN = 0.001


# The ways a program can end, each with the statement that ends it and the
# exit code it must give (the exit suites).
ENDINGS = {
    'return': ('pass', 0),
    'sys.exit(3)': ('sys.exit(3)', 3),
    'uncaught exception': ("raise RuntimeError('the end')", 1),
}


# The timer objects' module, tikkel_timers: built for every interpreter
# beside tikkel, in the same directory and under the same naming (its
# test-hooks twin under the same file name in TIKKEL_TEST_HOOKS_DIR). It
# needs no Numeric on Python 2, so its scenarios run without the stand-in.
TIMERS_MODULE = os.path.join(BUILD_DIR,
                             'tikkel_timers' + (EXT_SUFFIX if PY3 else '.so'))
HOOKS_DIR = os.environ.get('TIKKEL_TEST_HOOKS_DIR',
                           os.path.join(BUILD_DIR, 'test-hooks'))
TIMERS_HOOKS_MODULE = os.path.join(HOOKS_DIR,
                                   os.path.basename(TIMERS_MODULE))


def require_timers():
    """For the tikkel_timers suites: stops the run, saying why, where the
    build has no tikkel_timers for this interpreter."""
    if not os.path.exists(TIMERS_MODULE):
        raise SystemExit(
            '%s not found for %s (Python %d.%d): build first (cmake --build '
            'build), with this interpreter among those the build finds' % (
                TIMERS_MODULE, PYTHON, VERSION[0], VERSION[1]))


# A free-threaded interpreter runs the scenarios that depend on the lock
# both without it and with it (PYTHON_GIL); any other just once, as it is.
GIL_SETTINGS = ['0', '1'] if FREE_THREADED else [None]


def gil_env(gil, extra=None):
    """The environment of a child for one of GIL_SETTINGS."""
    env = dict(extra or {})
    if gil is not None:
        env['PYTHON_GIL'] = gil
    return env


def lock_held(gil):
    """Whether a child run with that PYTHON_GIL setting has the
    interpreter lock."""
    return not FREE_THREADED or gil == '1'


# The prologue of the tikkel_timers scenarios: PROLOGUE's clock, report,
# threads() and wait_until, with tikkel_timers (and its Timer) imported in
# place of tikkel, and a recording callback.
TIMERS_PROLOGUE = PROLOGUE.replace(
    '\nimport tikkel\n',
    '\nimport threading\nimport tikkel_timers\nfrom tikkel_timers import Timer\n',
    1) + '''
class Rec(object):
    """A callback that notes when each of its calls began (mono()), counts
    the calls that began while another of its calls was under way, and
    runs `work` (if any) inside each call."""
    def __init__(self, work=None):
        self.times = []
        self.overlaps = 0
        self.work = work
        self._inside = threading.Lock()
    def __call__(self):
        began = mono()
        if not self._inside.acquire(False):
            self.overlaps += 1
            self.times.append(began)
            return
        try:
            self.times.append(began)
            if self.work is not None:
                self.work()
        finally:
            self._inside.release()
    @property
    def calls(self):
        return len(self.times)

def spin(seconds):
    """Keeps the calling thread busy for `seconds`, holding the lock but
    for the interpreter's own switches (pure bytecode between reads of the
    clock)."""
    end = mono() + seconds
    while mono() < end:
        pass

def ordered(s):
    """Whether a stats record's percentiles are in order."""
    return (s.late_p50 <= s.late_p90 <= s.late_p99 <= s.late_p999 <=
            s.late_max and s.run_p50 <= s.run_p99 <= s.run_max)
'''


def timers_scenario(body, standin=False, **kw):
    """Runs TIMERS_PROLOGUE + body in a child interpreter (without
    Numeric's stand-in unless asked: tikkel_timers does not need it)."""
    return run(TIMERS_PROLOGUE + textwrap.dedent(body), standin=standin, **kw)
