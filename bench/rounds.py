"""The cells and the rounds: what a round runs, in which order, and the
medians over the rounds.

Cells: 2 and 10 ms, the main thread idle (sleeping) and busy (a
pure-Python loop that holds the interpreter lock, after 0.1 s of idle
lead-in), each backend under the interpreter of its cell.

Every round runs each backend once in each cell and, under every
interpreter, the short measurements: the main loop with a no-op callback
at 1 ms and without a timer (the noise floor), a busy second thread while
the main thread waits in join(), and the main loop with tikkel at interval
0; and its share of the start cell's starts (starts.py). The order is
shuffled afresh each round from the seed.

Per cell the table gives the median over the rounds of each run's p50 and
p99 lateness, tikkel's slow-downs and the lost ticks of the others in each
run, and the CPU per tick of each backend (backends.py); the cells are
gathered in cells.py.

After the rounds, one measurement each under every interpreter: the CPU of
tikkel's wait at 1 and 10 ms, 300 start/stop cycles at 60 s, on Python 3
the busy cells with a 0.5 ms switch interval, and a callback slower than
its interval.
"""
import os
import random
import sys
import time

from backends import BACKENDS, QUANTILES, VARIANT, cyclictest, summarise, tikkel_rebuild
from children import gil_came_on, run_child, unpathed, version_key
from results import emit
from starts import START_BACKENDS, START_INTERVAL_MS, start_job
from stats import INF, median, percentile
from native_cells import estimate_seconds as native_estimate, native_job
from timer_cells import estimate_seconds, timer_job, timer_timing

INTERVALS = [2, 10]
# The intervals at which the wait's CPU is measured after the rounds.
WAIT_CPU_INTERVALS = (1, 2, 10)
LOADS = ['idle', 'busy']

# The short measurements of every round, per interpreter: (kind, backend).
SHORT = [('lock_cost', 'none'), ('lock_cost', 'tikkel'), ('join_loop', 'tikkel'),
         ('interval_zero', 'tikkel')]


def variant_backends(opts):
    """The variants named with --variant: backend name -> build directory."""
    return dict((VARIANT + name, build) for name, build in opts.variants)


def round_jobs(opts, primary, busy_extra, cyclic, sweep=()):
    """What one round runs: (kind, interpreter, backend, interval, load).
    sweep: (interpreter, intervals) whose busy cells run for tikkel and
    setitimer as well, at intervals beside the run's own."""
    jobs = []
    variants = sorted(variant_backends(opts))
    for py in primary:
        for interval in opts.intervals:
            for load in LOADS:
                for backend in BACKENDS + variants:
                    jobs.append(('timing', py, backend, interval, load))
                if load == 'idle' and cyclic and py is primary[0]:
                    jobs.append(('timing', py, 'cyclictest', interval, load))
    for py in busy_extra:
        for interval in opts.intervals:
            for backend in BACKENDS + variants:
                jobs.append(('timing', py, backend, interval, 'busy'))
    for py, intervals in sweep:
        for interval in intervals:
            if interval in opts.intervals and py.version in [
                    p.version for p in primary + busy_extra]:
                continue
            for backend in ['tikkel', 'setitimer'] + variants:
                jobs.append(('timing', py, backend, interval, 'busy'))
    if opts.compare_build:
        for py in primary:
            if os.path.exists(py.module_in(opts.compare_build)):
                for interval in opts.intervals:
                    for load in LOADS:
                        jobs.append(('timing', py, 'tikkel-before', interval, load))
    if not opts.no_extras:
        for py in primary + busy_extra:
            for kind, backend in SHORT:
                jobs.append((kind, py, backend, None, None))
    # The starts, spread over the rounds.
    per_round = -(-opts.starts // opts.rounds)
    for py in primary + busy_extra:
        for backend in START_BACKENDS:
            for _ in range(per_round):
                jobs.append(('start', py, backend, START_INTERVAL_MS, None))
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
        if kind == 'native':
            s += native_estimate(opts, backend)
            continue
        if kind == 'timers' or backend == 'timer':
            s += estimate_seconds(opts, kind, backend, load)
            continue
        if kind == 'timing':
            s += opts.seconds + 0.3 + (0.1 if load == 'busy' else 0)
            continue
        if kind == 'start':
            s += 0.2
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
            s += len(WAIT_CPU_INTERVALS) * (one + 0.5) + 0.5 + one + 0.3   # wait, start/stop, slow callback
            s += 2 * (one + 0.4) if py.major >= 3 else 0      # switch interval
        s += len(WAIT_CPU_INTERVALS) * one                    # cyclictest beside the wait
    return s / 60.0


def run_rounds(opts, jobs, timer_runs=None, native_runs=None):
    """Every round runs each job once, in an order shuffled afresh from the
    seed. Returns the timing runs, the short measurements and the starts;
    the runs of the Timer's own cells (timer_cells.py) go to timer_runs,
    those of the NativeTimer's (native_cells.py) to native_runs."""
    rng = random.Random(opts.seed)
    runs, shorts, starts = [], [], []
    for rnd in range(opts.rounds):
        order = list(jobs)
        rng.shuffle(order)
        t0 = time.time()
        for kind, py, backend, interval, load in order:
            if kind == 'timing':
                rec = timing_job(opts, py, backend, interval, load)
                rec['round'] = rnd
                runs.append(emit('timing', rec))
            elif kind == 'start':
                rec = start_job(py, backend)
                rec['round'] = rnd
                starts.append(emit('start', rec))
            elif kind == 'timers':
                rec = timer_job(opts, py, backend, interval, load)
                rec['round'] = rnd
                timer_runs.append(emit('timer_run', rec))
            elif kind == 'native':
                rec = native_job(opts, py, backend, interval, load, opts.native_lib)
                rec['round'] = rnd
                native_runs.append(emit('native_run', rec))
            else:
                rec = short_job(opts, py, kind, backend)
                rec['round'] = rnd
                shorts.append(emit('short', rec))
            if gil_came_on(rec):
                sys.stderr.write('GIL came on under Python %s (%s %s): %s\n' % (
                    py.version, kind, backend, rec['gil']))
        sys.stderr.write('round %d of %d: %.0f s\n' % (rnd + 1, opts.rounds, time.time() - t0))
    return runs, shorts, starts


def timing_job(opts, py, backend, interval, load):
    try:
        if backend == 'cyclictest':
            return cyclictest(interval, opts.seconds, py.version)
        if backend == 'timer':
            return timer_timing(opts, py, interval, load)
        if backend == 'tikkel-before' or backend.startswith(VARIANT):
            build = (opts.compare_build if backend == 'tikkel-before'
                     else variant_backends(opts)[backend])
            rec = summarise(run_child(py, ['tikkel', interval, opts.seconds, load],
                                      timeout=opts.seconds + 60, build=build))
            rec['backend'] = backend
            return rec
        return summarise(run_child(py, [backend, interval, opts.seconds, load],
                                   timeout=opts.seconds + 60))
    except (RuntimeError, ValueError, OSError) as e:
        sys.stderr.write('run failed (%s %s %s ms %s): %s\n' % (
            py.version, backend, interval, load, e))
        return {'backend': backend, 'interval_ms': interval, 'load': load,
                'python': py.version, 'failed': unpathed(str(e))[-500:],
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
        rec['failed'] = unpathed(str(e))[-500:]
        return rec
    rec.update(rates=r['rates'], gil=r.get('gil'))
    if kind == 'interval_zero':
        rec.update(kept=around(r['rates']), slowdown_lines=r['lines'])
    else:
        rec['slowdown_percent'] = 100.0 * (1 - around(r['rates']))
    if kind == 'join_loop':
        rec['interval_ms'] = r['interval_ms']
    return rec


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
    for interval in WAIT_CPU_INTERVALS:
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
