"""Periodic-callback timing: tikkel beside setitimer, a real-time Python
thread and the kernel's own sleep (cyclictest), in interleaved rounds.

    python bench/run_bench.py [--rounds 5] [--seconds 3] [--seed N]
                              [--python 2.7] [--busy-python 3.12] [--quick]

Runs under Python 2.7 or 3. Cells: 2 and 10 ms, the main thread idle
(sleeping) and busy (a pure-Python loop that holds the interpreter lock,
after 0.1 s of idle lead-in).
Backends: tikkel, setitimer with a SIGALRM handler, a Python thread at
SCHED_RR 50 on absolute deadlines, and cyclictest --laptop in the idle
cells. Every round runs each backend once in each cell, in an order
shuffled afresh each round (the seed is printed); each run is a process of
its own (bench/timers.py) under the interpreter of its cell. --python
names the interpreters of every cell (by default 2.7, or the oldest
Python 3 of a build without 2.7; the build's pythons.txt says where each
is), --busy-python those that run the busy cells as well (by default 3.12,
when its module is in the build directory).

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
Python 3's switch interval, say) is lateness, not phase. A run that falls behind for
good within its first 100 calls (from then on no call within one interval
of start + k * interval: a slow-down, a lost tick, a thread that never
catches up) counts as the worst of its cell in that round, whatever the
backend.

After the rounds, one short measurement each: the main loop's slowdown
with a no-op callback at 1 ms, the CPU of tikkel's wait at 1 and 10 ms, the
main loop at interval 0, a busy second thread while the main thread waits
in join(), 300 start/stop cycles at 60 s, and a callback slower than its
interval. Prints a table, a 'RESULT {json}' line per figure and a check of
the targets; writes results.json, from which bench/chart.py draws the chart.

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


# --- interpreters and child processes --------------------------------------

class Python(object):
    """An interpreter that runs timing children, and its module."""

    def __init__(self, wanted):
        self.path = find_interpreter(wanted)
        out = check_output([self.path, '-c',
                            'import sys, sysconfig; '
                            'print("%d.%d" % sys.version_info[:2]); '
                            'print(sysconfig.get_config_var("EXT_SUFFIX") or ".so")'])
        self.version, suffix = out.split()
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


def built_pythons():
    """The interpreters the build made modules for, from its pythons.txt
    ("<tag> <interpreter> <include dir>" a line): {'2.7': path, ...}."""
    found = {}
    try:
        with open(os.path.join(BUILD, 'pythons.txt')) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].startswith('py'):
                    digits = parts[0][2:]
                    found['%s.%s' % (digits[0], digits[1:])] = parts[1]
    except IOError:
        pass
    return found


def find_interpreter(wanted):
    if os.sep in wanted:
        return wanted
    if wanted in built_pythons():
        return built_pythons()[wanted]
    try:
        root = check_output(['pyenv', 'root']).strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.path.expanduser('~/.pyenv')
    found = sorted(glob.glob(os.path.join(root, 'versions', wanted + '.*', 'bin', 'python')))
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
    returns text."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    timer = None
    if timeout:
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
    out, err = proc.communicate()
    if timer:
        timer.cancel()
    out, err = out.decode('latin-1'), err.decode('latin-1')
    if proc.returncode != 0:
        raise RuntimeError('%s exited with %s: %s' % (
            ' '.join(args), proc.returncode, err.strip()[-2000:]))
    return out


def run_child(python, args, timeout=120, build=BUILD):
    out = check_output([python.path, TIMERS] + [str(a) for a in args],
                       env=python.env(build), timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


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
           'lead_in_calls': first, 'loop_rate': run.get('loop_rate')}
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
        'behind_early': any(v >= interval_us for v in samples[:EARLY_CALLS]),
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


# --- rounds ------------------------------------------------------------------

def cell_key(r):
    return (r['interval_ms'], r['load'], r['python'])


def run_rounds(opts, primary, busy_extra, cyclic):
    jobs = []
    for py in primary:
        for interval in INTERVALS:
            for load in LOADS:
                for backend in BACKENDS:
                    jobs.append((py, backend, interval, load))
                if load == 'idle' and cyclic and py is primary[0]:
                    jobs.append((py, 'cyclictest', interval, load))
    for py in busy_extra:
        for interval in INTERVALS:
            for backend in BACKENDS:
                jobs.append((py, backend, interval, 'busy'))
    if opts.compare_build:
        for py in primary:
            if os.path.exists(py.module_in(opts.compare_build)):
                for interval in INTERVALS:
                    for load in LOADS:
                        jobs.append((py, 'tikkel-before', interval, load))
    rng = random.Random(opts.seed)
    runs = []
    for rnd in range(opts.rounds):
        order = list(jobs)
        rng.shuffle(order)
        t0 = time.time()
        for py, backend, interval, load in order:
            try:
                if backend == 'cyclictest':
                    rec = cyclictest(interval, opts.seconds, py.version)
                elif backend == 'tikkel-before':
                    rec = summarise(run_child(py, ['tikkel', interval, opts.seconds, load],
                                              timeout=opts.seconds + 60,
                                              build=opts.compare_build))
                    rec['backend'] = backend
                else:
                    rec = summarise(run_child(py, [backend, interval, opts.seconds, load],
                                              timeout=opts.seconds + 60))
            except (RuntimeError, ValueError) as e:
                sys.stderr.write('run failed (%s %s %s ms %s): %s\n' % (
                    py.version, backend, interval, load, e))
                rec = {'backend': backend, 'interval_ms': interval, 'load': load,
                       'python': py.version, 'failed': str(e)[-500:],
                       'p50': INF, 'p99': INF, 'behind_early': True,
                       'slowdowns': 0, 'lost': 0, 'cpu_per_tick_us': None,
                       'quantiles': [INF] * len(QUANTILES)}
            rec['round'] = rnd
            runs.append(emit('timing', rec))
        sys.stderr.write('round %d of %d: %.0f s\n' % (rnd + 1, opts.rounds, time.time() - t0))
    return runs


def cells_of(runs):
    """Per cell and backend: medians over the rounds, a worst run counting
    as infinitely late."""
    groups = {}
    for r in runs:
        groups.setdefault(cell_key(r) + (r['backend'],), []).append(r)
    cells = []
    for key in sorted(groups, key=lambda k: (k[2], k[1] != 'idle', k[0],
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
            'slowdowns': [r.get('slowdowns', 0) for r in rs],
            'lost': [r.get('lost', 0) for r in rs],
            'calls': [r.get('calls') for r in rs], 'expected': rs[0].get('expected'),
            'cpu_per_tick_us': median(cpu) if cpu else None,
            'loop_rate': median(loop) if loop else None,
            'quantiles': quantiles})
    return cells


def best_other(cells, cell, stat):
    others = [c for c in cells if c['backend'] not in ('tikkel', 'tikkel-before')
              and c['interval_ms'] == cell['interval_ms'] and c['load'] == cell['load']
              and (c['python'] == cell['python'] or c['backend'] == 'cyclictest')]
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
    head = '%-28s %4s %5s %4s %7s %7s %15s %6s %-13s %-13s %9s' % (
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
        lines.append('%-28s %4s %5s %4s %7s %7s %15s %6s %-13s %-13s %9s' % (
            LABELS[c['backend']], c['python'], c['interval_ms'], c['load'],
            fmt(c['p50']), fmt(c['p99']), rng, '%d/%d' % (c['worst_runs'], c['rounds']),
            ','.join(str(v) for v in c['slowdowns']) if c['backend'].startswith('tikkel') else '-',
            ','.join(str(v) for v in c['lost']) if not c['backend'].startswith('thread') else '-',
            fmt(c['cpu_per_tick_us'], '%.1f us')))
        if c['backend'] == 'tikkel':
            for stat in ('p50', 'p99'):
                b, v = best_other(cells, c, stat)
                if b:
                    lines[-1] += '  %s %.2fx %s' % (stat, ratio(c[stat], v), b['backend'])
    return '\n'.join(lines)


# --- the short measurements --------------------------------------------------

def around(rates):
    """Each 'on' segment against the mean of the 'off' segments on either
    side of it, so that a slow drift of the machine's speed cancels: the
    median ratio."""
    off, on = rates['off'], rates['on']
    return median([on[i] / ((off[i] + off[i + 1]) / 2.0) for i in range(len(on))])


def extras(opts, py, cyclic):
    out = []
    for step in (lock_costs, wait_cpus, interval_zero, join_loop, start_stop, switch_interval,
                 slow_callback):
        try:
            out.extend(step(opts.quick, py, cyclic))
        except (RuntimeError, ValueError, KeyError) as e:
            sys.stderr.write('[%s] %s failed: %s\n' % (py.version, step.__name__, e))
    return out


def lock_costs(q, py, cyclic):
    out = []
    for backend in ('none', 'tikkel'):
        r = run_child(py, ['--lock-cost', backend, 20 if q else 60])
        out.append(emit('lock_cost', {'python': py.version, 'backend': backend,
                                      'slowdown_percent': 100.0 * (1 - around(r['rates']))}))
    return out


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


def interval_zero(q, py, cyclic):
    # Interval 0 spins the worker at real-time priority: 0.3 s of it.
    r = run_child(py, ['--interval-zero', 6, 0.06])
    return [emit('interval_zero', {'python': py.version, 'kept': around(r['rates']),
                                   'slowdown_lines': r['lines'], 'rates': r['rates']})]


def join_loop(q, py, cyclic):
    r = run_child(py, ['--join-loop', 4 if q else 9, 0.25])
    return [emit('join_loop', {'python': py.version, 'interval_ms': r['interval_ms'],
                               'slowdown_percent': 100.0 * (1 - around(r['rates'])),
                               'rates': r['rates']})]


def start_stop(q, py, cyclic):
    r = run_child(py, ['--start-stop', 300, 60000])
    return [emit('start_stop', dict(r, python=py.version))]


def switch_interval(q, py, cyclic):
    """Python 3 without a hand-over: the busy cells again with the switch
    interval at 0.5 ms, the setting a program can make itself."""
    if py.major < 3:
        return []
    out = []
    for interval in INTERVALS:
        r = summarise(run_child(py, ['--switch-interval', 0.0005, 'tikkel', interval,
                                     1 if q else 3, 'busy']))
        out.append(emit('switch_interval', {
            'python': py.version, 'interval_ms': interval, 'switch_interval_ms': 0.5,
            'p50': r['p50'], 'p99': r['p99'], 'slowdowns': r['slowdowns'],
            'behind_early': r['behind_early'], 'cpu_per_tick_us': r['cpu_per_tick_us']}))
    return out


def slow_callback(q, py, cyclic):
    # A callback of 15 ms at 10 ms: two doublings (10 to 20 to 40), then
    # calls every 40 ms; lateness after settling.
    run = run_child(py, ['tikkel', 10, 1.5 if q else 3, 'idle', 15])
    interval = 0.010
    d, doublings, _ = tikkel_rebuild(run['starts'], run['ends'], interval,
                                     len(run['slowdowns']))
    late = sorted((s - x) * 1e6 for s, x in zip(run['starts'][3:], d[3:]))
    return [emit('slow_callback', {
        'python': py.version, 'interval_ms': 10, 'work_ms': 15,
        'doublings_rebuilt': len(doublings), 'lines': run['slowdowns'],
        'settled_period_ms': 1000 * (run['starts'][-1] - run['starts'][-2]),
        'settled_p99': percentile(late, 99)})]


def extras_text(extra):
    lines = []
    for e in extra:
        k, py = e['kind'], e['python']
        if k == 'lock_cost':
            lines.append('[%s] main loop with a no-op callback at 1 ms, %s: %.2f %% slower' % (
                py, 'tikkel' if e['backend'] == 'tikkel' else 'no timer (noise floor)',
                e['slowdown_percent']))
        elif k == 'wait_cpu':
            lines.append('[%s] tikkel wait at %g ms: %.2f %% of a core, %.1f us per tick '
                         '(%d ticks, %d slow-downs)%s' % (
                             py, e['interval_ms'], e['cpu_percent'], e['cpu_per_tick_us'],
                             e['ticks'], e['slowdowns'],
                             '; cyclictest %.2f %%, %.1f us per cycle' % (
                                 e['cyclictest_cpu_percent'], e['cyclictest_cpu_per_tick_us'])
                             if 'cyclictest_cpu_percent' in e else ''))
        elif k == 'interval_zero':
            lines.append('[%s] interval 0: main loop keeps %.1f %% of its speed' % (
                py, 100 * e['kept']))
        elif k == 'join_loop':
            lines.append('[%s] busy second thread, main in join(), tikkel at %d ms: '
                         '%.2f %% slower' % (py, e['interval_ms'], e['slowdown_percent']))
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
    return '\n'.join(lines)


# --- targets -----------------------------------------------------------------

def targets(cells, extra, primary):
    checks = []

    def check(what, measured, met):
        checks.append({'target': what, 'measured': measured,
                       'met': None if met is None else bool(met)})
    for c in cells:
        if c['backend'] != 'tikkel':
            continue
        b50, v50 = best_other(cells, c, 'p50')
        b99, v99 = best_other(cells, c, 'p99')
        if b50 is None:
            continue
        factor = 0.5 if c['load'] == 'idle' else 1.0
        cell = '%s %s main, %d ms' % (c['python'], c['load'], c['interval_ms'])
        check('%s: tikkel p50 <= %s best other' % (cell, 'half the' if factor < 1 else 'the'),
              'p50 %s vs %s %s (%.2fx)' % (us(c['p50']), b50['backend'], us(v50),
                                           ratio(c['p50'], v50)),
              c['p50'] < INF and c['p50'] <= factor * v50)
        check('%s: tikkel p99 <= the best other' % cell,
              'p99 %s vs %s %s (%.2fx)' % (us(c['p99']), b99['backend'], us(v99),
                                           ratio(c['p99'], v99)),
              c['p99'] < INF and c['p99'] <= v99)
    by = {}
    for c in cells:
        by.setdefault(c['backend'], [0, 0])
        by[c['backend']][0] += c['worst_runs']
        by[c['backend']][1] += c['rounds']
    check('every run: behind for good within %d calls counts as worst' % EARLY_CALLS,
          'applied; worst runs: ' + ', '.join('%s %d/%d' % (b, v[0], v[1])
                                              for b, v in sorted(by.items())),
          None)
    for e in sorted(extra, key=lambda e: e['python'] != primary.version):
        k, py = e['kind'], e['python']
        if k == 'wait_cpu':
            limit = 5.0 if e['interval_ms'] == 1 else 1.0
            check('%s CPU of the wait at %g ms <= %g %% of a core' % (
                py, e['interval_ms'], limit),
                  '%.2f %%' % e['cpu_percent'], e['cpu_percent'] <= limit)
        elif k == 'lock_cost' and e['backend'] == 'tikkel':
            check('%s main loop, no-op callback at 1 ms: slowed <= 1 %%' % py,
                  '%.2f %%' % e['slowdown_percent'], e['slowdown_percent'] <= 1.0)
        elif k == 'interval_zero':
            check('%s interval 0: main loop keeps >= half its speed' % py,
                  '%.1f %%' % (100 * e['kept']), e['kept'] >= 0.5)
        elif k == 'join_loop':
            check('%s busy second thread, main in join(): <= 5 %% slower' % py,
                  '%.2f %%' % e['slowdown_percent'], e['slowdown_percent'] <= 5.0)
        elif k == 'start_stop':
            back = e['back_after_s']
            check('%s 300 start/stop cycles at 60 s: threads back in 10 ms' % py,
                  'back after %.2f ms' % (1e3 * back) if back is not None
                  else 'not back after %.0f s (%d threads, %d before)' % (
                      e['waited_s'], e['at_end'], e['before']),
                  back is not None and back <= 0.010)
    return checks


def targets_text(checks):
    lines = []
    for c in checks:
        state = {True: 'met', False: 'MISSED', None: 'rule'}[c['met']]
        lines.append('%-7s %-62s %s' % (state, c['target'], c['measured']))
    return '\n'.join(lines)


def markdown(data):
    """The tables of a results.json for docs/timing.md and the README."""
    cells, out = data['cells'], []
    nan = lambda v: INF if v is None else v    # noqa: E731  a worst median
    for c in cells:
        for k in ('p50', 'p99'):
            c[k] = nan(c[k])
            c[k + '_rounds'] = [nan(v) for v in c[k + '_rounds']]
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
        out.append('| %s | %s | %s | %s | %s | %s | %s | %d/%d | %s | %s |' % (
            c['python'] if c['backend'] != 'cyclictest' else '-', c['load'],
            c['interval_ms'], name, fmt(c['p50']), fmt(c['p99']),
            '%s-%s' % (fmt(min(fin)), fmt(max(fin))) if fin else '-',
            c['worst_runs'], c['rounds'], per_run, fmt(c['cpu_per_tick_us'], '%.1f us')))
    out.append('')
    out.append('| target | measured | |')
    out.append('|---|---|---|')
    for t in data['targets']:
        out.append('| %s | %s | %s |' % (t['target'], t['measured'].replace('|', '/'),
                                         {True: 'met', False: '**missed**',
                                          None: 'rule'}[t['met']]))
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


def main():
    parser = optparse.OptionParser(usage=__doc__.split('\n\n')[1])
    parser.add_option('--rounds', type=int, default=5)
    parser.add_option('--seconds', type=float, default=3.0, help='per run')
    parser.add_option('--seed', type=int, default=None)
    parser.add_option('--python', default=None,
                      help='interpreters of every cell, comma-separated (version or path; '
                           'default 2.7, or the oldest Python 3 of a build without 2.7)')
    parser.add_option('--busy-python', default=None,
                      help='interpreters of the busy cells as well (default: 3.12 '
                           'when its module is built; "" for none)')
    parser.add_option('--quick', action='store_true',
                      help='a smoke run: 2 rounds of 1 s runs, shorter extras')
    parser.add_option('--no-extras', action='store_true')
    parser.add_option('--compare-build', metavar='DIR',
                      help='an earlier build directory: its 2.7 module runs in every cell '
                           'as "tikkel, earlier build", beside and not among the others')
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
        opts.rounds, opts.seconds = 2, 1.0
    if opts.seed is None:
        opts.seed = random.SystemRandom().randrange(1 << 30)
    if opts.python is None:
        built = sorted(built_pythons(), key=lambda v: [int(x) for x in v.split('.')])
        opts.python = '2.7' if '2.7' in built or not built else built[0]
    primary = [Python(s) for s in opts.python.split(',') if s]
    for py in primary:
        if not os.path.exists(py.module):
            sys.exit('no module for Python %s at %s: build first '
                     '(cmake -S . -B build && cmake --build build)' % (py.version, py.module))
    if opts.soak:
        return soak(primary[0], opts.soak)
    busy_extra = []
    if opts.busy_python is None:
        try:
            py = Python('3.12')
            if os.path.exists(py.module):
                busy_extra.append(py)
            else:
                sys.stderr.write('no Python 3.12 module at %s: busy cells under %s only\n'
                                 % (py.module, opts.python))
        except SystemExit:
            pass
    else:
        for s in opts.busy_python.split(','):
            if s:
                py = Python(s)
                if not os.path.exists(py.module):
                    sys.exit('no module for Python %s at %s' % (py.version, py.module))
                busy_extra.append(py)
    busy_extra = [p for p in busy_extra if p.path not in [q.path for q in primary]]
    cyclic = have_cyclictest()
    if not cyclic:
        sys.stderr.write('cyclictest not found (apt-get install rt-tests): '
                         'the kernel\'s own sleep is left out\n')
    config = {'seed': opts.seed, 'rounds': opts.rounds, 'seconds': opts.seconds,
              'python': [p.version for p in primary],
              'busy_python': [p.version for p in busy_extra],
              'intervals_ms': INTERVALS, 'backends': BACKENDS + (['cyclictest'] if cyclic else []),
              'build': BUILD, 'compare_build': opts.compare_build, 'load_before': load_average(), 'quick': bool(opts.quick),
              'started': time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}
    print('seed %d; %d rounds of %g s runs; Python %s, busy cells also %s; load %s' % (
        opts.seed, opts.rounds, opts.seconds, ','.join(config['python']),
        ','.join(config['busy_python']) or '-', config['load_before']))
    sys.stdout.flush()
    t_start = time.time()
    runs = run_rounds(opts, primary, busy_extra, cyclic)
    cells = [emit('cell', c) for c in cells_of(runs)]
    extra = []
    if not opts.no_extras:
        for py in primary + busy_extra:
            extra.extend(extras(opts, py, cyclic and py is primary[0]))
    checks = [emit('target', c) for c in targets(cells, extra, primary[0])]
    config['load_after'] = load_average()
    config['minutes'] = (time.time() - t_start) / 60.0
    print('')
    print('Medians over %d rounds (seed %d); p99 range over the rounds; worst: runs that fell '
          'behind for good within %d calls; slow-downs and lost ticks per run; CPU per tick '
          'of the calling thread.' % (opts.rounds, opts.seed, EARLY_CALLS))
    print(cell_table(cells))
    print('')
    print(extras_text(extra))
    print('')
    print('Targets:')
    print(targets_text(checks))
    if not os.path.isdir(opts.out):
        os.makedirs(opts.out)
    path = os.path.join(opts.out, 'results.json')
    with open(path, 'w') as f:
        json.dump(finite({'config': config, 'cells': cells, 'runs': runs, 'extra': extra,
                          'targets': checks, 'machine': machine()}),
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
