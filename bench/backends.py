"""Each backend's schedule, and what one timing run of it gives: the
lateness of its calls, the slow-downs and lost ticks, the CPU per tick.

Backends: tikkel, setitimer with a SIGALRM handler, a Python thread at
SCHED_RR 50 on absolute deadlines, and cyclictest --laptop (the kernel's
own sleep) in the idle cells.

Lateness: call k's start minus its deadline, each backend against its own
schedule: tikkel's schedule rebuilt from when its calls ended and from its
slow-down lines, doubled intervals included; setitimer's periodic expiries,
a call serving the last expiry before it (a signal still pending at the
next expiry is merged with it: a lost tick); the thread's start + k *
interval; cyclictest's own latencies less their minimum. The start is
placed so that the earliest call is on time, which leaves out a delay that
every call shares and keeps all that varies. In a busy run the calls of the
idle lead-in fix that placing, and only the calls after it are counted:
a delay that every call shares once the main thread is busy (waiting out
Python 3's switch interval, say) is lateness, not phase. A run that falls
behind for good within its first 100 calls (from then on no call within
one interval of start + k * interval: a slow-down, a lost tick, a thread
that never catches up) counts as the worst of its cell in that round,
whatever the backend.

CPU per tick: the CPU time of the thread that makes the calls (tikkel's
worker, spin included; the Python thread; the main thread for setitimer,
left out when the main thread is busy anyway), cyclictest's whole process.
"""
import math
import os
import resource
import subprocess

from children import check_output
from stats import INF, drift_per_call, percentile

BACKENDS = ['tikkel', 'setitimer', 'thread-rr']
LABELS = {
    'tikkel': 'tikkel',
    'thread': 'Python thread, deadlines',
    'thread-rr': 'Python thread, SCHED_RR 50',
    'setitimer': 'setitimer + handler',
    'timer-chain': 'threading.Timer chain',
    'cyclictest': 'cyclictest --laptop',
    'tikkel-before': 'tikkel, earlier build',
    'timer': 'tikkel_timers.Timer',
}
QUANTILES = [0, 10, 25, 50, 75, 90, 95, 99, 99.5, 99.9, 100]
ORDER = BACKENDS + ['timer', 'tikkel-before', 'cyclictest']
# A variant is tikkel from another build directory, named on the command line
# (run_bench.py --variant NAME=DIR): backend 'tikkel@NAME'.
VARIANT = 'tikkel@'


def label(backend):
    """A backend's name in the tables."""
    if backend.startswith(VARIANT):
        return 'tikkel, ' + backend[len(VARIANT):]
    return LABELS[backend]


def order_of(backend):
    """Where a backend's cells come in the tables: variants after tikkel, in
    the order they were named."""
    if backend.startswith(VARIANT):
        return ORDER.index('tikkel') + 0.5
    return ORDER.index(backend)
EARLY_CALLS = 100
MAX_INTERVAL_S = 2147483.647


def tikkel_schedule(starts, ends, interval, delta=0.0):
    """The deadlines tikkel's worker kept, rebuilt from when each call
    started and ended: the interval doubles when a call ends on or after
    the next deadline (shifted by delta). The origin is placed, call by
    call, so that no call comes before its deadline."""
    rel, t0 = [0.0], starts[0]
    nxt, cur, doublings = interval, interval, []
    for k in range(len(starts)):
        t0 = min(t0, starts[k] - rel[k])
        if k + 1 == len(starts):
            break
        rel.append(nxt)
        if ends[k] >= t0 + nxt + delta:
            cur = min(cur * 2, MAX_INTERVAL_S)
            doublings.append(k)
        nxt += cur
    return [t0 + r for r in rel], doublings


def tikkel_rebuild(starts, ends, interval, slowdowns):
    """The schedule whose count of doublings is that of the slow-down
    lines. The worker reads its clock after it lets go of the lock, a
    little after the callback's own last reading, so a call that ends
    within that small margin of a deadline can be judged either way: the
    smallest shift of the judging point that gives the printed count wins."""
    d, doublings = tikkel_schedule(starts, ends, interval)
    if len(doublings) == slowdowns:
        return d, doublings, 0.0
    for step in range(1, 201):
        for delta in (-step * 10e-6, step * 10e-6):
            d2, dbl2 = tikkel_schedule(starts, ends, interval, delta)
            if len(dbl2) == slowdowns:
                return d2, dbl2, delta
    return d, doublings, None


def slot_schedule(starts, interval, armed=None):
    """setitimer's expiries: the timer expires at t0 + n * interval, and a
    signal still pending at the next expiry is merged with it (a lost
    tick). Each call gets an expiry of its own before it, the latest that
    leaves one for every later call (so assigned from the last call back);
    the phase t0 is then placed so that the earliest call is on time.

    The expiries are counted from the moment the timer was armed, where the
    run recorded it. Without it the count starts from the calls' earliest
    start - k * interval, which goes wrong when a tick is lost early and
    the later calls come sooner after their expiries than the earliest
    ones did (a busy main thread runs the handler sooner than a sleeping
    one wakes): each later call then falls just before the grid's next
    expiry and is counted a whole interval late."""
    if armed is not None:
        t0, passes = armed, 1
    else:
        t0, passes = min(s - k * interval for k, s in enumerate(starts)), 2
    slots = []
    for _ in range(passes):
        slots = [0] * len(starts)
        nxt = None
        for k in range(len(starts) - 1, -1, -1):
            n = int(math.floor((starts[k] - t0) / interval + 1e-6))
            if nxt is not None:
                n = min(n, nxt - 1)
            slots[k] = nxt = n
        t0 = min(s - n * interval for s, n in zip(starts, slots))
    lost = slots[-1] - slots[0] - (len(slots) - 1)
    return [t0 + n * interval for n in slots], lost


def behind_early(starts, interval):
    """True when the run fell behind for good within its first calls: from
    call EARLY_CALLS (or the last one) on, none comes within one interval
    of start + k * interval."""
    t0 = min(s - k * interval for k, s in enumerate(starts))
    late = [s - t0 - k * interval for k, s in enumerate(starts)]
    tail = late[min(EARLY_CALLS, len(late) - 1):]
    return min(tail) >= interval


def summarise(run):
    """One timing run: its lateness against its own schedule and what the
    table shows of it."""
    starts, ends = run['starts'], run['ends']
    interval = run['interval_ms'] / 1000.0
    if run['interval_ms'] == int(run['interval_ms']):
        run['interval_ms'] = int(run['interval_ms'])
    # A busy run begins with a short idle lead-in that fixes the schedule's
    # phase; its figures are those of the calls after it.
    t_from = run.get('busy_from') or 0.0
    first = next((k for k, t in enumerate(starts) if t >= t_from), len(starts))
    rec = {'backend': run['backend'], 'interval_ms': run['interval_ms'],
           'load': run['load'], 'python': run['python'],
           'slowdowns': len(run['slowdowns']), 'lost': 0,
           'expected': int(round(run['seconds'] / interval)),
           'calls': sum(1 for t in starts if t_from <= t < t_from + run['seconds']),
           'lead_in_calls': first, 'loop_rate': run.get('loop_rate'),
           'gil': run.get('gil')}
    if len(starts) - first < 2:
        rec.update(p50=INF, p99=INF, behind_early=True, quantiles=[INF] * len(QUANTILES),
                   cpu_per_tick_us=None)
        return rec
    if run['backend'] == 'tikkel':
        d, doublings, delta = tikkel_rebuild(starts, ends, interval, rec['slowdowns'])
        rec['doublings_rebuilt'] = len(doublings)
        rec['first_doubling'] = doublings[0] if doublings else None
        rec['rebuild_shift_us'] = None if delta is None else delta * 1e6
        # the calls that the doubled intervals left out
        rec['lost'] = int(math.floor((starts[-1] - d[0]) / interval + 1e-6)) + 1 - len(starts)
    elif run['backend'] == 'setitimer':
        d, rec['lost'] = slot_schedule(starts, interval, run.get('armed'))
    else:
        t0 = min(s - k * interval for k, s in enumerate(starts))
        d = [t0 + k * interval for k in range(len(starts))]
    late = [(s - x) * 1e6 for s, x in zip(starts, d)][first:]
    s = sorted(late)
    rec.update(p50=percentile(s, 50), p99=percentile(s, 99), p999=percentile(s, 99.9),
               max=s[-1], quantiles=[percentile(s, p) for p in QUANTILES],
               drift_us_per_call=drift_per_call(late),
               behind_early=behind_early(starts, interval))
    cpu = run['thread_cpu'][first:]
    if run['load'] == 'busy' and run['main_thread_calls']:
        rec['cpu_per_tick_us'] = None      # the busy main thread's own
    elif run['callback_threads'] == 1:
        rec['cpu_per_tick_us'] = 1e6 * (cpu[-1] - cpu[0]) / (len(cpu) - 1)
    else:
        rec['cpu_per_tick_us'] = None
    return rec


def have_cyclictest():
    try:
        subprocess.call(['cyclictest', '--help'], stdout=open(os.devnull, 'w'),
                        stderr=subprocess.STDOUT)
        return True
    except OSError:
        return False


def cyclictest(interval_ms, seconds, python_label):
    """cyclictest's own latency of every cycle (-v), its process's CPU."""
    loops = int(round(seconds * 1000 / interval_ms))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = check_output(['cyclictest', '--laptop', '-v', '-p', '50', '--policy=rr',
                        '-i', str(int(interval_ms * 1000)), '-l', str(loops)],
                       timeout=seconds + 60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    samples = []
    for line in out.splitlines():
        parts = line.replace(':', ' ').split()
        if len(parts) == 3 and all(p.isdigit() for p in parts):
            samples.append(int(parts[2]))
    low = min(samples)
    late = [v - low for v in samples]
    s = sorted(late)
    interval_us = interval_ms * 1000
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {
        'backend': 'cyclictest', 'interval_ms': interval_ms, 'load': 'idle',
        'python': python_label,
        'p50': percentile(s, 50), 'p99': percentile(s, 99),
        'p999': percentile(s, 99.9), 'max': s[-1], 'raw_min': low,
        'quantiles': [percentile(s, p) for p in QUANTILES],
        'calls': len(samples), 'expected': loops,
        'slowdowns': 0, 'lost': sum(1 for v in samples if v >= interval_us),
        # the rule of the other backends: from cycle EARLY_CALLS on (or the
        # last), none within one interval of its deadline
        'behind_early': min(late[min(EARLY_CALLS, len(late) - 1):]) >= interval_us,
        'cpu_per_tick_us': 1e6 * cpu / max(1, len(samples)),
        'drift_us_per_call': 0.0, 'loop_rate': None,
    }
