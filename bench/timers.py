"""One timing run of one periodic-timer backend, in a process of its own.

    python timers.py BACKEND INTERVAL_MS SECONDS LOAD

BACKEND: tikkel, thread, thread-rr, setitimer, timer-chain.
LOAD: idle (the main thread sleeps) or busy (a pure-Python loop holds the
interpreter lock most of the time).

Prints one JSON line: the monotonic start time of every call (seconds),
the process's CPU seconds and, for tikkel, the worker's own CPU time spent
outside the callback.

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
CLOCK_THREAD_CPUTIME_ID = 3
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


def thread_cpu():
    ts = timespec()
    _gettime(CLOCK_THREAD_CPUTIME_ID, ctypes.byref(ts))
    return ts.tv_sec + ts.tv_nsec * 1e-9


class Recorder(object):
    """The callback: records when each call starts, and for the worker
    backends the thread CPU clock around the call."""

    def __init__(self, limit, cpu=False):
        self.starts = []
        self.limit = limit
        self.cpu = cpu
        self.cpu_in = []    # thread CPU at each call's start and end
        self.cpu_out = []
        self.done = threading.Event()

    def __call__(self):
        t = mono()
        if self.cpu:
            self.cpu_in.append(thread_cpu())
        self.starts.append(t)
        if len(self.starts) >= self.limit:
            self.done.set()
        if self.cpu:
            self.cpu_out.append(thread_cpu())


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


def quiet_stdout():
    """The module prints its progress lines on stdout; keep stdout for the
    result by sending fd 1 elsewhere and writing the result to a dup."""
    out = os.fdopen(os.dup(1), 'w')
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    return out


def timing_run(backend, interval_ms, seconds, load):
    out = quiet_stdout()
    interval = interval_ms / 1000.0
    calls = int(round(seconds / interval))
    rec = Recorder(calls, cpu=(backend == 'tikkel'))
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    wall0 = mono()
    halt = BACKENDS[backend](interval, rec)
    if load == 'busy':
        n = 0
        is_set = rec.done.is_set
        while not is_set():
            for _ in xrange(1000):
                n += 1
    else:
        while not rec.done.is_set():
            time.sleep(0.05)
    halt()
    wall = mono() - wall0
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    result = {'backend': backend, 'interval_ms': interval_ms, 'load': load,
              'seconds': wall, 'cpu_seconds': cpu,
              'starts': rec.starts[:calls]}
    if rec.cpu:
        # Worker CPU between the end of one call and the start of the next:
        # everything the worker does besides running the callback.
        gaps = [b - a for a, b in zip(rec.cpu_out, rec.cpu_in[1:])]
        result['worker_cpu_per_tick_us'] = 1e6 * sum(gaps) / max(1, len(gaps))
    out.write(json.dumps(result) + '\n')
    out.flush()


def lock_cost(backend, segments, seconds=0.25):
    """Loop rate in alternating segments without and with the timer."""
    out = quiet_stdout()
    rates = {'off': [], 'on': []}
    for i in range(segments):
        for phase in ('off', 'on'):
            halt = None
            if phase == 'on' and backend != 'none':
                rec = Recorder(10 ** 9)
                halt = BACKENDS[backend](0.001, rec)
            n = 0
            t0 = mono()
            end = t0 + seconds
            while mono() < end:
                for _ in xrange(1000):
                    n += 1
            rate = n / (mono() - t0)
            if halt:
                halt()
            time.sleep(0.01)
            rates[phase].append(rate)
    out.write(json.dumps({'backend': backend, 'rates': rates}) + '\n')
    out.flush()


if __name__ == '__main__':
    if sys.argv[1] == '--lock-cost':
        lock_cost(sys.argv[2], int(sys.argv[3]))
    else:
        timing_run(sys.argv[1], float(sys.argv[2]), float(sys.argv[3]),
                   sys.argv[4])
