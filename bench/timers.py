"""Measurements of one periodic-timer backend, each in a process of its own.
Runs under Python 2.7 and 3.x; prints one JSON line on stdout.

    python timers.py BACKEND INTERVAL_MS SECONDS LOAD [WORK_MS]

one timing run. BACKEND: tikkel, thread, thread-rr, setitimer, timer-chain.
LOAD: idle (the main thread sleeps) or busy (after 0.1 s idle, a
pure-Python loop holds the interpreter lock for SECONDS). The callback
records, at every call, when it starts and ends and the CPU time of the
thread it runs on; the result also holds tikkel's slow-down lines and the
busy loop's rate.

    python timers.py --switch-interval SECONDS BACKEND INTERVAL_MS SECONDS LOAD

the same with the interpreter's switch interval set first (Python 3).

    python timers.py --lock-cost BACKEND SEGMENTS

a pure-Python loop in the main thread in alternating segments without and
with the timer at 1 ms (no-op callback): the loop's rate in each.

    python timers.py --wait-cpu INTERVAL_MS SECONDS

the CPU time of tikkel's worker over SECONDS, no-op callback, idle main.

    python timers.py --interval-zero SEGMENTS SECONDS

the main thread's loop rate in alternating segments without and with
tikkel at interval 0.

    python timers.py --join-loop SEGMENTS SECONDS

a pure-Python loop in a second thread while the main thread waits in
join(), in alternating segments without and with tikkel at 10 ms.

    python timers.py --start BACKEND INTERVAL_MS

one start beside a busy main thread: the timer starts, the main thread is
busy in a pure-Python loop from then until the timer's 12th call (at most
a second), and the result holds when each call came, when the start
returned and, for setitimer, when it armed its timer.

    python timers.py --start-stop CYCLES INTERVAL_MS

CYCLES timeout_add/stop pairs, each stop after the worker's first call;
the process's thread count before, right after the last stop, and how long
it takes to come back.

Every result names the interpreter ("3.13t" for a free-threaded build) and,
on a free-threaded build, whether its GIL was on at the child's start,
right after `import tikkel` and at the end: an extension that does not
declare itself safe without the GIL turns it on when it is imported.
"""
import sys
import sysconfig

FREE_THREADED = bool(sysconfig.get_config_var('Py_GIL_DISABLED'))


def gil_enabled():
    """True or False on a free-threaded build, None on others (their GIL
    is always on)."""
    if not FREE_THREADED:
        return None
    return bool(sys._is_gil_enabled())


GIL = {'at_start': gil_enabled(), 'after_import': None}

import ctypes  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

try:
    xrange
except NameError:          # Python 3
    xrange = range

CLOCK_MONOTONIC = 1
CLOCK_THREAD_CPUTIME_ID = 3
TIMER_ABSTIME = 1
SCHED_RR = 2
SYS_gettid = 186           # x86-64


class timespec(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]


class sched_param(ctypes.Structure):
    _fields_ = [('sched_priority', ctypes.c_int)]


# libc's blocking calls through CDLL, which lets go of the interpreter lock
# around each call; the clocks through PyDLL, which keeps it: a clock read
# that let go of the lock inside a callback would hand the lock to a busy
# main thread in the middle of the call being measured.
libc = ctypes.CDLL(None, use_errno=True)
libc_locked = ctypes.PyDLL(None)

if hasattr(time, 'clock_gettime'):          # Python 3.3 and later
    def mono():
        return time.clock_gettime(time.CLOCK_MONOTONIC)

    def thread_cpu():
        return time.clock_gettime(time.CLOCK_THREAD_CPUTIME_ID)
else:
    # Python 2.7: through PyDLL, which keeps the interpreter lock, so that
    # one timespec per clock serves every thread (a thread-local one was
    # made at a thread's first reading: inside tikkel's first call, which
    # it made 0.1 to 0.5 ms late).
    def _clock(clock_id):
        gettime = libc_locked.clock_gettime
        ts = timespec()
        ref = ctypes.byref(ts)

        def read():
            gettime(clock_id, ref)
            return ts.tv_sec + ts.tv_nsec * 1e-9
        return read
    mono = _clock(CLOCK_MONOTONIC)
    thread_cpu = _clock(CLOCK_THREAD_CPUTIME_ID)


def gettid():
    return libc_locked.syscall(SYS_gettid)


def noop():
    pass


def give_up(why):
    """Ends the child with its reason: the runner counts the run as failed."""
    sys.stderr.write(why + '\n')
    sys.stderr.flush()
    os._exit(3)


def add_timer(tikkel, msecs, callback):
    """timeout_add, ending the child where it could start no worker (the
    machine out of threads, say), which would leave nothing to measure."""
    if not tikkel.timeout_add(msecs, callback):
        give_up('tikkel.timeout_add(%d) could not start its worker' % msecs)


def import_tikkel():
    """The module, and the GIL's state right after its import."""
    import tikkel
    if GIL['after_import'] is None:
        GIL['after_import'] = gil_enabled()
    return tikkel


class Recorder(object):
    """The callback: records when each call starts and ends, and the CPU
    time of the calling thread at its start."""

    def __init__(self, work=0.0):
        self.starts = []
        self.ends = []
        self.cpu = []
        self.tids = set()
        self.work = work    # seconds of busy Python work per call

    def __call__(self):
        t = mono()
        self.starts.append(t)
        self.cpu.append(thread_cpu())
        if len(self.starts) == 1:
            self.tids.add(gettid())
        if self.work:
            end = t + self.work
            while mono() < end:
                pass
        self.ends.append(mono())


# --- backends: start(interval_s, callback) -> stop() -----------------------

def start_tikkel(interval, rec):
    tikkel = import_tikkel()
    add_timer(tikkel, int(round(interval * 1000)), rec)
    return tikkel.stop


def start_thread(interval, rec, rr=False):
    """A Python thread that sleeps to absolute deadlines with
    clock_nanosleep, the best a Python program can do by hand."""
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


ARMED = []     # when setitimer armed its timer: its expiries count from there


def start_setitimer(interval, rec):
    signal.signal(signal.SIGALRM, lambda signum, frame: rec())
    ARMED.append(mono())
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


PYTHON = '%d.%d%s' % (sys.version_info[0], sys.version_info[1], 't' if FREE_THREADED else '')


class ModuleLines(object):
    """The module prints its lines on stdout (C stdio on 2.7, sys.stdout
    on 3): send fd 1 to a file, keep a copy of the real stdout for the
    result, and read the lines back."""

    def __init__(self):
        import tempfile
        self.out = os.fdopen(os.dup(1), 'w')
        self.file = tempfile.TemporaryFile()
        sys.stdout.flush()
        os.dup2(self.file.fileno(), 1)

    def lines(self):
        sys.stdout.flush()
        libc.fflush(None)
        self.file.seek(0)
        return self.file.read().decode('latin-1').splitlines()

    def result(self, record):
        record['python'] = PYTHON
        if FREE_THREADED:
            record['gil'] = dict(GIL, at_end=gil_enabled())
        self.out.write(json.dumps(record) + '\n')
        self.out.flush()


def busy_loop(seconds):
    """Pure Python holding the lock: time.time() does not let it go (a
    ctypes call through CDLL would), so the lock changes hands only when
    the interpreter's periodic check, or the timer, makes it. Returns the
    count reached."""
    n = 0
    wall_end = time.time() + seconds
    while time.time() < wall_end:
        for _ in xrange(1000):
            n += 1
    return n


LEAD_IN = 0.1    # seconds of idle main thread before a busy run


def idle_until(t):
    while mono() < t:
        time.sleep(min(0.25, max(0.0, t - mono())))


def timing_run(backend, interval_ms, seconds, load, work_ms=0.0):
    lines = ModuleLines()
    interval = interval_ms / 1000.0
    rec = Recorder(work_ms / 1000.0)
    wall0 = mono()
    end = wall0 + seconds
    halt = BACKENDS[backend](interval, rec)
    count, busy_from = None, None
    if load == 'busy':
        # A short idle lead-in first: its calls, near their deadlines, fix
        # the schedule's phase, so that a delay that every call shares once
        # the main thread is busy shows as lateness.
        idle_until(wall0 + LEAD_IN)
        busy_from = mono() - wall0
        count = busy_loop(seconds)
    else:
        idle_until(end)
    halt()
    wall = mono() - wall0
    time.sleep(2 * interval)   # let a last call finish
    n = len(rec.ends)
    lines.result({
        'backend': backend, 'interval_ms': interval_ms, 'load': load,
        'work_ms': work_ms, 'seconds': seconds, 'wall': wall,
        'busy_from': busy_from,
        'armed': ARMED[0] - wall0 if ARMED else None,
        'loop_rate': count / (wall - busy_from) if count is not None else None,
        'starts': [t - wall0 for t in rec.starts[:n]],
        'ends': [t - wall0 for t in rec.ends[:n]],
        'thread_cpu': rec.cpu[:n],
        'callback_threads': len(rec.tids),
        'main_thread_calls': gettid() in rec.tids,
        'slowdowns': [l for l in lines.lines() if l.startswith('TIKKEL:')]})


def task_ids():
    return set(int(t) for t in os.listdir('/proc/self/task'))


def on_cpu_ns(tid):
    """Time the thread has spent on a CPU, from the kernel's account."""
    with open('/proc/self/task/%d/schedstat' % tid) as f:
        return int(f.read().split()[0])


def policy(tid):
    with open('/proc/self/task/%d/stat' % tid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[38])      # field 41 of stat; the split starts at 3


def find_worker(before):
    """tikkel's worker: the thread that came with timeout_add, preferably
    the one at SCHED_RR."""
    new = sorted(task_ids() - before)
    rr = [t for t in new if policy(t) == SCHED_RR]
    return (rr or new or [None])[0]


def wait_cpu(interval_ms, seconds):
    """CPU time of tikkel's worker with a callback that costs next to
    nothing (a builtin), the main thread idle: the wait's own cost."""
    tikkel = import_tikkel()
    lines = ModuleLines()
    counter = itertools.count()
    before = task_ids()
    add_timer(tikkel, int(interval_ms), counter.__next__
              if hasattr(counter, '__next__') else counter.next)
    time.sleep(0.2)
    tid = find_worker(before)
    if tid is None:
        give_up('no worker thread came with timeout_add')
    cpu0, n0, t0 = on_cpu_ns(tid), next(counter), mono()
    time.sleep(seconds)
    cpu1, n1, t1 = on_cpu_ns(tid), next(counter), mono()
    worker_policy = policy(tid)
    tikkel.stop()
    ticks = n1 - n0 - 1
    lines.result({
        'interval_ms': interval_ms, 'ticks': ticks, 'wall': t1 - t0,
        'worker_policy': worker_policy,
        'cpu_percent': 100.0 * (cpu1 - cpu0) / 1e9 / (t1 - t0),
        'cpu_per_tick_us': (cpu1 - cpu0) / 1e3 / max(1, ticks),
        'slowdowns': len([l for l in lines.lines() if l.startswith('TIKKEL:')])})


def alternate(segments, seconds, measure, on, off):
    """Rates in alternating segments: off, on, off, ..., off, after one
    segment that is left out: the first pass through the loop also warms
    the interpreter up (its caches, a specialising interpreter's own), and
    would make the first 'off' segment look slow."""
    rates = {'off': [], 'on': []}
    measure(seconds)
    time.sleep(0.01)
    for i in range(segments):
        for phase in ('off', 'on') if i < segments - 1 else ('off',):
            if phase == 'on':
                on()
            rate = measure(seconds)
            if phase == 'on':
                off()
            time.sleep(0.01)
            rates[phase].append(rate)
    return rates


def loop_rate(seconds):
    t0 = time.time()
    n = busy_loop(seconds)
    return n / (time.time() - t0)


def lock_cost(backend, segments, seconds=0.1):
    """The main loop's rate without and with the timer at 1 ms. The same
    no-op callback for every backend: this measures the timer's cost, not
    the callback's."""
    lines = ModuleLines()
    halt = [None]

    def on():
        if backend != 'none':
            halt[0] = BACKENDS[backend](0.001, noop)

    def off():
        if halt[0]:
            halt[0]()
    rates = alternate(segments, seconds, loop_rate, on, off)
    lines.result({'backend': backend, 'rates': rates})


def interval_zero(segments, seconds):
    """The main loop's rate without and with tikkel at interval 0, where
    every tick is a slow-down and the calls follow one another at once."""
    tikkel = import_tikkel()
    lines = ModuleLines()
    rates = alternate(segments, seconds, loop_rate,
                      lambda: add_timer(tikkel, 0, noop), tikkel.stop)
    nlines = len(lines.lines())
    lines.result({'rates': rates, 'lines': nlines})


def join_loop(segments, seconds, interval_ms=10):
    """A busy loop in a second thread while the main thread is blocked in
    join(): the thread's rate without and with tikkel."""
    tikkel = import_tikkel()
    lines = ModuleLines()

    def measure(secs):
        out = []
        t = threading.Thread(target=lambda: out.append(loop_rate(secs)))
        t.start()
        t.join()
        return out[0]
    rates = alternate(segments, seconds, measure,
                      lambda: add_timer(tikkel, interval_ms, noop), tikkel.stop)
    lines.result({'rates': rates, 'interval_ms': interval_ms})


START_CALLS = 12     # the calls a start waits for: 10 that count, 2 more


def start_run(backend, interval_ms):
    """A timer started the way a program usually starts one: then the main
    thread gets on with its work at once. The module is imported before,
    outside the run."""
    lines = ModuleLines()
    interval = interval_ms / 1000.0
    rec = Recorder()
    tikkel = import_tikkel() if backend == 'tikkel' else None
    t0 = mono()
    if tikkel is not None:
        add_timer(tikkel, int(interval_ms), rec)
        halt = tikkel.stop
    else:
        halt = BACKENDS[backend](interval, rec)
    started = mono() - t0
    give_up_at = t0 + 1.0
    count = 0
    while len(rec.starts) < START_CALLS and mono() < give_up_at:
        count += 1
    halt()
    time.sleep(2 * interval)   # let a last call finish
    lines.result({
        'backend': backend, 'interval_ms': interval_ms, 'started': started,
        'armed': ARMED[0] - t0 if ARMED else None,
        'starts': [t - t0 for t in rec.starts],
        'ends': [t - t0 for t in rec.ends][:len(rec.starts)],
        'slowdowns': [l for l in lines.lines() if l.startswith('TIKKEL:')]})


def start_stop(cycles, interval_ms, wait=3.0):
    tikkel = import_tikkel()
    lines = ModuleLines()
    before = len(task_ids())
    t_start = mono()
    calls = []
    for _ in range(cycles):
        # Each worker makes its first call before it is stopped, so that it
        # is in its wait, not still starting, when stop comes.
        n = len(calls)
        add_timer(tikkel, interval_ms, lambda: calls.append(1))
        give_up_at = mono() + 10.0
        while len(calls) == n:
            if mono() > give_up_at:
                give_up('no first call within 10 s of timeout_add')
            time.sleep(0.00005)
        tikkel.stop()
    t_stop = mono()
    after = len(task_ids())
    peak, back = after, None
    while mono() - t_stop < wait:
        n = len(task_ids())
        peak = max(peak, n)
        if n <= before:
            back = mono() - t_stop
            break
        time.sleep(0.0002)
    lines.result({
        'cycles': cycles, 'interval_ms': interval_ms, 'before': before,
        'after_last_stop': after, 'peak': peak,
        'back_after_s': back, 'waited_s': wait,
        'at_end': len(task_ids()), 'cycle_us': 1e6 * (t_stop - t_start) / cycles})


if __name__ == '__main__':
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == '--switch-interval':     # Python 3: the interpreter's own
        sys.setswitchinterval(float(args[0]))
        mode, args = args[1], args[2:]
    if mode == '--lock-cost':
        lock_cost(args[0], int(args[1]))
    elif mode == '--wait-cpu':
        wait_cpu(float(args[0]), float(args[1]))
    elif mode == '--interval-zero':
        interval_zero(int(args[0]), float(args[1]))
    elif mode == '--join-loop':
        join_loop(int(args[0]), float(args[1]))
    elif mode == '--start':
        start_run(args[0], float(args[1]))
    elif mode == '--start-stop':
        start_stop(int(args[0]), int(args[1]))
    else:
        timing_run(mode, float(args[0]), float(args[1]), args[2],
                   float(args[3]) if len(args) > 3 else 0)
