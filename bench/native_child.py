"""Measurements of tikkel_timers' NativeTimer, each in a process of its
own. Runs under Python 2.7 and 3.x; prints one JSON line on stdout. The
clocks, the Python Timers' recorder and the busy loop are those of
timers.py and timer_child.py.

    python native_child.py --one LIB INTERVAL_MS SECONDS LOAD BESIDE

one NativeTimer (overrun "skip") at INTERVAL_MS calling LIB's native_note,
which notes each call's deadline and its own first clock reading in a log.
LOAD, after 0.1 s of idle main thread:

- idle: the main thread sleeps for SECONDS;
- busy: a pure-Python loop holds the interpreter lock for SECONDS;
- hold: the main thread calls LIB's native_hold through ctypes.PyDLL, a
  C function that spins for SECONDS and keeps the interpreter lock all
  along.

BESIDE 1 adds a Python Timer at the same interval, started with it: under
"hold" it cannot be called, and its stats() shows what it missed.

    python native_child.py --many LIB NATIVE_GROUPS PYTHON_GROUPS SECONDS LOAD

several NativeTimers and Python Timers at once, each GROUPS of interval
(ms) x count, such as "0.1x4,1x4" ("-" for none): each NativeTimer with a
log of its own, each Python Timer with a recorder of its own and the
moment read right before its start().

Both measure over a window that begins after the lead-in (for "hold",
the C call's own readings of its start and end): each Timer's statistics
are reset at its start, and the CPU time of the NativeTimers' worker (the
thread named tikkel-native) is read at either end from
/proc/self/task/<tid>/stat (utime + stime) and schedstat (time on a
processor).
"""
import timers    # first: it notes the GIL's state at the child's start

import ctypes    # noqa: E402
import os        # noqa: E402
import sys       # noqa: E402

from timers import LEAD_IN, ModuleLines, Recorder, busy_loop, idle_until, mono  # noqa: E402
from timer_child import import_timers, parse_groups, start_all, stats_of, stop_all  # noqa: E402

NATIVE_WORKER = 'tikkel-native'
PYTHON_WORKER = 'tikkel-timers'
CLOCK_TICKS = os.sysconf('SC_CLK_TCK')


class NativeLib(object):
    """The benchmark's C library: the NativeTimer's function through CDLL
    (restype and argtypes set), the long call through PyDLL, which keeps
    the interpreter lock."""

    def __init__(self, path):
        self.cdll = ctypes.CDLL(path)
        self.note = self.cdll.native_note
        self.note.restype = None
        self.note.argtypes = [ctypes.c_int64, ctypes.c_void_p]
        self.hold = ctypes.PyDLL(path).native_hold
        self.hold.restype = None
        self.hold.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_int64)]


def new_log(interval_ms, seconds):
    """A log with room for every call of a run of SECONDS after the lead-in,
    with some to spare."""
    capacity = int((seconds + LEAD_IN + 1.0) * 1000.0 / interval_ms) + 1000
    log = (ctypes.c_int64 * (2 + 2 * capacity))()
    log[1] = capacity
    return log


def log_calls(log, wall0_ns):
    """The calls a log noted: deadlines from wall0, and lateness, in ns."""
    n = min(log[0], log[1])
    deadlines = [log[2 + 2 * k] - wall0_ns for k in range(n)]
    late = [log[3 + 2 * k] - log[2 + 2 * k] for k in range(n)]
    return deadlines, late, log[0]


def thread_named(name):
    """The id of this process's thread named `name` (its comm), or None."""
    for tid in os.listdir('/proc/self/task'):
        try:
            with open('/proc/self/task/%s/comm' % tid) as f:
                if f.read().strip() == name:
                    return int(tid)
        except IOError:
            continue
    return None


def thread_cpu(tid):
    """A thread's CPU time so far, as (utime + stime from its stat, in s;
    its time on a processor from schedstat, in s; its policy), or None
    where it is gone."""
    if tid is None:
        return None
    try:
        with open('/proc/self/task/%d/stat' % tid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        with open('/proc/self/task/%d/schedstat' % tid) as f:
            on_cpu = int(f.read().split()[0])
    except IOError:
        return None
    # fields[0] is the stat's third field: utime and stime are its 14th and
    # 15th, the policy its 41st
    ticks = int(fields[11]) + int(fields[12])
    return [float(ticks) / CLOCK_TICKS, on_cpu / 1e9, int(fields[38])]


def cpu_over(before, after, wall):
    if before is None or after is None:
        return None
    return {'stat_s': after[0] - before[0], 'schedstat_s': after[1] - before[1],
            'wall_s': wall, 'policy': after[2]}


def await_thread(name, timeout=1.0):
    end = mono() + timeout
    tid = thread_named(name)
    while tid is None and mono() < end:
        idle_until(mono() + 0.001)
        tid = thread_named(name)
    return tid


def measure(load, seconds, lib, reset):
    """The window after the lead-in: resets the statistics at its start,
    then idle, busy or in the long C call for SECONDS. Returns (window
    from, to, loop count or None, CPU of the native worker), the times
    from wall0 in s."""
    tid = await_thread(NATIVE_WORKER)
    cpu0, t0 = thread_cpu(tid), mono()
    reset()
    count = None
    if load == 'hold':
        span = (ctypes.c_int64 * 2)()
        lib.hold(int(round(seconds * 1e9)), span)
        w_from, w_to = span[0] / 1e9, span[1] / 1e9
    elif load == 'busy':
        w_from = mono()
        count = busy_loop(seconds)
        w_to = mono()
    else:
        w_from = mono()
        idle_until(w_from + seconds)
        w_to = mono()
    cpu1, t1 = thread_cpu(tid), mono()
    return w_from, w_to, count, cpu_over(cpu0, cpu1, t1 - t0)


def native_record(timer, log, interval_ms, wall0):
    deadlines, late, calls = log_calls(log, int(round(wall0 * 1e9)))
    return {'interval_ms': interval_ms, 'deadlines_ns': deadlines, 'late_ns': late,
            'log_calls': calls, 'stats': stats_of(timer)}


def python_record(timer, rec, t0, ms, wall0):
    n = len(rec.ends)
    return {'interval_ms': ms, 't0': t0, 't0_after': rec.after_start,
            'stats': stats_of(timer),
            'starts': [s - wall0 for s in rec.starts[:n]],
            'ends': [e - wall0 for e in rec.ends[:n]]}


def run(lib_path, native_ms, python_ms, seconds, load):
    module = import_timers()
    lines = ModuleLines()
    lib = NativeLib(lib_path)
    wall0 = mono()
    natives = []
    for ms in native_ms:
        log = new_log(ms, seconds)
        natives.append((module.NativeTimer(ms / 1000.0, lib.note, log), log, ms))
    for t, _, _ in natives:
        t.start()
    pythons = start_all(module, python_ms, wall0)
    idle_until(wall0 + LEAD_IN)

    def reset():
        for t, _, _ in natives:
            t.reset_stats()
        for t, _, _, _ in pythons:
            t.reset_stats()
    w_from, w_to, count, cpu = measure(load, seconds, lib, reset)
    python_cpu = thread_cpu(thread_named(PYTHON_WORKER))
    for t, _, _ in natives:
        t.stop()
    stop_all(pythons)
    for t, _, _ in natives:
        if not t.join(5.0):
            timers.give_up('a NativeTimer was not done 5 s after stop()')
    record = {
        'load': load, 'seconds': seconds, 'window': [w_from - wall0, w_to - wall0],
        'loop_rate': count / (w_to - w_from) if count is not None else None,
        'native_cpu': cpu, 'python_worker_policy': python_cpu and python_cpu[2],
        'natives': [native_record(t, log, ms, wall0) for t, log, ms in natives],
        'pythons': [python_record(t, rec, t0, ms, wall0) for t, rec, t0, ms in pythons],
        'output_lines': len(lines.lines())}
    lines.result(record)


def groups(text):
    return [] if text in ('', '-') else parse_groups(text)


if __name__ == '__main__':
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == '--one':
        ms = float(args[1])
        run(args[0], [ms], [ms] if args[4] == '1' else [], float(args[2]), args[3])
    elif mode == '--many':
        run(args[0], groups(args[1]), groups(args[2]), float(args[3]), args[4])
    else:
        sys.exit('unknown mode %s' % mode)
