"""Periodic-callback timing: tikkel beside setitimer, a real-time Python
thread and the kernel's own sleep (cyclictest), in interleaved rounds.

    python bench/run_bench.py [--rounds 5] [--seconds 3] [--seed N] [--quick]
                              [--python 2.7] [--busy-python 3.9,3.12,3.13,3.13t]

Runs under Python 2.7 or 3. Cells: 2 and 10 ms, the main thread idle
(sleeping) and busy (a pure-Python loop that holds the interpreter lock,
after 0.1 s of idle lead-in).
Backends: tikkel, setitimer with a SIGALRM handler, a Python thread at
SCHED_RR 50 on absolute deadlines, and cyclictest --laptop in the idle
cells. --python names the interpreters of every cell (by default 2.7, or
the oldest Python 3 of a build without 2.7), --busy-python those that run
the busy cells as well, each backend under that same interpreter (by
default 3.9, 3.12, 3.13 and 3.13t, those of them whose module the build
made; the others are named and left out). The build's pythons.txt says
where each interpreter is.

Every round runs each backend once in each cell and, under every
interpreter, the short measurements: the main loop with a no-op callback
at 1 ms and without a timer (the noise floor), a busy second thread while
the main thread waits in join(), and the main loop with tikkel at interval
0. The order is shuffled afresh each round (the seed is printed); each run
is a process of its own (bench/timers.py) under the interpreter of its
cell.

Per cell the table gives the median over the rounds of each run's p50 and
p99 lateness, tikkel's slow-downs and the lost ticks of the others in each
run, and the CPU per tick of each backend: the CPU time of the thread that
makes the calls (tikkel's worker, spin included; the Python thread; the
main thread for setitimer, left out when the main thread is busy anyway),
cyclictest's whole process.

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

On a free-threaded interpreter (3.13t) every child records whether its GIL
was still off after `import tikkel` and at its end; a run in which it came
on is flagged.

After the rounds, one measurement each under every interpreter: the CPU of
tikkel's wait at 1 and 10 ms, 300 start/stop cycles at 60 s, on Python 3
the busy cells with a 0.5 ms switch interval, and a callback slower than
its interval. Prints a table, a 'RESULT {json}' line per figure and a check
of the targets; writes results.json, from which bench/chart.py draws the
chart.

    python bench/run_bench.py --soak 600

runs tikkel at 10 ms for that many seconds and compares the first calls'
lateness with the last ones'.
"""
from __future__ import print_function

import glob
import json
import math
import multiprocessing
import optparse
import os
import random
import resource
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get('TIKKEL_BUILD_DIR', os.path.join(ROOT, 'build'))
STANDIN = os.path.join(ROOT, 'tests', 'fixtures', 'numeric_standin')
TIMERS = os.path.join(HERE, 'timers.py')

BACKENDS = ['tikkel', 'setitimer', 'thread-rr']
LABELS = {
    'tikkel': 'tikkel',
    'thread': 'Python thread, deadlines',
    'thread-rr': 'Python thread, SCHED_RR 50',
    'setitimer': 'setitimer + handler',
    'timer-chain': 'threading.Timer chain',
    'cyclictest': 'cyclictest --laptop',
    'tikkel-before': 'tikkel, earlier build',
}
INTERVALS = [2, 10]
LOADS = ['idle', 'busy']
QUANTILES = [0, 10, 25, 50, 75, 90, 95, 99, 99.5, 99.9, 100]
ORDER = BACKENDS + ['tikkel-before', 'cyclictest']
EARLY_CALLS = 100
MAX_INTERVAL_S = 2147483.647
INF = float('inf')

# The interpreters whose busy cells run by default beside those of --python,
# and those of them that the busy targets hold for (3.13t's figures are
# shown beside them, without a target).
BUSY_PYTHONS = ['3.9', '3.12', '3.13', '3.13t']
BUSY_TARGET_PYTHONS = ['2.7', '3.9', '3.12', '3.13']

# The short measurements of every round, per interpreter: (kind, backend).
SHORT = [('lock_cost', 'none'), ('lock_cost', 'tikkel'), ('join_loop', 'tikkel'),
         ('interval_zero', 'tikkel')]


# --- interpreters and child processes --------------------------------------

PROBE = ('import sys, sysconfig; '
         'print("%d.%d" % sys.version_info[:2]); '
         'print(sysconfig.get_config_var("EXT_SUFFIX") or ".so"); '
         'print(bool(sysconfig.get_config_var("Py_GIL_DISABLED")))')


def probe(path):
    """(label, extension suffix, free-threaded) of an interpreter; the label
    is "3.13t" for a free-threaded 3.13."""
    version, suffix, free = check_output([path, '-c', PROBE]).split()
    free = free == 'True'
    return version + ('t' if free else ''), suffix, free


def version_key(label):
    """'2.7' < '3.9' < '3.12' < '3.13' < '3.13t'."""
    free = label.endswith('t')
    return [int(x) for x in label.rstrip('t').split('.')] + [int(free)]


class Python(object):
    """An interpreter that runs timing children, and its module."""

    def __init__(self, wanted):
        self.path = find_interpreter(wanted)
        self.version, suffix, self.free_threaded = probe(self.path)
        self.major = int(self.version.split('.')[0])
        self.suffix = suffix if self.major >= 3 else '.so'
        self.module = self.module_in(BUILD)

    def module_in(self, build):
        return os.path.join(build, 'tikkel' + self.suffix)

    def env(self, build=BUILD):
        env = dict(os.environ)
        paths = [build] + ([STANDIN] if self.major == 2 else [])
        env['PYTHONPATH'] = os.pathsep.join(paths)
        return env


_built = []


def built_pythons():
    """The interpreters the build made modules for, from its pythons.txt
    ("<tag> <interpreter> <include dir>" a line), each under the label its
    own probe gives: {'2.7': path, '3.13t': path, ...}."""
    if not _built:
        found = {}
        try:
            with open(os.path.join(BUILD, 'pythons.txt')) as f:
                paths = [line.split()[1] for line in f
                         if len(line.split()) >= 2 and line.startswith('py')]
        except IOError:
            paths = []
        for path in paths:
            try:
                found.setdefault(probe(path)[0], path)
            except (OSError, RuntimeError, ValueError):
                sys.stderr.write('pythons.txt names %s, which does not run\n' % path)
        _built.append(found)
    return _built[0]


def find_interpreter(wanted):
    if os.sep in wanted:
        return wanted
    if wanted in built_pythons():
        return built_pythons()[wanted]
    try:
        root = check_output(['pyenv', 'root']).strip()
    except (OSError, RuntimeError):
        root = os.path.expanduser('~/.pyenv')
    base, free = wanted.rstrip('t'), wanted.endswith('t')
    pattern = os.path.join(root, 'versions', base + '.*' + ('t' if free else ''), 'bin',
                           'python' + (base + 't' if free else ''))
    found = sorted(glob.glob(pattern))
    if found:
        return found[-1]
    for name in ('python' + wanted, 'python%s' % wanted.split('.')[0]):
        for d in os.environ.get('PATH', '').split(os.pathsep):
            p = os.path.join(d, name)
            if os.access(p, os.X_OK):
                return p
    sys.exit('no interpreter found for Python %s' % wanted)


def check_output(args, env=None, timeout=None):
    """subprocess.check_output with a time limit, for Python 2.7 and 3;
    returns text. A child killed at its time limit raises RuntimeError
    saying so."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    timer, killed = None, []
    if timeout:
        def kill():
            killed.append(True)
            proc.kill()
        timer = threading.Timer(timeout, kill)
        try:
            timer.start()
        except Exception as e:    # no thread to spare: leave no child behind
            proc.kill()
            proc.communicate()
            raise RuntimeError('%s: no thread for its time limit (%s)' % (' '.join(args), e))
    out, err = proc.communicate()
    if timer:
        timer.cancel()
    out, err = out.decode('latin-1'), err.decode('latin-1')
    if proc.returncode != 0:
        raise RuntimeError('%s %s: %s' % (
            ' '.join(args), 'hung: killed after %g s' % timeout if killed
            else 'exited with %s' % proc.returncode, err.strip()[-2000:]))
    return out


def run_child(python, args, timeout=120, build=BUILD):
    out = check_output([python.path, TIMERS] + [str(a) for a in args],
                       env=python.env(build), timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


def gil_came_on(record):
    """True when a free-threaded child's GIL was on after import tikkel or
    at its end."""
    gil = record.get('gil') or {}
    return bool(gil.get('after_import') or gil.get('at_end'))


# --- schedules, lateness, statistics ----------------------------------------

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


def percentile(sorted_values, p):
    if not sorted_values:
        return float('nan')
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


def median(values):
    s = sorted(values)
    if not s:
        return float('nan')
    m = len(s) // 2
    return s[m] if len(s) % 2 else (s[m - 1] + s[m]) / 2.0


def drift_per_call(late):
    """Least-squares slope of lateness against the call's index (us)."""
    n = len(late)
    if n < 2:
        return 0.0
    mx, my = (n - 1) / 2.0, sum(late) / n
    sxy = sum((k - mx) * (y - my) for k, y in enumerate(late))
    sxx = sum((k - mx) ** 2 for k in range(n))
    return sxy / sxx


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


# --- cyclictest --------------------------------------------------------------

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


# --- output ------------------------------------------------------------------

def finite(v):
    """JSON has no infinity: a worst run's figure is written as null."""
    if isinstance(v, float) and (math.isinf(v) or math.isnan(v)):
        return None
    if isinstance(v, list):
        return [finite(x) for x in v]
    if isinstance(v, dict):
        return dict((k, finite(x)) for k, x in v.items())
    return v


def emit(kind, record):
    record = dict(record, kind=kind)
    print('RESULT ' + json.dumps(finite(record), sort_keys=True))
    sys.stdout.flush()
    return record


def fmt(v, form='%.0f'):
    if v is None or v != v:
        return '-'
    if v == INF:
        return 'worst'
    return form % v


def us(v):
    return fmt(v) + ('' if v == INF else ' us')


def spread(values, form='%.1f'):
    """The range of a figure over the rounds."""
    values = [v for v in values if v is not None]
    if not values:
        return '-'
    return '%s to %s' % (form % min(values), form % max(values))


# --- rounds ------------------------------------------------------------------

def cell_key(r):
    return (r['interval_ms'], r['load'], r['python'])


def round_jobs(opts, primary, busy_extra, cyclic):
    """What one round runs: (kind, interpreter, backend, interval, load)."""
    jobs = []
    for py in primary:
        for interval in INTERVALS:
            for load in LOADS:
                for backend in BACKENDS:
                    jobs.append(('timing', py, backend, interval, load))
                if load == 'idle' and cyclic and py is primary[0]:
                    jobs.append(('timing', py, 'cyclictest', interval, load))
    for py in busy_extra:
        for interval in INTERVALS:
            for backend in BACKENDS:
                jobs.append(('timing', py, backend, interval, 'busy'))
    if opts.compare_build:
        for py in primary:
            if os.path.exists(py.module_in(opts.compare_build)):
                for interval in INTERVALS:
                    for load in LOADS:
                        jobs.append(('timing', py, 'tikkel-before', interval, load))
    if not opts.no_extras:
        for py in primary + busy_extra:
            for kind, backend in SHORT:
                jobs.append((kind, py, backend, None, None))
    return jobs


def short_args(kind, backend, quick):
    """The child's arguments for a short measurement: segments of 0.1 s
    for the main loop, 0.25 s for the second thread, 0.06 s at interval 0
    (where the worker spins at real-time priority)."""
    if kind == 'lock_cost':
        return ['--lock-cost', backend, 6 if quick else 16]
    if kind == 'join_loop':
        return ['--join-loop', 3 if quick else 7, 0.25]
    return ['--interval-zero', 4 if quick else 6, 0.06]


def estimate_minutes(opts, jobs, pythons):
    """A rough length of the run: each child's own time and about 0.3 s to
    start it."""
    s = 0.0
    for kind, py, backend, interval, load in jobs:
        if kind == 'timing':
            s += opts.seconds + 0.3 + (0.1 if load == 'busy' else 0)
            continue
        args = short_args(kind, backend, opts.quick)
        if kind == 'lock_cost':
            s += (2 * args[2] - 1) * 0.11 + 0.3
        elif kind == 'join_loop':
            s += (2 * args[1] - 1) * 0.26 + 0.3
        else:
            s += (2 * args[1] - 1) * 0.07 + 0.3
    s *= opts.rounds
    if not opts.no_extras:
        one = 1.0 if opts.quick else 3.0
        for py in pythons:
            s += 2 * (one + 0.5) + 0.5 + one + 0.3             # wait, start/stop, slow callback
            s += 2 * (one + 0.4) if py.major >= 3 else 0      # switch interval
        s += 2 * one                                          # cyclictest beside the wait
    return s / 60.0


def run_rounds(opts, jobs):
    """Every round runs each job once, in an order shuffled afresh from the
    seed. Returns the timing runs and the short measurements."""
    rng = random.Random(opts.seed)
    runs, shorts = [], []
    for rnd in range(opts.rounds):
        order = list(jobs)
        rng.shuffle(order)
        t0 = time.time()
        for kind, py, backend, interval, load in order:
            if kind == 'timing':
                rec = timing_job(opts, py, backend, interval, load)
                rec['round'] = rnd
                runs.append(emit('timing', rec))
            else:
                rec = short_job(opts, py, kind, backend)
                rec['round'] = rnd
                shorts.append(emit('short', rec))
            if gil_came_on(rec):
                sys.stderr.write('GIL came on under Python %s (%s %s): %s\n' % (
                    py.version, kind, backend, rec['gil']))
        sys.stderr.write('round %d of %d: %.0f s\n' % (rnd + 1, opts.rounds, time.time() - t0))
    return runs, shorts


def timing_job(opts, py, backend, interval, load):
    try:
        if backend == 'cyclictest':
            return cyclictest(interval, opts.seconds, py.version)
        if backend == 'tikkel-before':
            rec = summarise(run_child(py, ['tikkel', interval, opts.seconds, load],
                                      timeout=opts.seconds + 60, build=opts.compare_build))
            rec['backend'] = backend
            return rec
        return summarise(run_child(py, [backend, interval, opts.seconds, load],
                                   timeout=opts.seconds + 60))
    except (RuntimeError, ValueError, OSError) as e:
        sys.stderr.write('run failed (%s %s %s ms %s): %s\n' % (
            py.version, backend, interval, load, e))
        return {'backend': backend, 'interval_ms': interval, 'load': load,
                'python': py.version, 'failed': str(e)[-500:],
                'p50': INF, 'p99': INF, 'behind_early': True,
                'slowdowns': 0, 'lost': 0, 'cpu_per_tick_us': None,
                'quantiles': [INF] * len(QUANTILES)}


def short_job(opts, py, kind, backend):
    """One short measurement: each segment with the timer against the mean
    of those without on either side (the median of those ratios)."""
    rec = {'measure': kind, 'backend': backend, 'python': py.version}
    try:
        r = run_child(py, short_args(kind, backend, opts.quick), timeout=120)
    except (RuntimeError, ValueError, OSError) as e:
        sys.stderr.write('[%s] %s (%s) failed: %s\n' % (py.version, kind, backend, e))
        rec['failed'] = str(e)[-500:]
        return rec
    rec.update(rates=r['rates'], gil=r.get('gil'))
    if kind == 'interval_zero':
        rec.update(kept=around(r['rates']), slowdown_lines=r['lines'])
    else:
        rec['slowdown_percent'] = 100.0 * (1 - around(r['rates']))
    if kind == 'join_loop':
        rec['interval_ms'] = r['interval_ms']
    return rec


def cells_of(runs):
    """Per cell and backend: medians over the rounds, a worst run counting
    as infinitely late."""
    groups = {}
    for r in runs:
        groups.setdefault(cell_key(r) + (r['backend'],), []).append(r)
    cells = []
    for key in sorted(groups, key=lambda k: (version_key(k[2]), k[1] != 'idle', k[0],
                                             ORDER.index(k[3]))):
        rs = sorted(groups[key], key=lambda r: r['round'])
        worst = [r['behind_early'] or 'failed' in r for r in rs]
        p50 = [INF if w else r['p50'] for r, w in zip(rs, worst)]
        p99 = [INF if w else r['p99'] for r, w in zip(rs, worst)]
        cpu = [r['cpu_per_tick_us'] for r in rs if r.get('cpu_per_tick_us') is not None]
        quantiles = [median([INF if w else r['quantiles'][i] for r, w in zip(rs, worst)])
                     for i in range(len(QUANTILES))]
        loop = [r['loop_rate'] for r in rs if r.get('loop_rate')]
        cells.append({
            'interval_ms': key[0], 'load': key[1], 'python': key[2], 'backend': key[3],
            'rounds': len(rs), 'p50': median(p50), 'p99': median(p99),
            'p50_rounds': p50, 'p99_rounds': p99, 'worst_runs': sum(worst),
            'failed_runs': sum(1 for r in rs if 'failed' in r),
            'gil_on_runs': sum(1 for r in rs if gil_came_on(r)),
            'gil_recorded': sum(1 for r in rs if r.get('gil')),
            'slowdowns': [r.get('slowdowns', 0) for r in rs],
            'lost': [r.get('lost', 0) for r in rs],
            'calls': [r.get('calls') for r in rs], 'expected': rs[0].get('expected'),
            'cpu_per_tick_us': median(cpu) if cpu else None,
            'loop_rate': median(loop) if loop else None,
            'quantiles': quantiles})
    return cells


def short_figures(shorts):
    """Per interpreter and measurement: the median over the rounds, with
    each round's figure."""
    groups = {}
    for r in shorts:
        groups.setdefault((r['python'], r['measure'], r['backend']), []).append(r)
    out = []
    for key in sorted(groups, key=lambda k: (version_key(k[0]), k[1], k[2] != 'none')):
        python, measure, backend = key
        rs = sorted(groups[key], key=lambda r: r['round'])
        field = 'kept' if measure == 'interval_zero' else 'slowdown_percent'
        values = [r[field] for r in rs if field in r]
        rec = {'python': python, 'rounds': len(rs),
               'failed_runs': sum(1 for r in rs if 'failed' in r),
               'gil_on_runs': sum(1 for r in rs if gil_came_on(r)),
               'gil_recorded': sum(1 for r in rs if r.get('gil')),
               field: median(values) if values else None, 'per_round': values}
        if measure == 'lock_cost':
            rec['backend'] = backend
        if measure == 'join_loop':
            rec['interval_ms'] = next((r['interval_ms'] for r in rs if 'interval_ms' in r), 10)
        out.append(emit(measure, rec))
    return out


def reference(cells, cell, stat):
    """The figure a tikkel cell is held against: in an idle cell its p50
    against cyclictest's (the best other where there is none) and its p99
    against the best other; in a busy cell both against setitimer's under
    the same interpreter. Returns (cell, value), or (None, None)."""
    others = [c for c in cells if c['backend'] not in ('tikkel', 'tikkel-before')
              and c['interval_ms'] == cell['interval_ms'] and c['load'] == cell['load']
              and (c['python'] == cell['python'] or c['backend'] == 'cyclictest')]
    if cell['load'] == 'busy':
        others = [c for c in others if c['backend'] == 'setitimer']
    elif stat == 'p50':
        others = [c for c in others if c['backend'] == 'cyclictest'] or others
    if not others:
        return None, None
    b = min(others, key=lambda c: c[stat])
    return b, b[stat]


def ratio(a, b):
    if a is None or b is None or b == 0 or a == INF:
        return INF
    if b == INF:
        return 0.0
    return a / b


def cell_table(cells):
    head = '%-28s %5s %5s %4s %7s %7s %15s %6s %-13s %-13s %9s' % (
        'backend', 'py', 'ms', 'main', 'p50 us', 'p99 us', 'p99 range', 'worst',
        'slow-downs', 'lost ticks', 'cpu/tick')
    lines = [head, '-' * len(head)]
    last = None
    for c in cells:
        key = (c['python'], c['load'], c['interval_ms'])
        if last is not None and key != last:
            lines.append('')
        last = key
        finite_p99 = [v for v in c['p99_rounds'] if v != INF]
        rng = '%s-%s' % (fmt(min(finite_p99)), fmt(max(finite_p99))) if finite_p99 else '-'
        lines.append('%-28s %5s %5s %4s %7s %7s %15s %6s %-13s %-13s %9s' % (
            LABELS[c['backend']], c['python'], c['interval_ms'], c['load'],
            fmt(c['p50']), fmt(c['p99']), rng, '%d/%d' % (c['worst_runs'], c['rounds']),
            ','.join(str(v) for v in c['slowdowns']) if c['backend'].startswith('tikkel') else '-',
            ','.join(str(v) for v in c['lost']) if not c['backend'].startswith('thread') else '-',
            fmt(c['cpu_per_tick_us'], '%.1f us')))
        if c['backend'] == 'tikkel':
            for stat in ('p50', 'p99'):
                b, v = reference(cells, c, stat)
                if b:
                    lines[-1] += '  %s %.2fx %s' % (stat, ratio(c[stat], v), b['backend'])
        if c.get('failed_runs'):
            lines[-1] += '  (%d failed)' % c['failed_runs']
        if c.get('gil_on_runs'):
            lines[-1] += '  GIL ON in %d runs' % c['gil_on_runs']
    return '\n'.join(lines)


# --- the short measurements --------------------------------------------------

def around(rates):
    """Each 'on' segment against the mean of the 'off' segments on either
    side of it, so that a slow drift of the machine's speed cancels: the
    median ratio."""
    off, on = rates['off'], rates['on']
    return median([on[i] / ((off[i] + off[i + 1]) / 2.0) for i in range(len(on))])


def extras(opts, py, cyclic):
    """The measurements made once, after the rounds."""
    out = []
    for step in (wait_cpus, start_stop, switch_interval, slow_callback):
        try:
            out.extend(step(opts.quick, py, cyclic))
        except (RuntimeError, ValueError, KeyError, OSError) as e:
            sys.stderr.write('[%s] %s failed: %s\n' % (py.version, step.__name__, e))
    return out


def with_gil(rec, r):
    """A one-off's record with its child's GIL states, where it has them."""
    if r.get('gil') is not None:
        rec['gil'] = r['gil']
    return rec


def wait_cpus(q, py, cyclic):
    out = []
    for interval in (1, 10):
        r = run_child(py, ['--wait-cpu', interval, 1 if q else 3])
        rec = dict(r, python=py.version)
        if cyclic:
            c = cyclictest(interval, 1 if q else 3, py.version)
            rec['cyclictest_cpu_per_tick_us'] = c['cpu_per_tick_us']
            rec['cyclictest_cpu_percent'] = c['cpu_per_tick_us'] / (10.0 * interval)
        out.append(emit('wait_cpu', rec))
    return out


def start_stop(q, py, cyclic):
    r = run_child(py, ['--start-stop', 300, 60000])
    return [emit('start_stop', dict(r, python=py.version))]


def switch_interval(q, py, cyclic):
    """Python 3: the busy cells again with the switch interval at 0.5 ms,
    the setting a program can make itself."""
    if py.major < 3:
        return []
    out = []
    for interval in INTERVALS:
        run = run_child(py, ['--switch-interval', 0.0005, 'tikkel', interval,
                             1 if q else 3, 'busy'])
        r = summarise(run)
        out.append(emit('switch_interval', with_gil({
            'python': py.version, 'interval_ms': interval, 'switch_interval_ms': 0.5,
            'p50': r['p50'], 'p99': r['p99'], 'slowdowns': r['slowdowns'],
            'behind_early': r['behind_early'], 'cpu_per_tick_us': r['cpu_per_tick_us']}, run)))
    return out


def slow_callback(q, py, cyclic):
    # A callback of 15 ms at 10 ms: two doublings (10 to 20 to 40), then
    # calls every 40 ms; lateness after settling.
    run = run_child(py, ['tikkel', 10, 1.5 if q else 3, 'idle', 15])
    interval = 0.010
    d, doublings, _ = tikkel_rebuild(run['starts'], run['ends'], interval,
                                     len(run['slowdowns']))
    late = sorted((s - x) * 1e6 for s, x in zip(run['starts'][3:], d[3:]))
    return [emit('slow_callback', with_gil({
        'python': py.version, 'interval_ms': 10, 'work_ms': 15,
        'doublings_rebuilt': len(doublings), 'lines': run['slowdowns'],
        'settled_period_ms': 1000 * (run['starts'][-1] - run['starts'][-2]),
        'settled_p99': percentile(late, 99)}, run))]


def over_rounds(e, form='%.2f', scale=1.0):
    """' (rounds a to b)' for a figure taken in every round."""
    values = e.get('per_round')
    if not values or len(values) < 2:
        return ''
    return ' (%d rounds: %s)' % (len(values), spread([scale * v for v in values], form))


def extras_text(extra):
    lines = []
    for e in extra:
        k, py = e['kind'], e['python']
        if k == 'lock_cost':
            if e['slowdown_percent'] is None:
                continue
            lines.append('[%s] main loop with a no-op callback at 1 ms, %s: %.2f %% slower%s' % (
                py, 'tikkel' if e['backend'] == 'tikkel' else 'no timer (noise floor)',
                e['slowdown_percent'], over_rounds(e)))
        elif k == 'wait_cpu':
            lines.append('[%s] tikkel wait at %g ms: %.2f %% of a core, %.1f us per tick '
                         '(%d ticks, %d slow-downs)%s' % (
                             py, e['interval_ms'], e['cpu_percent'], e['cpu_per_tick_us'],
                             e['ticks'], e['slowdowns'],
                             '; cyclictest %.2f %%, %.1f us per cycle' % (
                                 e['cyclictest_cpu_percent'], e['cyclictest_cpu_per_tick_us'])
                             if 'cyclictest_cpu_percent' in e else ''))
        elif k == 'interval_zero':
            if e['kept'] is None:
                continue
            lines.append('[%s] interval 0: main loop keeps %.1f %% of its speed%s' % (
                py, 100 * e['kept'], over_rounds(e, '%.1f %%', 100.0)))
        elif k == 'join_loop':
            if e['slowdown_percent'] is None:
                continue
            lines.append('[%s] busy second thread, main in join(), tikkel at %d ms: '
                         '%.2f %% slower%s' % (py, e['interval_ms'], e['slowdown_percent'],
                                               over_rounds(e)))
        elif k == 'start_stop':
            back = e['back_after_s']
            lines.append('[%s] %d start/stop cycles at %d s: threads %d before, %d right '
                         'after the last stop, %s' % (
                             py, e['cycles'], e['interval_ms'] // 1000, e['before'],
                             e['after_last_stop'],
                             'back after %.2f ms' % (1e3 * back) if back is not None
                             else 'still %d after %.0f s' % (e['at_end'], e['waited_s'])))
        elif k == 'switch_interval':
            lines.append('[%s] busy main, tikkel at %d ms, sys.setswitchinterval(0.0005): '
                         'p50 %s, p99 %s, %d slow-downs%s' % (
                             py, e['interval_ms'], us(e['p50']), us(e['p99']), e['slowdowns'],
                             ' (fell behind early)' if e['behind_early'] else ''))
        elif k == 'slow_callback':
            lines.append('[%s] callback of 15 ms at 10 ms: %d doublings (%d lines), '
                         'settled period %.0f ms, p99 after settling %.0f us' % (
                             py, e['doublings_rebuilt'], len(e['lines']),
                             e['settled_period_ms'], e['settled_p99']))
        if e.get('failed_runs'):
            lines[-1] += ' [%d of %d runs failed]' % (e['failed_runs'], e['rounds'])
        if e.get('gil_on_runs') or gil_came_on(e):
            lines[-1] += ' [GIL ON in %s]' % (
                '%d runs' % e['gil_on_runs'] if e.get('gil_on_runs') else 'this run')
    return '\n'.join(lines)


# --- targets -----------------------------------------------------------------

def targets(cells, extra, pythons):
    """Each target with the figure of this run: 'met' True or False, or None
    for a rule or a figure shown without a target ('level' says which:
    target, goal, info, rule)."""
    checks = []

    def check(what, measured, met, kind='target'):
        checks.append({'target': what, 'measured': measured, 'level': kind,
                       'met': None if met is None else bool(met)})

    def against(c, stat, factor, kind, whose):
        b, v = reference(cells, c, stat)
        cell = '%s %s main, %d ms' % (c['python'], c['load'], c['interval_ms'])
        if b is None:
            check('%s: tikkel %s' % (cell, stat), 'no figure to compare with', None, 'info')
            return
        name = b['backend']
        limit = ('<= half %s' if factor < 1 else '<= %s') % (whose or name + "'s")
        if kind == 'info':
            limit = 'beside %s (no target)' % (whose or name + "'s")
        check('%s: tikkel %s %s%s' % (cell, stat, limit, ' (goal)' if kind == 'goal' else ''),
              '%s %s vs %s %s (%.2fx)' % (stat, us(c[stat]), name, us(v), ratio(c[stat], v)),
              c[stat] < INF and c[stat] <= factor * v, kind)

    for c in cells:
        if c['backend'] != 'tikkel':
            continue
        if c['load'] == 'idle':
            against(c, 'p50', 0.5, 'target', None)
            against(c, 'p99', 1.0, 'target', 'the best other')
        elif c['python'] in BUSY_TARGET_PYTHONS:
            against(c, 'p50', 1.0, 'target', None)
            against(c, 'p99', 1.0, 'target', None)
            against(c, 'p50', 0.5, 'goal', None)
        else:
            against(c, 'p50', 1.0, 'info', None)
            against(c, 'p99', 1.0, 'info', None)
    by = {}
    for c in cells:
        by.setdefault(c['backend'], [0, 0])
        by[c['backend']][0] += c['worst_runs']
        by[c['backend']][1] += c['rounds']
    check('every run: behind for good within %d calls counts as worst' % EARLY_CALLS,
          'applied; worst runs: ' + ', '.join('%s %d/%d' % (b, v[0], v[1])
                                              for b, v in sorted(by.items())),
          None, 'rule')
    for py in pythons:
        if not py.endswith('t'):
            continue
        mine = [c for c in cells if c['python'] == py]
        mine_extra = [e for e in extra if e['python'] == py]
        runs = (sum(c.get('gil_recorded', 0) for c in mine)
                + sum(e.get('gil_recorded', 1 if e.get('gil') else 0) for e in mine_extra))
        on = (sum(c['gil_on_runs'] for c in mine)
              + sum(e.get('gil_on_runs', 1 if gil_came_on(e) else 0) for e in mine_extra))
        check('%s: the GIL stays off in every child, import tikkel included' % py,
              'on in %d of the %d runs that recorded it' % (on, runs), runs and on == 0)
    by_kind = {}
    for e in extra:
        by_kind.setdefault((e['python'], e['kind'], e.get('backend')), []).append(e)

    def first(py, kind, backend=None):
        es = by_kind.get((py, kind, backend)) or [None]
        return es[0]

    for py in pythons:
        lock, floor = first(py, 'lock_cost', 'tikkel'), first(py, 'lock_cost', 'none')
        if lock is not None:
            v = lock['slowdown_percent']
            check('%s main loop, no-op callback at 1 ms: slowed <= 1 %%' % py,
                  'not measured' if v is None else '%.2f %%%s; no timer %s' % (
                      v, over_rounds(lock),
                      '-' if floor is None or floor['slowdown_percent'] is None
                      else '%.2f %%' % floor['slowdown_percent']),
                  v is not None and v <= 1.0)
        join = first(py, 'join_loop')
        if join is not None:
            v = join['slowdown_percent']
            check('%s busy second thread, main in join(): slowed <= 5 %%' % py,
                  'not measured' if v is None else '%.2f %%%s' % (v, over_rounds(join)),
                  v is not None and v <= 5.0)
        zero = first(py, 'interval_zero')
        if zero is not None:
            v = zero['kept']
            check('%s interval 0: main loop keeps >= half its speed' % py,
                  'not measured' if v is None else '%.1f %%%s' % (
                      100 * v, over_rounds(zero, '%.1f %%', 100.0)),
                  v is not None and v >= 0.5)
        for e in by_kind.get((py, 'wait_cpu', None), []):
            limit = 5.0 if e['interval_ms'] == 1 else 1.0
            check('%s CPU of the wait at %g ms <= %g %% of a core' % (
                py, e['interval_ms'], limit),
                  '%.2f %%' % e['cpu_percent'], e['cpu_percent'] <= limit)
        e = first(py, 'start_stop')
        if e is not None:
            back = e['back_after_s']
            check('%s 300 start/stop cycles at 60 s: threads back in 10 ms' % py,
                  'back after %.2f ms' % (1e3 * back) if back is not None
                  else 'not back after %.0f s (%d threads, %d before)' % (
                      e['waited_s'], e['at_end'], e['before']),
                  back is not None and back <= 0.010)
    return checks


STATE = {('target', True): 'met', ('target', False): 'MISSED',
         ('goal', True): 'met', ('goal', False): 'missed',
         ('info', True): 'info', ('info', False): 'info', ('info', None): 'info',
         ('rule', None): 'rule'}


def state_of(c, markdown=False):
    # results.json of earlier runs has no 'level': a None there is the rule
    kind = c.get('level') or ('rule' if c['met'] is None else 'target')
    s = STATE[(kind, c['met'])]
    if markdown:
        s = {'MISSED': '**missed**', 'missed': 'missed (goal)', 'info': '-'}.get(s, s)
    return s


def targets_text(checks):
    return '\n'.join('%-7s %-66s %s' % (state_of(c), c['target'], c['measured'])
                     for c in checks)


def fill(cells, extra):
    """A results.json read back: its nulls (a worst median) as infinity."""
    nan = lambda v: INF if v is None else v    # noqa: E731
    for c in cells:
        for k in ('p50', 'p99'):
            c[k] = nan(c[k])
            c[k + '_rounds'] = [nan(v) for v in c[k + '_rounds']]
    for e in extra:
        for k in ('p50', 'p99'):
            if k in e:
                e[k] = nan(e[k])


def pair(c):
    """'p50 / p99' of a cell for the README's tables."""
    if c is None:
        return '-'
    if c['p50'] == INF:
        text = 'falls behind'
        if c['worst_runs'] < c['rounds']:
            text += ' (%d of %d runs)' % (c['worst_runs'], c['rounds'])
    else:
        text = '%s / %s' % (fmt(c['p50']), fmt(c['p99']))
    if c['backend'] == 'tikkel':
        text = '**%s**' % text
    if c.get('gil_on_runs'):
        text += ' (GIL on in %d runs)' % c['gil_on_runs']
    return text


def readme_tables(data):
    """The README's tables: the idle cells, the busy cells of each
    interpreter, and the short figures of each interpreter."""
    cells, extra, out = data['cells'], data['extra'], []

    def find(backend, load, interval, python=None):
        for c in cells:
            if (c['backend'] == backend and c['load'] == load and c['interval_ms'] == interval
                    and (python is None or c['python'] == python)):
                return c
        return None
    idle = sorted(set(c['python'] for c in cells if c['load'] == 'idle'
                      and c['backend'] != 'cyclictest'), key=version_key)
    busy = sorted(set(c['python'] for c in cells if c['load'] == 'busy'), key=version_key)
    names = {'tikkel': '**tikkel**', 'tikkel-before': 'tikkel, earlier build',
             'setitimer': 'setitimer + SIGALRM handler',
             'thread-rr': 'Python thread at SCHED_RR 50, absolute deadlines',
             'cyclictest': 'cyclictest --laptop (the kernel\'s own sleep)'}
    order = ['tikkel', 'tikkel-before', 'setitimer', 'thread-rr']
    out.append('| idle main, p50 / p99, us | 2 ms | 10 ms |')
    out.append('|---|---|---|')
    for python in idle:
        for backend in order:
            if backend == 'cyclictest':
                continue
            row = [find(backend, 'idle', i, python) for i in INTERVALS]
            if any(row):
                out.append('| %s, Python %s | %s |' % (names[backend], python,
                                                       ' | '.join(pair(c) for c in row)))
    row = [find('cyclictest', 'idle', i) for i in INTERVALS]
    if any(row):
        out.append('| %s | %s |' % (names['cyclictest'], ' | '.join(pair(c) for c in row)))
    out.append('')
    out.append('| busy main, p50 / p99, us | 2 ms | 10 ms |')
    out.append('|---|---|---|')
    for python in busy:
        for backend in order:
            row = [find(backend, 'busy', i, python) for i in INTERVALS]
            if any(row):
                out.append('| %s, Python %s | %s |' % (
                    names[backend].split(',')[0] if backend == 'thread-rr' else names[backend],
                    python, ' | '.join(pair(c) for c in row)))
    pythons = sorted(set(e['python'] for e in extra
                         if e['kind'] in ('lock_cost', 'join_loop', 'interval_zero')),
                     key=version_key)
    if not pythons:
        return '\n'.join(out)
    out.append('')

    def short(python, kind, backend=None):
        for e in extra:
            if e['python'] == python and e['kind'] == kind and e.get('backend') == backend:
                return e
        return None
    out.append('| Python | main loop, no-op callback at 1 ms (noise floor) '
               '| busy thread beside join() | interval 0: main loop keeps |')
    out.append('|---|---|---|---|')
    for python in pythons:
        lock, floor = short(python, 'lock_cost', 'tikkel'), short(python, 'lock_cost', 'none')
        join, zero = short(python, 'join_loop'), short(python, 'interval_zero')
        pc = lambda e, k: '-' if e is None or e.get(k) is None else '%+.1f %%' % e[k]  # noqa: E731
        out.append('| %s | %s slower (%s) | %s slower | %s |' % (
            python, pc(lock, 'slowdown_percent'), pc(floor, 'slowdown_percent'),
            pc(join, 'slowdown_percent'),
            '-' if zero is None or zero.get('kept') is None else '%.0f %%' % (100 * zero['kept'])))
    return '\n'.join(out)


def markdown(data):
    """The tables of a results.json: the README's, then docs/timing.md's."""
    cells, out = data['cells'], []
    fill(cells, data['extra'])
    out.append('README (How well it keeps time):')
    out.append('')
    out.append(readme_tables(data))
    out.append('')
    out.append('docs/timing.md (The last run):')
    out.append('')
    out.append('| Python | main | ms | backend | p50 us | p99 us | p99 over the rounds '
               '| worst runs | slow-downs / lost ticks per run | CPU per tick |')
    out.append('|---|---|---|---|---|---|---|---|---|---|')
    for c in cells:
        fin = [v for v in c['p99_rounds'] if v != INF]
        name = LABELS[c['backend']]
        if c['backend'] == 'tikkel':
            name = '**tikkel**'
        if c['backend'].startswith('tikkel'):
            per_run = '%s / %s' % (','.join(map(str, c['slowdowns'])),
                                   ','.join(map(str, c['lost'])))
        elif c['backend'].startswith('thread'):
            per_run = '-'
        else:
            per_run = '- / %s' % ','.join(map(str, c['lost']))
        worst = '%d/%d' % (c['worst_runs'], c['rounds'])
        if c.get('failed_runs'):
            worst += ' (%d failed)' % c['failed_runs']
        if c.get('gil_on_runs'):
            worst += ', GIL on in %d' % c['gil_on_runs']
        out.append('| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |' % (
            c['python'] if c['backend'] != 'cyclictest' else '-', c['load'],
            c['interval_ms'], name, fmt(c['p50']), fmt(c['p99']),
            '%s-%s' % (fmt(min(fin)), fmt(max(fin))) if fin else '-',
            worst, per_run, fmt(c['cpu_per_tick_us'], '%.1f us')))
    out.append('')
    out.append('| target | measured | |')
    out.append('|---|---|---|')
    for t in data['targets']:
        out.append('| %s | %s | %s |' % (t['target'], t['measured'].replace('|', '/'),
                                         state_of(t, markdown=True)))
    out.append('')
    out.append(extras_text(data['extra']).replace('\n', '\n- ').join(['- ', '']))
    return '\n'.join(out)


# --- main --------------------------------------------------------------------

def machine():
    model = ''
    for line in open('/proc/cpuinfo'):
        if line.startswith('model name'):
            model = line.split(':', 1)[1].strip()
            break
    return '%s, %d cores, %s' % (model, multiprocessing.cpu_count(), os.uname()[2])


def load_average():
    return open('/proc/loadavg').read().split()[0]


def busy_pythons(opts, primary):
    """The interpreters of the busy cells beside those of every cell: the
    ones named, or by default those of BUSY_PYTHONS whose module the build
    made (the others are named and left out)."""
    have = [p.version for p in primary]
    chosen, skipped = [], []
    if opts.busy_python is None:
        built = built_pythons()
        for v in BUSY_PYTHONS:
            if v in have:
                continue
            if v not in built:
                skipped.append('%s (no interpreter for it in %s)' % (
                    v, os.path.join(BUILD, 'pythons.txt')))
                continue
            py = Python(v)
            if not os.path.exists(py.module):
                skipped.append('%s (no %s)' % (v, py.module))
                continue
            chosen.append(py)
        if skipped:
            sys.stderr.write('busy cells left out for Python %s: the build made no module '
                             'for them (configure with -DPYTHON3="<interpreters>" to add '
                             'them)\n' % '; '.join(skipped))
    else:
        for s in opts.busy_python.split(','):
            if s:
                py = Python(s)
                if not os.path.exists(py.module):
                    sys.exit('no module for Python %s at %s' % (py.version, py.module))
                if py.version not in have + [p.version for p in chosen]:
                    chosen.append(py)
    return chosen, [s.split(' ')[0] for s in skipped]


def main():
    parser = optparse.OptionParser(usage=__doc__.split('\n\n')[1])
    parser.add_option('--rounds', type=int, default=5)
    parser.add_option('--seconds', type=float, default=3.0, help='per run')
    parser.add_option('--seed', type=int, default=None)
    parser.add_option('--python', default=None,
                      help='interpreters of every cell, comma-separated (version or path; '
                           'default 2.7, or the oldest Python 3 of a build without 2.7)')
    parser.add_option('--busy-python', default=None,
                      help='interpreters of the busy cells as well (default: %s, those '
                           'the build has modules for; "" for none)' % ', '.join(BUSY_PYTHONS))
    parser.add_option('--quick', action='store_true',
                      help='a smoke run: 1 round of 1 s runs, shorter short measurements')
    parser.add_option('--no-extras', action='store_true',
                      help='the timing cells only, without the short measurements')
    parser.add_option('--compare-build', metavar='DIR',
                      help='an earlier build directory: its module for the interpreters of '
                           'every cell runs there as "tikkel, earlier build", beside and not '
                           'among the others')
    parser.add_option('--out', default=os.path.join(HERE, 'results'))
    parser.add_option('--soak', type=float, default=0)
    parser.add_option('--markdown', metavar='RESULTS_JSON',
                      help='print the tables of a finished run in Markdown')
    opts, _ = parser.parse_args()
    if opts.markdown:
        with open(opts.markdown) as f:
            print(markdown(json.load(f)))
        return
    if opts.quick:
        opts.rounds, opts.seconds = 1, 1.0
    if opts.seed is None:
        opts.seed = random.SystemRandom().randrange(1 << 30)
    if opts.python is None:
        built = sorted(built_pythons(), key=version_key)
        opts.python = '2.7' if '2.7' in built or not built else built[0]
    primary = [Python(s) for s in opts.python.split(',') if s]
    for py in primary:
        if not os.path.exists(py.module):
            sys.exit('no module for Python %s at %s: build first '
                     '(cmake -S . -B build && cmake --build build)' % (py.version, py.module))
    if opts.soak:
        return soak(primary[0], opts.soak)
    busy_extra, busy_skipped = busy_pythons(opts, primary)
    cyclic = have_cyclictest()
    if not cyclic:
        sys.stderr.write('cyclictest not found (apt-get install rt-tests): '
                         'the kernel\'s own sleep is left out\n')
    pythons = primary + busy_extra
    jobs = round_jobs(opts, primary, busy_extra, cyclic)
    config = {'seed': opts.seed, 'rounds': opts.rounds, 'seconds': opts.seconds,
              'python': [p.version for p in primary],
              'busy_python': [p.version for p in busy_extra],
              'busy_python_left_out': busy_skipped,
              'interpreters': dict((p.version, p.path) for p in pythons),
              'intervals_ms': INTERVALS, 'backends': BACKENDS + (['cyclictest'] if cyclic else []),
              'jobs_per_round': len(jobs),
              'build': BUILD, 'compare_build': opts.compare_build,
              'load_before': load_average(), 'quick': bool(opts.quick),
              'started': time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}
    print('seed %d; %d rounds of %g s runs; Python %s, busy cells also %s%s; '
          '%d runs a round, about %.0f minutes; load %s' % (
              opts.seed, opts.rounds, opts.seconds, ','.join(config['python']),
              ','.join(config['busy_python']) or '-',
              ' (left out: %s)' % ','.join(busy_skipped) if busy_skipped else '',
              len(jobs), estimate_minutes(opts, jobs, pythons), config['load_before']))
    sys.stdout.flush()
    t_start = time.time()
    runs, shorts = run_rounds(opts, jobs)
    cells = [emit('cell', c) for c in cells_of(runs)]
    extra = short_figures(shorts)
    if not opts.no_extras:
        for py in pythons:
            extra.extend(extras(opts, py, cyclic and py is primary[0]))
    checks = [emit('target', c) for c in targets(cells, extra, [p.version for p in pythons])]
    config['load_after'] = load_average()
    config['minutes'] = (time.time() - t_start) / 60.0
    print('')
    print('Medians over %d rounds (seed %d); p99 range over the rounds; worst: runs that fell '
          'behind for good within %d calls; slow-downs and lost ticks per run; CPU per tick '
          'of the calling thread; tikkel against cyclictest (idle p50), the best other (idle '
          'p99) or setitimer (busy).' % (opts.rounds, opts.seed, EARLY_CALLS))
    print(cell_table(cells))
    failed = (sum(1 for r in runs if 'failed' in r) + sum(1 for r in shorts if 'failed' in r))
    if failed:
        print('\n%d of %d runs failed (each counts as worst; their errors are on stderr)' % (
            failed, len(runs) + len(shorts)))
    print('')
    print(extras_text(extra))
    print('')
    print('Targets:')
    print(targets_text(checks))
    if not os.path.isdir(opts.out):
        os.makedirs(opts.out)
    path = os.path.join(opts.out, 'results.json')
    with open(path, 'w') as f:
        json.dump(finite({'config': config, 'cells': cells, 'runs': runs, 'shorts': shorts,
                          'extra': extra, 'targets': checks, 'machine': machine()}),
                  f, indent=1, sort_keys=True)
    print('\n%.1f minutes, load %s before and %s after; wrote %s' % (
        config['minutes'], config['load_before'], config['load_after'], path))


def soak(py, seconds):
    run = run_child(py, ['tikkel', 10, seconds, 'idle'], timeout=seconds + 60)
    interval = 0.010
    d, doublings, _ = tikkel_rebuild(run['starts'], run['ends'], interval,
                                     len(run['slowdowns']))
    late = [(s - x) * 1e6 for s, x in zip(run['starts'], d)]
    n = min(1000, len(late) // 4)
    first, last = sorted(late[:n]), sorted(late[-n:])
    expected = int(round(seconds / interval))
    in_window = sum(1 for t in run['starts'] if t < seconds)
    emit('soak', {'python': py.version, 'seconds': seconds, 'calls': in_window,
                  'expected': expected, 'doublings': len(doublings),
                  'first_p99': percentile(first, 99), 'last_p99': percentile(last, 99),
                  'first_max': first[-1], 'last_max': last[-1],
                  'drift_us_per_call': drift_per_call(late)})


if __name__ == '__main__':
    main()
