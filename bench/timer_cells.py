"""The cells of tikkel_timers' Timer objects: what a round runs of them,
each run's lateness, and the figures over the rounds.

- "timer", one Timer beside tikkel, setitimer and the Python thread in
  the 2 and 10 ms cells (rounds.py), under the interpreters of those
  cells; and, where the run has no idle cell under them, idle cells of
  tikkel and the Timer alone under 3.12 and 3.13t (ONE_IDLE_PYTHONS), so
  that the Timer is held against timeout_add idle and busy under each of
  2.7, 3.12 and 3.13t.
- "fast": one Timer at 500 and 250 us, idle main (2.7, 3.12), beside
  cyclictest at the same intervals.
- "many": 16 Timers, 4 each at 1, 2, 5 and 10 ms, busy main (3.12); and
  "many-loop", the main loop's rate without and with those Timers in
  alternating segments, with the time the callbacks themselves ran.
- "crowd": 200 Timers at 10 ms, idle main (3.12): the threads the process
  has beside the main thread while they run, each Timer's lateness.

Every run is a child of its own (timer_child.py), shuffled among the
round's other runs. The runs of fast, many and crowd last TIMER_TOTAL_S
over all the rounds together (2 s each in a run of 5 rounds), so that
their missed grid points are counted over 10 s.

Lateness of a Timer, two ways:

- against its grid: call k's deadline is t0 + k * interval, t0 read in the
  child right before start(). After a call that ended past the next grid
  point the Timer ("skip") goes on at the first grid point at or after the
  call's end, so k is rebuilt call by call from the callback's own end
  readings; where that disagrees with the Timer's stats().missed, the
  smallest shift of the judging point that gives its count is taken (as
  tikkel's schedule is rebuilt from its slow-down lines, backends.py).
  This is the lateness a program sees, and the one stats() gives.
- placed as the other backends' cells are (backends.py): the same less
  its smallest value over the run, so that the earliest call is on time;
  this is the figure held against tikkel's in the same cell.

The Timer's stats(), reset at the end of a busy run's lead-in, is held
against the grid lateness of the calls the callback recorded over the
same stretch.
"""
import math
import os
import sys

from backends import EARLY_CALLS, QUANTILES, cyclictest, summarise
from cells import cells_of
from children import (BUILD, HERE, Python, built_pythons, check_output, run_child, unpathed,
                      version_key)
from stats import INF, median, percentile

TIMER_CHILD = os.path.join(HERE, 'timer_child.py')

# Where the run has no idle cell under them: idle cells of tikkel and the
# Timer under these as well.
ONE_IDLE_PYTHONS = ['3.12', '3.13t']
# The interpreters the one-Timer targets hold for.
ONE_TARGET_PYTHONS = ['2.7', '3.12', '3.13t']
FAST_PYTHONS = ['2.7', '3.12']
FAST_INTERVALS_MS = [0.5, 0.25]
MANY_PYTHON = '3.12'
MANY_GROUPS = '1x4,2x4,5x4,10x4'
CROWD_GROUPS = '10x200'
CROWD_INTERVAL_MS = 10
TIMER_TOTAL_S = 10.0        # the fast, many and crowd runs over all the rounds
LOOP_SEGMENT_S = 0.2        # many-loop: segments of the main loop
ORIGIN_DOUBT_US = 20.0      # a grid origin in doubt by more is left out


def module_path(py, build=BUILD):
    return os.path.join(build, 'tikkel_timers' + py.suffix)


def has_module(py):
    return os.path.exists(module_path(py))


def timer_seconds(opts):
    """The length of one fast, many or crowd run: TIMER_TOTAL_S over the
    rounds, at least 1 s (1 s in a quick run)."""
    if opts.quick:
        return 1.0
    return max(1.0, TIMER_TOTAL_S / opts.rounds)


def loop_segments(opts):
    return 3 if opts.quick else 6


def run_timer_child(py, args, timeout):
    out = check_output([py.path, TIMER_CHILD] + [str(a) for a in args], env=py.env(),
                       timeout=timeout)
    import json
    return json.loads(out.strip().splitlines()[-1])


def interpreters(versions, have):
    """The Pythons of versions that the build made tikkel_timers for, the
    ones in have (the run's own) first; and those left out."""
    by = dict((p.version, p) for p in have)
    chosen, left = [], []
    built = built_pythons()
    for v in versions:
        py = by.get(v)
        if py is None and v in built:
            py = Python(v)
        if py is None or not has_module(py):
            left.append(v)
        else:
            chosen.append(py)
    return chosen, left


def timer_jobs(opts, jobs, primary, busy_extra):
    """The Timer's jobs of a round: "timer" in every 2 and 10 ms cell that
    has tikkel (and the build tikkel_timers for its interpreter), and the
    jobs of the Timer's own cells. Returns (jobs, left out)."""
    out, left = [], []
    for kind, py, backend, interval, load in jobs:
        if kind == 'timing' and backend == 'tikkel':
            if has_module(py):
                out.append(('timing', py, 'timer', interval, load))
            elif py.version not in left:
                left.append(py.version)
    pythons = primary + busy_extra
    idle_have = [p.version for p in primary]
    ones, l1 = interpreters([v for v in ONE_IDLE_PYTHONS if v not in idle_have], pythons)
    for py in ones:
        for interval in (2, 10):
            for cell in ('one-tikkel', 'one-timer'):
                out.append(('timers', py, cell, interval, 'idle'))
    fast, l2 = interpreters(FAST_PYTHONS, pythons)
    for py in fast:
        for interval in FAST_INTERVALS_MS:
            out.append(('timers', py, 'fast', interval, 'idle'))
    if fast:
        for interval in FAST_INTERVALS_MS:
            out.append(('timers', fast[0], 'cyclictest', interval, 'idle'))
    many, l3 = interpreters([MANY_PYTHON], pythons)
    for py in many:
        out.append(('timers', py, 'many', None, 'busy'))
        out.append(('timers', py, 'many-loop', None, 'busy'))
        out.append(('timers', py, 'crowd', CROWD_INTERVAL_MS, 'idle'))
    for v in l1 + l2 + l3:
        if v not in left:
            left.append(v)
    return out, left


def estimate_seconds(opts, kind, backend, load):
    """One Timer job's rough length, its child's start included."""
    if kind == 'timing':
        return opts.seconds + 0.4 + (0.1 if load == 'busy' else 0)
    if backend in ('one-tikkel', 'one-timer'):
        return opts.seconds + 0.4
    if backend == 'many-loop':
        return (2 * loop_segments(opts)) * (LOOP_SEGMENT_S + 0.02) + 0.4
    if backend == 'crowd':
        return timer_seconds(opts) + 0.8
    return timer_seconds(opts) + 0.4 + (0.1 if load == 'busy' else 0)


# --- one run ---------------------------------------------------------------

def grid_indices(starts, ends, interval, shift=0.0, t0=0.0):
    """Each call's grid point k, as "skip" keeps it: the first call at 0;
    after a call that ended (its end shifted by `shift`) past the next grid
    point, the first grid point at or after its end."""
    ks, k = [], 0
    for s, e in zip(starts, ends):
        ks.append(k)
        d = t0 + k * interval
        e += shift
        if e <= d + interval:
            k += 1
        else:
            k += int(math.ceil((e - d) / interval - 1e-9))
    return ks


def missed_of(ks, first):
    """The grid points passed over after the calls from `first` on (the
    last call's, after which the Timer stopped, not counted)."""
    return sum(ks[j + 1] - ks[j] - 1 for j in range(first, len(ks) - 1))


def grid_rebuild(starts, ends, interval, t0, first, stats_missed):
    """The grid points of the calls whose count of missed points from
    `first` on is stats_missed, with the smallest shift of the judging
    point that gives it: (ks, shift in s, or None where none does)."""
    ks = grid_indices(starts, ends, interval, 0.0, t0)
    if stats_missed is None or missed_of(ks, first) == stats_missed:
        return ks, 0.0
    for step in range(1, 201):
        for delta in (step * 1e-6, -step * 1e-6):
            ks2 = grid_indices(starts, ends, interval, delta, t0)
            if missed_of(ks2, first) == stats_missed:
                return ks2, delta
    return ks, None


def figures_of(values):
    s = sorted(values)
    if not s:
        return {'p50': INF, 'p99': INF, 'p999': INF, 'max': INF}
    return {'p50': percentile(s, 50), 'p99': percentile(s, 99),
            'p999': percentile(s, 99.9), 'max': s[-1]}


def timer_lateness(t, interval, busy_from):
    """One Timer of a run: its grid lateness and the placed one, from the
    callback's own readings; its stats() beside the grid figures of the
    calls from the lead-in's end on."""
    starts, ends = t['starts'], t['ends']
    stats = t['stats']
    first = next((k for k, s in enumerate(starts) if s >= (busy_from or 0.0)), len(starts))
    out = {'interval_ms': t['interval_ms'], 'stats': stats, 'calls_all': len(starts),
           'calls': len(starts) - first, 'first': first}
    if len(starts) - first < 2:
        out.update(grid=figures_of([]), placed=figures_of([]), quantiles=[INF] * len(QUANTILES),
                   missed=None, grid_shift_us=None, behind_early=True, late=[], grid_late=[])
        return out
    ks, shift = grid_rebuild(starts, ends, interval, t['t0'], first, stats.get('missed'))
    grid = [(s - (t['t0'] + k * interval)) * 1e6 for s, k in zip(starts, ks)]
    low = min(grid)
    # The Timer's own origin lies between the readings before and after
    # start(), and no call comes before its deadline: by how much the grid
    # may count too early. Beside other Timers, the main thread can hand
    # the lock to the worker between the reading and start(): the origin
    # then comes that much later, and the Timer looks late by it.
    after = t.get('t0_after')
    doubt = None if after is None else max(0.0, min((after - t['t0']) * 1e6, low))
    placed = [g - low for g in grid]
    counted = sorted(placed[first:])
    tail = grid[min(EARLY_CALLS, len(grid) - 1):]
    out.update(grid=figures_of(grid[first:]), placed=figures_of(placed[first:]),
               quantiles=[percentile(counted, p) for p in QUANTILES],
               missed=ks[-1] - (len(ks) - 1), missed_counted=missed_of(ks, first),
               grid_shift_us=None if shift is None else shift * 1e6,
               behind_early=min(tail) >= interval * 1e6,
               # the grid figures against stats(): ours less the Timer's
               stats_p50_diff=percentile(sorted(grid[first:]), 50) - stats['late_p50'],
               stats_p99_diff=percentile(sorted(grid[first:]), 99) - stats['late_p99'],
               stats_max_diff=max(grid[first:]) - stats['late_max'],
               origin_doubt_us=doubt, late=placed, grid_late=grid)
    return out


def summarise_timer(run):
    """One run of a single Timer, as backends.summarise gives a run of the
    other backends (p50, p99, quantiles: placed), with its grid figures and
    stats() beside."""
    interval = run['interval_ms'] / 1000.0
    if run['interval_ms'] == int(run['interval_ms']):
        run['interval_ms'] = int(run['interval_ms'])
    busy_from = run.get('busy_from')
    t = timer_lateness(run, interval, busy_from)
    rec = {'backend': 'timer', 'interval_ms': run['interval_ms'], 'load': run['load'],
           'python': run['python'], 'slowdowns': run['stats']['slowdowns'],
           'lost': t['missed'] or 0, 'expected': int(round(run['seconds'] / interval)),
           'calls': t['calls'], 'lead_in_calls': t['first'],
           'loop_rate': run.get('loop_rate'), 'gil': run.get('gil'),
           'p50': t['placed']['p50'], 'p99': t['placed']['p99'],
           'p999': t['placed']['p999'], 'max': t['placed']['max'],
           'quantiles': t['quantiles'], 'behind_early': t['behind_early'],
           'grid_p50': t['grid']['p50'], 'grid_p99': t['grid']['p99'],
           'grid_p999': t['grid']['p999'], 'grid_max': t['grid']['max'],
           'grid_shift_us': t['grid_shift_us'], 'stats': run['stats'],
           'stats_p50_diff': t.get('stats_p50_diff'),
           'stats_p99_diff': t.get('stats_p99_diff'),
           'stats_max_diff': t.get('stats_max_diff'),
           'missed_counted': t.get('missed_counted'),
           'threads': max(run['threads']) if run.get('threads') else None,
           'output_lines': run.get('output_lines')}
    cpu = (run.get('thread_cpu') or [])[t['first']:]
    if run['callback_threads'] == 1 and not run['main_thread_calls'] and len(cpu) > 1:
        rec['cpu_per_tick_us'] = 1e6 * (cpu[-1] - cpu[0]) / (len(cpu) - 1)
    else:
        rec['cpu_per_tick_us'] = None
    return rec


def timer_timing(opts, py, interval, load, seconds=None):
    """One run of the "timer" backend."""
    seconds = opts.seconds if seconds is None else seconds
    return summarise_timer(run_timer_child(py, ['--one', interval, seconds, load],
                                           timeout=seconds + 60))


def summarise_many(run):
    """A run of several Timers: each Timer's figures, without its calls."""
    per = []
    for t in run['timers']:
        interval = t['interval_ms'] / 1000.0
        x = timer_lateness(t, interval, run.get('busy_from'))
        per.append({
            'interval_ms': t['interval_ms'], 'calls': x['calls'], 'calls_all': x['calls_all'],
            'expected': int(round(run['seconds'] / interval)),
            'grid_p50': x['grid']['p50'], 'grid_p99': x['grid']['p99'],
            'grid_max': x['grid']['max'], 'placed_p50': x['placed']['p50'],
            'placed_p99': x['placed']['p99'], 'missed': x['missed'],
            'stats_missed': t['stats']['missed'], 'grid_shift_us': x['grid_shift_us'],
            'stats_p50': t['stats']['late_p50'], 'stats_p99': t['stats']['late_p99'],
            'stats_p50_diff': x.get('stats_p50_diff'),
            'stats_p99_diff': x.get('stats_p99_diff'),
            'stats_max_diff': x.get('stats_max_diff'),
            'policy': t['stats']['policy'], 'errors': t['stats']['errors'],
            'origin_doubt_us': x.get('origin_doubt_us')})
    return {'timers': per, 'threads': max(run['threads']) if run['threads'] else None,
            'threads_before': run['threads_before'], 'loop_rate': run.get('loop_rate'),
            'seconds': run['seconds'], 'gil': run.get('gil'),
            'output_lines': run.get('output_lines')}


def summarise_loop(run):
    """The main loop beside the Timers: each 'on' segment's slow-down
    against the mean of the 'off' segments on either side, the share of
    that segment the callbacks ran, and the slow-down beyond it."""
    off, on = run['rates']['off'], run['rates']['on']
    slow = [1 - on[i] / ((off[i] + off[i + 1]) / 2.0) for i in range(len(on))]
    share = [c / s for c, s in zip(run['callback_s'], run['segment_s'])]
    beyond = [a - b for a, b in zip(slow, share)]
    return {'slowdown_percent': 100 * median(slow), 'callback_percent': 100 * median(share),
            'beyond_percent': 100 * median(beyond), 'segments': len(on),
            'calls_per_segment': median(run['calls']) if run['calls'] else None,
            'rates': run['rates'], 'gil': run.get('gil'),
            'output_lines': run.get('output_lines')}


def timer_job(opts, py, cell, interval, load):
    """One run of the Timer's own cells; its record, or one that says why
    it failed."""
    rec = {'cell': cell, 'python': py.version, 'interval_ms': interval, 'load': load}
    secs = timer_seconds(opts)
    try:
        if cell == 'one-tikkel':
            rec.update(summarise(run_child(py, ['tikkel', interval, opts.seconds, load],
                                           timeout=opts.seconds + 60)))
        elif cell == 'one-timer':
            rec.update(timer_timing(opts, py, interval, load))
        elif cell == 'fast':
            rec.update(timer_timing(opts, py, interval, load, secs))
        elif cell == 'cyclictest':
            rec.update(cyclictest(interval, secs, '-'))
            rec['python'] = '-'
        elif cell == 'many':
            rec.update(summarise_many(run_timer_child(
                py, ['--many', MANY_GROUPS, secs, load], timeout=secs + 60)))
        elif cell == 'many-loop':
            rec.update(summarise_loop(run_timer_child(
                py, ['--many-loop', MANY_GROUPS, loop_segments(opts), LOOP_SEGMENT_S],
                timeout=120)))
        elif cell == 'crowd':
            rec.update(summarise_many(run_timer_child(
                py, ['--many', CROWD_GROUPS, secs, load], timeout=secs + 60)))
        rec['cell'] = cell
    except (RuntimeError, ValueError, OSError, KeyError) as e:
        sys.stderr.write('run failed (%s %s %s %s): %s\n' % (
            py.version, cell, interval, load, e))
        if cell in ('one-tikkel', 'one-timer'):
            # counted as the worst of its cell, as in rounds.timing_job
            rec.update(timing_failed(py, interval, load, e))
            rec['backend'] = cell[4:]
        rec['failed'] = unpathed(str(e))[-500:]
    return rec


def timing_failed(py, interval, load, e):
    """A "timer" run in the 2 and 10 ms cells whose child failed: as
    rounds.timing_job records one of the other backends."""
    return {'backend': 'timer', 'interval_ms': interval, 'load': load,
            'python': py.version, 'failed': unpathed(str(e))[-500:],
            'p50': INF, 'p99': INF, 'behind_early': True, 'slowdowns': 0, 'lost': 0,
            'cpu_per_tick_us': None, 'quantiles': [INF] * len(QUANTILES)}


# --- over the rounds ---------------------------------------------------------

def med(values):
    values = [v for v in values if v is not None]
    return median(values) if values else None


def ok(rs):
    return [r for r in rs if 'failed' not in r]


def one_figures(cells, runs, timer_runs):
    """One Timer against timeout_add, per interpreter, main thread and
    interval: both cells' medians over the rounds, the Timer's grid and
    stats() figures."""
    pairs = [r for r in timer_runs if r.get('cell') in ('one-tikkel', 'one-timer')]
    every = [c for c in cells if c['backend'] in ('tikkel', 'timer')] + cells_of(pairs)
    timer_recs = [r for r in runs if r.get('backend') == 'timer'] + \
        [r for r in pairs if r['backend'] == 'timer']
    out = []
    by = dict(((c['python'], c['load'], c['interval_ms'], c['backend']), c) for c in every)
    for (py, load, interval, backend), c in sorted(
            by.items(), key=lambda kv: (version_key(kv[0][0]), kv[0][1] != 'idle', kv[0][2])):
        if backend != 'timer':
            continue
        t = by.get((py, load, interval, 'tikkel'))
        rs = sorted([r for r in timer_recs if r['python'] == py and r['load'] == load
                     and r['interval_ms'] == interval], key=lambda r: r.get('round', 0))
        good = [r for r in rs if 'failed' not in r]
        out.append({
            'python': py, 'load': load, 'interval_ms': interval, 'rounds': c['rounds'],
            'timer_p50': c['p50'], 'timer_p99': c['p99'],
            'tikkel_p50': t['p50'] if t else None, 'tikkel_p99': t['p99'] if t else None,
            'tikkel_slowdowns': t['slowdowns'] if t else None,
            'grid_p50': med([r['grid_p50'] for r in good]),
            'grid_p99': med([r['grid_p99'] for r in good]),
            'stats_p50': med([r['stats']['late_p50'] for r in good]),
            'stats_p99': med([r['stats']['late_p99'] for r in good]),
            'stats_p50_diff': med([r['stats_p50_diff'] for r in good]),
            'stats_p99_diff': med([r['stats_p99_diff'] for r in good]),
            'stats_max_diff': med([r['stats_max_diff'] for r in good]),
            'missed': [r.get('lost', 0) for r in rs],
            'worst_runs': c['worst_runs'], 'failed_runs': c['failed_runs'],
            'gil_on_runs': c['gil_on_runs'],
            'cpu_per_tick_us': c['cpu_per_tick_us'],
            'tikkel_cpu_per_tick_us': t['cpu_per_tick_us'] if t else None,
            'in_run_cells': any(x is c for x in cells)})
    return out


def fast_figures(timer_runs):
    """One Timer at 500 and 250 us, and cyclictest at the same intervals."""
    out = []
    cyc = {}
    for r in timer_runs:
        if r.get('cell') == 'cyclictest' and 'failed' not in r:
            cyc.setdefault(r['interval_ms'], []).append(r)
    groups = {}
    for r in timer_runs:
        if r.get('cell') == 'fast':
            groups.setdefault((r['python'], r['interval_ms']), []).append(r)
    for (py, interval), rs in sorted(groups.items(),
                                     key=lambda kv: (version_key(kv[0][0]), -kv[0][1])):
        good = ok(rs)
        cs = cyc.get(interval, [])
        cpu = med([r['cpu_per_tick_us'] for r in good])
        out.append({
            'python': py, 'interval_ms': interval, 'rounds': len(rs),
            'failed_runs': len(rs) - len(good),
            'grid_p50': med([r['grid_p50'] for r in good]),
            'grid_p99': med([r['grid_p99'] for r in good]),
            'grid_max': max([r['grid_max'] for r in good]) if good else None,
            'placed_p50': med([r['p50'] for r in good]),
            'placed_p99': med([r['p99'] for r in good]),
            'stats_p50': med([r['stats']['late_p50'] for r in good]),
            'stats_p99': med([r['stats']['late_p99'] for r in good]),
            'stats_p50_diff': med([r['stats_p50_diff'] for r in good]),
            'stats_p99_diff': med([r['stats_p99_diff'] for r in good]),
            'stats_max_diff': med([r['stats_max_diff'] for r in good]),
            'missed': [r.get('lost') for r in rs],
            'stats_missed': [r['stats']['missed'] for r in good],
            'seconds': sum(r['calls'] for r in good) * interval / 1000.0,
            'cpu_per_tick_us': cpu,
            'cpu_percent': None if cpu is None else cpu / (10.0 * interval),
            'policy': good[0]['stats']['policy'] if good else None,
            'gil_on_runs': sum(1 for r in rs if gil_on(r)),
            # cyclictest's own latency (its -v figures as they are) and
            # placed as in the other cells (less their minimum)
            'cyclictest_p50': med([c['p50'] + c['raw_min'] for c in cs]),
            'cyclictest_p99': med([c['p99'] + c['raw_min'] for c in cs]),
            'cyclictest_placed_p50': med([c['p50'] for c in cs]),
            'cyclictest_placed_p99': med([c['p99'] for c in cs]),
            'cyclictest_lost': [c['lost'] for c in cs],
            'cyclictest_cpu_per_tick_us': med([c['cpu_per_tick_us'] for c in cs]),
            'cyclictest_rounds': len(cs)})
    return out


def gil_on(r):
    gil = r.get('gil') or {}
    return bool(gil.get('after_import') or gil.get('at_end'))


def spread_of(values):
    """(min, median, max) of a list."""
    values = [v for v in values if v is not None]
    if not values:
        return [None, None, None]
    return [min(values), median(values), max(values)]


def many_figures(timer_runs, cell):
    """Several Timers: per Timer (by its place in the start order), the
    median over the rounds of its grid p50 and p99; over the Timers, their
    spread; the missed points, the threads, stats() against the grid."""
    rs = [r for r in timer_runs if r.get('cell') == cell]
    if not rs:
        return []
    good = ok(rs)
    n = min([len(r['timers']) for r in good]) if good else 0
    per = []
    # A Timer whose grid origin may lie more than ORIGIN_DOUBT_US after the
    # reading before its start() (timer_lateness) is left out of the
    # figures of that run: its grid figures would be the bench's own.
    doubtful = sum(1 for r in good for t in r['timers'] if in_doubt(t))
    for i in range(n):
        ts = [r['timers'][i] for r in good if not in_doubt(r['timers'][i])] or \
            [r['timers'][i] for r in good]
        per.append({
            'interval_ms': ts[0]['interval_ms'],
            'grid_p50': med([t['grid_p50'] for t in ts]),
            'grid_p99': med([t['grid_p99'] for t in ts]),
            'grid_max': max(t['grid_max'] for t in ts),
            'stats_p50_diff': med([t['stats_p50_diff'] for t in ts]),
            'stats_p99_diff': med([t['stats_p99_diff'] for t in ts]),
            'stats_max_diff': med([t['stats_max_diff'] for t in ts]),
            'missed': sum(t['missed'] or 0 for t in ts),
            'stats_missed': sum(t['stats_missed'] for t in ts),
            'calls': [t['calls_all'] for t in ts], 'expected': ts[0]['expected']})
    rec = {'cell': cell, 'python': rs[0]['python'], 'rounds': len(rs),
           'failed_runs': len(rs) - len(good), 'timers': n, 'per_timer': per,
           'origin_in_doubt': doubtful,
           'seconds': sum(r['seconds'] for r in good),
           'threads': [r['threads'] for r in good],
           'threads_before': [r['threads_before'] for r in good],
           'gil_on_runs': sum(1 for r in rs if gil_on(r)),
           'p50_spread': spread_of([p['grid_p50'] for p in per]),
           'p99_spread': spread_of([p['grid_p99'] for p in per]),
           'missed': sum(p['missed'] for p in per),
           'stats_missed': sum(p['stats_missed'] for p in per),
           'diff_p50_largest': max([abs(p['stats_p50_diff']) for p in per
                                    if p['stats_p50_diff'] is not None] or [None]),
           'diff_p99_largest': max([abs(p['stats_p99_diff']) for p in per
                                    if p['stats_p99_diff'] is not None] or [None]),
           'diff_max_largest': max([abs(p['stats_max_diff']) for p in per
                                    if p['stats_max_diff'] is not None] or [None])}
    # a Timer ran when it made a call at every grid point it did not pass
    # over, in every round
    rec['ran'] = sum(1 for r in good for t in r['timers'] if t['calls_all'] > 0)
    rec['ran_throughout'] = sum(
        1 for r in good for t in r['timers']
        if t['calls_all'] + (t['missed'] or 0) >= t['expected'] - 1)
    rec['timer_runs'] = sum(len(r['timers']) for r in good)
    if cell == 'many':
        by = {}
        for p in per:
            by.setdefault(p['interval_ms'], []).append(p)
        rec['by_interval'] = [{'interval_ms': ms, 'timers': len(ps),
                               'p50_spread': spread_of([p['grid_p50'] for p in ps]),
                               'p99_spread': spread_of([p['grid_p99'] for p in ps]),
                               'missed': sum(p['missed'] for p in ps)}
                              for ms, ps in sorted(by.items())]
    return [rec]


def in_doubt(t):
    return (t.get('origin_doubt_us') or 0) > ORIGIN_DOUBT_US


def loop_figures(timer_runs):
    rs = [r for r in timer_runs if r.get('cell') == 'many-loop']
    if not rs:
        return []
    good = ok(rs)
    return [{'cell': 'many-loop', 'python': rs[0]['python'], 'rounds': len(rs),
             'failed_runs': len(rs) - len(good),
             'gil_on_runs': sum(1 for r in rs if gil_on(r)),
             'slowdown_percent': med([r['slowdown_percent'] for r in good]),
             'callback_percent': med([r['callback_percent'] for r in good]),
             'beyond_percent': med([r['beyond_percent'] for r in good]),
             'per_round': [r['beyond_percent'] for r in good],
             'calls_per_segment': med([r['calls_per_segment'] for r in good])}]


def timer_figures(cells, runs, timer_runs):
    """Every figure of the Timer's cells over the rounds, by kind."""
    return {'one': one_figures(cells, runs, timer_runs), 'fast': fast_figures(timer_runs),
            'many': many_figures(timer_runs, 'many'), 'loop': loop_figures(timer_runs),
            'crowd': many_figures(timer_runs, 'crowd')}

