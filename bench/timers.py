"""One timing run of one periodic-timer backend, in a process of its own.

    python timers.py BACKEND INTERVAL_MS SECONDS LOAD

BACKEND: tikkel, thread, thread-rr, setitimer, timer-chain.
LOAD: idle (the main thread sleeps) or busy (a pure-Python loop holds the
interpreter lock most of the time).

Prints one JSON line: the start and end of every call (seconds from the
start of the run), the process's CPU seconds and tikkel's slow-down lines.

    python timers.py --worker-cpu INTERVAL_MS SECONDS

measures the CPU time of tikkel's worker per tick.

    python timers.py --lock-cost BACKEND SEGMENTS

alternates segments of a pure-Python loop without and with the timer at
1 ms and prints the loop's rate in each.
"""
import ctypes
import json
import os
import resource
import signal
import sys
import threading
import time

CLOCK_MONOTONIC = 1
TIMER_ABSTIME = 1
SCHED_RR = 2


class timespec(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]


class sched_param(ctypes.Structure):
    _fields_ = [('sched_priority', ctypes.c_int)]


libc = ctypes.CDLL(None, use_errno=True)
_gettime = libc.clock_gettime
_ts = timespec()
_ts_ref = ctypes.byref(_ts)


def mono():
    _gettime(CLOCK_MONOTONIC, _ts_ref)
    return _ts.tv_sec + _ts.tv_nsec * 1e-9


class Recorder(object):
    """The callback: records when each call starts and ends."""

    def __init__(self, work=0.0):
        self.starts = []
        self.ends = []
        self.work = work    # seconds of busy Python work per call

    def __call__(self):
        t = mono()
        self.starts.append(t)
        if self.work:
            end = t + self.work
            while mono() < end:
                pass
        self.ends.append(mono())


# --- backends: start(interval_s, recorder) -> stop() -----------------------

def start_tikkel(interval, rec):
    import tikkel
    tikkel.timeout_add(int(round(interval * 1000)), rec)
    return tikkel.stop


def start_thread(interval, rec, rr=False):
    """A Python thread that sleeps to absolute deadlines with
    clock_nanosleep, the best a Python 2 program can do by hand."""
    stop = [False]
    nanosleep = libc.clock_nanosleep

    def run():
        if rr:
            p = sched_param(50)
            libc.sched_setscheduler(0, SCHED_RR, ctypes.byref(p))
        deadline = mono()
        ts = timespec()
        while not stop[0]:
            rec()
            deadline += interval
            ts.tv_sec = int(deadline)
            ts.tv_nsec = int((deadline - int(deadline)) * 1e9)
            nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, ctypes.byref(ts), None)
    t = threading.Thread(target=run)
    t.daemon = True
    t.start()

    def halt():
        stop[0] = True
        t.join()
    return halt


def start_setitimer(interval, rec):
    signal.signal(signal.SIGALRM, lambda signum, frame: rec())
    signal.setitimer(signal.ITIMER_REAL, interval, interval)

    def halt():
        signal.setitimer(signal.ITIMER_REAL, 0)
    return halt


def start_timer_chain(interval, rec):
    state = {'stop': False, 'timer': None}

    def fire():
        if state['stop']:
            return
        rec()
        arm()

    def arm():
        t = threading.Timer(interval, fire)
        t.daemon = True
        state['timer'] = t
        t.start()
    rec()
    arm()

    def halt():
        state['stop'] = True
        state['timer'].cancel()
    return halt


BACKENDS = {
    'tikkel': start_tikkel,
    'thread': start_thread,
    'thread-rr': lambda i, r: start_thread(i, r, rr=True),
    'setitimer': start_setitimer,
    'timer-chain': start_timer_chain,
}


class ModuleLines(object):
    """The module prints its lines on stdout: send fd 1 to a file, keep a
    copy of the real stdout for the result, and read the lines back."""

    def __init__(self):
        import tempfile
        self.out = os.fdopen(os.dup(1), 'w')
        self.file = tempfile.TemporaryFile()
        os.dup2(self.file.fileno(), 1)

    def lines(self):
        sys.stdout.flush()
        libc.fflush(None)
        self.file.seek(0)
        return self.file.read().splitlines()


def timing_run(backend, interval_ms, seconds, load, work_ms=0.0):
    lines = ModuleLines()
    interval = interval_ms / 1000.0
    rec = Recorder(work_ms / 1000.0)
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    wall0 = mono()
    end = wall0 + seconds
    halt = BACKENDS[backend](interval, rec)
    if load == 'busy':
        # Pure Python holding the lock: time.time() does not let it go
        # (a ctypes call would), so the lock changes hands only when the
        # interpreter's periodic check, or the timer, makes it.
        n = 0
        wall_end = time.time() + seconds
        while time.time() < wall_end:
            for _ in xrange(1000):
                n += 1
    else:
        while mono() < end:
            time.sleep(min(0.05, max(0.0, end - mono())))
    halt()
    wall = mono() - wall0
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    time.sleep(2 * interval)   # let a last call finish
    n = len(rec.ends)
    result = {'backend': backend, 'interval_ms': interval_ms, 'load': load,
              'work_ms': work_ms, 'seconds': seconds, 'wall': wall,
              'cpu_seconds': cpu,
              'starts': [t - wall0 for t in rec.starts[:n]],
              'ends': [t - wall0 for t in rec.ends[:n]],
              'slowdowns': [l for l in lines.lines() if l.startswith('TIKKEL:')]}
    lines.out.write(json.dumps(result) + '\n')
    lines.out.flush()


def worker_cpu(interval_ms, seconds):
    """CPU time of tikkel's worker per tick with a callback that costs next
    to nothing (a builtin), read from the kernel's account of the thread."""
    import itertools
    import tikkel
    lines = ModuleLines()
    counter = itertools.count()
    tikkel.timeout_add(int(interval_ms), counter.next)
    time.sleep(0.2)
    tids = [t for t in os.listdir('/proc/self/task') if int(t) != os.getpid()]

    def on_cpu_ns():
        with open('/proc/self/task/%s/schedstat' % tids[0]) as f:
            return int(f.read().split()[0])
    cpu0, n0 = on_cpu_ns(), counter.next()
    time.sleep(seconds)
    cpu1, n1 = on_cpu_ns(), counter.next()
    tikkel.stop()
    ticks = n1 - n0 - 1
    lines.out.write(json.dumps({
        'interval_ms': interval_ms, 'ticks': ticks,
        'worker_cpu_per_tick_us': (cpu1 - cpu0) / 1e3 / ticks}) + '\n')
    lines.out.flush()


def noop():
    pass


def lock_cost(backend, segments, seconds=0.1):
    """Loop rate in alternating segments without and with the timer."""
    out = ModuleLines().out
    rates = {'off': [], 'on': []}
    for i in range(segments):
        for phase in ('off', 'on') if i < segments - 1 else ('off',):
            halt = None
            if phase == 'on' and backend != 'none':
                # The same no-op callback for every backend: this measures
                # the timer's cost, not the callback's.
                halt = BACKENDS[backend](0.001, noop)
            n = 0
            t0 = time.time()
            end = t0 + seconds
            while time.time() < end:
                for _ in xrange(1000):
                    n += 1
            rate = n / (time.time() - t0)
            if halt:
                halt()
            time.sleep(0.01)
            rates[phase].append(rate)
    out.write(json.dumps({'backend': backend, 'rates': rates}) + '\n')
    out.flush()


if __name__ == '__main__':
    if sys.argv[1] == '--lock-cost':
        lock_cost(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == '--worker-cpu':
        worker_cpu(float(sys.argv[2]), float(sys.argv[3]))
    else:
        timing_run(sys.argv[1], float(sys.argv[2]), float(sys.argv[3]),
                   sys.argv[4], float(sys.argv[5]) if len(sys.argv) > 5 else 0)
