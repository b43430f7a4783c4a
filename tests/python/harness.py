"""Runs test scenarios in child interpreters.

Every scenario runs in a fresh interpreter of its own, so that a crash or a
wedged worker cannot take the test run down, and so that the lines the
module prints through C's stdio can be read.
"""
import os
import subprocess
import sys
import textwrap
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get('TIKKEL_BUILD_DIR', os.path.join(SOURCE_DIR, 'build'))
STANDIN_DIR = os.path.join(SOURCE_DIR, 'tests', 'fixtures', 'numeric_standin')
PYTHON = os.environ.get('PYTHON2', sys.executable)
MODULE = os.path.join(BUILD_DIR, 'tikkel.so')

if not os.path.exists(MODULE):
    raise SystemExit('tikkel.so not found in %s: build first '
                     '(cmake -S . -B build && cmake --build build)' % BUILD_DIR)


class Result(object):
    def __init__(self, returncode, out, err, timed_out):
        self.returncode = returncode
        self.out = out
        self.err = err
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


def child_env(standin=True, extra=None):
    env = dict(os.environ)
    path = [BUILD_DIR]
    if standin:
        path.append(STANDIN_DIR)
    env['PYTHONPATH'] = os.pathsep.join(path)
    env.pop('PYTHONUNBUFFERED', None)
    if extra:
        env.update(extra)
    return env


def start(script, standin=True, env=None, prefix=(), args=()):
    """Starts a child interpreter on `script`; returns the Popen."""
    return subprocess.Popen(
        list(prefix) + [PYTHON, '-c', textwrap.dedent(script)] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=child_env(standin, env))


def finish(proc, timeout=20):
    """Waits for a child, killing it after `timeout` seconds."""
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        out, err = proc.communicate()
    finally:
        timer.cancel()
    timed_out = proc.returncode == -9
    return Result(proc.returncode, out, err, timed_out)


def run(script, timeout=20, **kw):
    return finish(start(script, **kw), timeout)


# Common prologue for scenarios: import the module, a monotonic clock, and
# `report`, which prints a line of Python's own through C's stdio buffer so
# that it keeps its place among the module's lines.
PROLOGUE = '''
import ctypes, os, sys, time
import tikkel

class _timespec(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]
_libc = ctypes.CDLL(None, use_errno=True)
def mono():
    ts = _timespec()
    _libc.clock_gettime(1, ctypes.byref(ts))
    return ts.tv_sec + ts.tv_nsec * 1e-9

def report(*words):
    sys.stdout.write(' '.join(str(w) for w in words) + '\\n')

def threads():
    return len(os.listdir('/proc/self/task'))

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
