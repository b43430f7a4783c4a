"""The cells of tikkel_timers' NativeTimer: what a round runs of them, each
run's figures, and the figures over the rounds.

Every NativeTimer calls a C function of the benchmark's own library
(native_lib.c, built at run time with the system's cc): native_note,
which notes its deadline and its own first clock reading. A call's
lateness is that reading less its deadline: the deadline is the timer's
own, on CLOCK_MONOTONIC, so no placing is needed.

- "hold": one NativeTimer at 1 ms and a Python Timer beside it, under
  2.7, 3.12 and 3.14, the main thread idle, or in one C call that holds
  the interpreter lock for the whole run (native_hold through
  ctypes.PyDLL): every grid point of the hold called, and its lateness
  against the idle cell's; the Python Timer's stats() show what it missed.
- "fast": one NativeTimer at 100 us, idle main, under 2.7 and 3.12; and
  at 50 and 20 us under 3.12; beside cyclictest at the same intervals.
- "load": one NativeTimer at 1 and 10 ms, the main thread busy in a
  pure-Python loop or in the long C call, under 2.7 and 3.12, beside
  cyclictest at 1 and 10 ms.
- "many": 16 NativeTimers (4 each at 100 us, 500 us, 1 ms and 10 ms) and
  16 Python Timers (4 each at 1, 2, 5 and 10 ms), busy main, under 3.12;
  and the same Python Timers alone, so that their figures show what the
  NativeTimers cost them.

cyclictest runs at the policy and priority of the workers (SCHED_RR 50),
with --laptop as in the other cells. CPU: the NativeTimers' worker
thread's (found by its name, tikkel-native) and cyclictest's measuring
thread's (the one at SCHED_RR), each utime + stime from
/proc/<pid>/task/<tid>/stat over the run, and beside it the thread's time
on a processor from schedstat; as a share of a core, over the rounds
together (the first counts in clock ticks of 10 ms).

Every run is a child of its own (native_child.py), shuffled among the
round's other runs, of NATIVE_SECONDS after 0.1 s of idle lead-in. A
variant (run_bench.py --variant NAME=DIR) runs every NativeTimer cell once
more with DIR's tikkel_timers, "CELL@NAME", beside the others.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from children import BUILD, HERE, check_output, unpathed, version_key
from stats import INF, median, percentile
from timer_cells import interpreters, timer_lateness

NATIVE_CHILD = os.path.join(HERE, 'native_child.py')
NATIVE_SOURCE = os.path.join(HERE, 'native_lib.c')

NATIVE_SECONDS = 2.0        # each run's window: the hold is one call this long
HOLD_PYTHONS = ['2.7', '3.12', '3.14']
HOLD_INTERVAL_MS = 1
FAST_PYTHONS = ['2.7', '3.12']
FAST_INTERVAL_MS = 0.1
FASTER_PYTHON = '3.12'
FASTER_INTERVALS_MS = [0.05, 0.02]
LOAD_PYTHONS = ['2.7', '3.12']
LOAD_INTERVALS_MS = [1, 10]
MANY_PYTHON = '3.12'
MANY_NATIVE = '0.1x4,0.5x4,1x4,10x4'
MANY_TIMERS = '1x4,2x4,5x4,10x4'
CYCLICTEST_INTERVALS_MS = [0.1, 0.05, 0.02, 1, 10]
SCHED_RR = 2


def native_seconds(opts):
    return 1.0 if opts.quick else NATIVE_SECONDS


# --- the library -------------------------------------------------------------

def build_library():
    """native_lib.c built with the system's cc into a temporary folder:
    (the folder, the library's path), or (None, why not)."""
    folder = tempfile.mkdtemp(prefix='tikkel-bench-native-')
    path = os.path.join(folder, 'native_lib.so')
    cc = os.environ.get('CC', 'cc')
    try:
        check_output([cc, '-O2', '-shared', '-fPIC', '-o', path, NATIVE_SOURCE], timeout=120)
    except (OSError, RuntimeError) as e:
        shutil.rmtree(folder, True)
        return None, unpathed(str(e))[-300:]
    return folder, path


# --- what a round runs -----------------------------------------------------

def native_jobs(opts, pythons, cyclic):
    """The NativeTimer's jobs of a round: (kind 'native', interpreter, cell,
    interval in ms, load). Returns (jobs, the interpreters left out)."""
    out, left = [], []

    def chosen(versions):
        found, l = interpreters(versions, pythons)
        left.extend(v for v in l if v not in left)
        return found
    for py in chosen(HOLD_PYTHONS):
        for load in ('idle', 'hold'):
            out.append(('native', py, 'hold', HOLD_INTERVAL_MS, load))
    for py in chosen(FAST_PYTHONS):
        out.append(('native', py, 'fast', FAST_INTERVAL_MS, 'idle'))
    for py in chosen([FASTER_PYTHON]):
        for interval in FASTER_INTERVALS_MS:
            out.append(('native', py, 'fast', interval, 'idle'))
    for py in chosen(LOAD_PYTHONS):
        for interval in LOAD_INTERVALS_MS:
            for load in ('busy', 'hold'):
                out.append(('native', py, 'load', interval, load))
    for py in chosen([MANY_PYTHON]):
        out.append(('native', py, 'many', None, 'busy'))
        out.append(('native', py, 'many-alone', None, 'busy'))
    for name, _ in opts.variants:
        out += [(kind, py, '%s@%s' % (cell, name), interval, load)
                for kind, py, cell, interval, load in list(out) if '@' not in cell]
    if cyclic and out:
        for interval in CYCLICTEST_INTERVALS_MS:
            out.append(('native', out[0][1], 'cyclictest', interval, 'idle'))
    return out, left


def estimate_seconds(opts, cell):
    """One NativeTimer job's rough length, its child's start included."""
    return native_seconds(opts) + (0.2 if cell == 'cyclictest' else 0.6)


# --- one run -----------------------------------------------------------------

def run_native_child(py, args, timeout, build=BUILD):
    import json
    out = check_output([py.path, NATIVE_CHILD] + [str(a) for a in args], env=py.env(build),
                       timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


def figures_of(late_us):
    s = sorted(late_us)
    if not s:
        return {'p50': INF, 'p90': INF, 'p99': INF, 'p999': INF, 'max': INF}
    return {'p50': percentile(s, 50), 'p90': percentile(s, 90), 'p99': percentile(s, 99),
            'p999': percentile(s, 99.9), 'max': s[-1]}


def native_in_window(t, window):
    """One NativeTimer of a run: its calls whose deadlines lie in the
    window, their lateness, and the grid points of the window it did not
    call. Its grid is its first deadline + k * interval."""
    step = int(round(t['interval_ms'] * 1e6))
    deadlines, late = t['deadlines_ns'], t['late_ns']
    lo, hi = int(round(window[0] * 1e9)), int(round(window[1] * 1e9))
    inside = [x for d, x in zip(deadlines, late) if lo <= d < hi]
    out = {'interval_ms': t['interval_ms'], 'calls': len(inside),
           'log_calls': t['log_calls'], 'stats': t['stats']}
    if not deadlines:
        out.update(figures_of([]), expected=None, missed=None, off_grid=None, early=None)
        return out
    origin = deadlines[0]
    first = max(0, -(-(lo - origin) // step))
    last = (hi - 1 - origin) // step
    out.update(figures_of([x / 1e3 for x in inside]),
               expected=max(0, last - first + 1),
               off_grid=sum(1 for d in deadlines if (d - origin) % step),
               early=sum(1 for x in late if x < 0))
    out['missed'] = out['expected'] - out['calls']
    return out


def python_in_window(t, window):
    """A Python Timer of a run: its calls that started in the window, and
    its stats() (reset at the window's start)."""
    starts = t['starts']
    return {'interval_ms': t['interval_ms'],
            'calls': sum(1 for s in starts if window[0] <= s < window[1]),
            'stats': t['stats']}


def summarise_native(run, cell):
    window = run['window']
    rec = {'load': run['load'], 'window_s': window[1] - window[0],
           'loop_rate': run.get('loop_rate'), 'gil': run.get('gil'),
           'cpu': run.get('native_cpu'), 'output_lines': run.get('output_lines'),
           'natives': [native_in_window(t, window) for t in run['natives']]}
    if cell.startswith('many'):
        rec['pythons'] = []
        for t in run['pythons']:
            x = timer_lateness(t, t['interval_ms'] / 1000.0, window[0])
            rec['pythons'].append({
                'interval_ms': t['interval_ms'], 'calls': x['calls'],
                'grid_p50': x['grid']['p50'], 'grid_p99': x['grid']['p99'],
                'grid_max': x['grid']['max'], 'missed': x['missed'],
                'stats_missed': t['stats']['missed'],
                'origin_doubt_us': x.get('origin_doubt_us')})
    else:
        rec['pythons'] = [python_in_window(t, window) for t in run['pythons']]
    return rec


def task_policy(pid, tid):
    try:
        with open('/proc/%d/task/%d/stat' % (pid, tid)) as f:
            return int(f.read().rsplit(')', 1)[1].split()[38])
    except (IOError, OSError, ValueError, IndexError):
        return None


def task_cpu(pid, tid):
    """(utime + stime in s, time on a processor in s) of a thread of another
    process, or None where it is gone."""
    try:
        with open('/proc/%d/task/%d/stat' % (pid, tid)) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        with open('/proc/%d/task/%d/schedstat' % (pid, tid)) as f:
            on_cpu = int(f.read().split()[0])
    except (IOError, OSError, ValueError, IndexError):
        return None
    ticks = int(fields[11]) + int(fields[12])
    return float(ticks) / os.sysconf('SC_CLK_TCK'), on_cpu / 1e9


def cyclictest_run(interval_ms, seconds):
    """cyclictest at the interval for `seconds`: its own latency of every
    cycle (-v), the cycles that came an interval late or more, and its
    measuring thread's CPU over the run but its first and last 0.1 s."""
    interval_us = int(round(interval_ms * 1000))
    loops = int(round(seconds * 1000 / interval_ms))
    out = tempfile.TemporaryFile()
    devnull = open(os.devnull, 'w')
    try:
        proc = subprocess.Popen(['cyclictest', '--laptop', '-v', '-p', '50', '--policy=rr',
                                 '-i', str(interval_us), '-l', str(loops)],
                                stdout=out, stderr=devnull)
        t_start, tid = time.time(), None
        while tid is None and proc.poll() is None and time.time() < t_start + 5:
            try:
                tids = [int(t) for t in os.listdir('/proc/%d/task' % proc.pid)]
            except OSError:
                tids = []
            tid = next((t for t in tids if task_policy(proc.pid, t) == SCHED_RR), None)
            if tid is None:
                time.sleep(0.001)
        cpu = None
        if tid is not None:
            time.sleep(0.1)
            a, ta = task_cpu(proc.pid, tid), time.time()
            time.sleep(max(0.0, t_start + seconds - 0.1 - time.time()))
            b, tb = task_cpu(proc.pid, tid), time.time()
            if a is not None and b is not None:
                cpu = {'stat_s': b[0] - a[0], 'schedstat_s': b[1] - a[1], 'wall_s': tb - ta,
                       'policy': SCHED_RR}
        deadline = time.time() + seconds + 60
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            raise RuntimeError('cyclictest -i %d hung: killed' % interval_us)
        if proc.returncode != 0:
            raise RuntimeError('cyclictest -i %d exited with %s' % (interval_us,
                                                                   proc.returncode))
        out.seek(0)
        text = out.read().decode('latin-1')
    finally:
        out.close()
        devnull.close()
    samples = []
    for line in text.splitlines():
        parts = line.replace(':', ' ').split()
        if len(parts) == 3 and all(p.isdigit() for p in parts):
            samples.append(int(parts[2]))
    rec = figures_of(samples)
    rec.update({'interval_ms': interval_ms, 'cycles': len(samples), 'expected': loops,
                'late_cycles': sum(1 for v in samples if v >= interval_us), 'cpu': cpu})
    return rec


def native_job(opts, py, cell, interval, load, lib):
    """One run of the NativeTimer's cells; its record, or one that says why
    it failed."""
    secs = native_seconds(opts)
    cell, _, variant = cell.partition('@')
    build = dict(opts.variants)[variant] if variant else BUILD
    rec = {'cell': cell, 'python': py.version if cell != 'cyclictest' else '-',
           'interval_ms': interval, 'load': load}
    if variant:
        rec['variant'] = variant
    try:
        if cell == 'cyclictest':
            rec.update(cyclictest_run(interval, secs))
        elif cell in ('hold', 'fast', 'load'):
            beside = 1 if cell == 'hold' else 0
            rec.update(summarise_native(run_native_child(
                py, ['--one', lib, interval, secs, load, beside], timeout=secs + 60,
                build=build), cell))
        else:
            natives = MANY_NATIVE if cell == 'many' else '-'
            rec.update(summarise_native(run_native_child(
                py, ['--many', lib, natives, MANY_TIMERS, secs, load], timeout=secs + 60,
                build=build), cell))
        rec['cell'] = cell
    except (RuntimeError, ValueError, OSError, KeyError) as e:
        sys.stderr.write('run failed (%s native %s%s %s %s): %s\n' % (
            py.version, cell, '@' + variant if variant else '', interval, load, e))
        rec['failed'] = unpathed(str(e))[-500:]
    return rec


# --- over the rounds -------------------------------------------------------

def med(values):
    values = [v for v in values if v is not None and v == v]
    return median(values) if values else None


def pooled(cpus):
    """A thread's CPU as a share of a core (%), over the runs together:
    (from utime + stime, from schedstat)."""
    cpus = [c for c in cpus if c]
    wall = sum(c['wall_s'] for c in cpus)
    if not wall:
        return None, None
    return (100.0 * sum(c['stat_s'] for c in cpus) / wall,
            100.0 * sum(c['schedstat_s'] for c in cpus) / wall)


def one_figures(native_runs):
    """The cells of one NativeTimer: per interpreter, cell, interval and
    load, the medians over the rounds."""
    groups = {}
    for r in native_runs:
        if r['cell'] in ('hold', 'fast', 'load'):
            groups.setdefault((r['python'], r['cell'], r['interval_ms'], r['load'],
                               r.get('variant') or ''), []).append(r)
    out = []
    order = {'hold': 0, 'fast': 1, 'load': 2}
    for key in sorted(groups, key=lambda k: (order[k[1]], version_key(k[0]), -k[2], k[3], k[4])):
        py, cell, interval, load, variant = key
        rs = sorted(groups[key], key=lambda r: r.get('round', 0))
        good = [r for r in rs if 'failed' not in r]
        ts = [r['natives'][0] for r in good]
        cpu_stat, cpu_sched = pooled([r['cpu'] for r in good])
        rec = {'python': py, 'cell': cell, 'interval_ms': interval, 'load': load,
               'rounds': len(rs), 'failed_runs': len(rs) - len(good),
               'p50': med([t['p50'] for t in ts]), 'p90': med([t['p90'] for t in ts]),
               'p99': med([t['p99'] for t in ts]), 'p999': med([t['p999'] for t in ts]),
               'max': max([t['max'] for t in ts]) if ts else None,
               'p99_rounds': [t['p99'] for t in ts],
               'stats_p50': med([t['stats']['late_p50'] for t in ts]),
               'stats_p99': med([t['stats']['late_p99'] for t in ts]),
               'calls': [t['calls'] for t in ts], 'expected': [t['expected'] for t in ts],
               'missed': [t['missed'] for t in ts],
               'stats_missed': [t['stats']['missed'] for t in ts],
               'off_grid': sum(t['off_grid'] or 0 for t in ts),
               'early': sum(t['early'] or 0 for t in ts),
               'window_s': sum(r['window_s'] for r in good),
               'cpu_percent': cpu_stat, 'cpu_schedstat_percent': cpu_sched,
               'cpu_rounds': [None if not r['cpu'] else 100.0 * r['cpu']['stat_s'] /
                              r['cpu']['wall_s'] for r in good],
               'policy': ts[0]['stats']['policy'] if ts else None,
               'gil_on_runs': sum(1 for r in rs if gil_on(r))}
        if variant:
            rec['variant'] = variant
        if any(r['pythons'] for r in good):
            rec['timer_calls'] = [r['pythons'][0]['calls'] for r in good]
            rec['timer_missed'] = [r['pythons'][0]['stats']['missed'] for r in good]
        out.append(rec)
    return out


def gil_on(r):
    gil = r.get('gil') or {}
    return bool(gil.get('after_import') or gil.get('at_end'))


def cyclictest_figures(native_runs):
    groups = {}
    for r in native_runs:
        if r['cell'] == 'cyclictest':
            groups.setdefault(r['interval_ms'], []).append(r)
    out = []
    for interval in sorted(groups, reverse=True):
        rs = sorted(groups[interval], key=lambda r: r.get('round', 0))
        good = [r for r in rs if 'failed' not in r]
        cpu_stat, cpu_sched = pooled([r['cpu'] for r in good])
        out.append({'interval_ms': interval, 'rounds': len(rs),
                    'failed_runs': len(rs) - len(good),
                    'p50': med([r['p50'] for r in good]), 'p99': med([r['p99'] for r in good]),
                    'p999': med([r['p999'] for r in good]),
                    'max': max([r['max'] for r in good]) if good else None,
                    'p99_rounds': [r['p99'] for r in good],
                    'late_cycles': [r['late_cycles'] for r in good],
                    'cycles': sum(r['cycles'] for r in good),
                    'cpu_percent': cpu_stat, 'cpu_schedstat_percent': cpu_sched})
    return out


def spread_of(values):
    values = [v for v in values if v is not None]
    if not values:
        return [None, None, None]
    return [min(values), median(values), max(values)]


def by_interval(per):
    groups = {}
    for p in per:
        groups.setdefault(p['interval_ms'], []).append(p)
    return [{'interval_ms': ms, 'timers': len(ps),
             'p50_spread': spread_of([p['p50'] for p in ps]),
             'p99_spread': spread_of([p['p99'] for p in ps]),
             'missed': sum(p['missed'] for p in ps)} for ms, ps in sorted(groups.items())]


def many_figures(native_runs):
    """The 16 NativeTimers and 16 Python Timers, and the Python Timers
    alone: per timer (by its place in the start order) the median over
    the rounds of its p50 and p99; their spread by interval."""
    out = []
    variants = sorted(set(r.get('variant') or '' for r in native_runs))
    for cell, variant in [(c, v) for v in variants for c in ('many', 'many-alone')]:
        rs = [r for r in native_runs if r['cell'] == cell and (r.get('variant') or '') == variant]
        if not rs:
            continue
        good = [r for r in rs if 'failed' not in r]
        rec = {'cell': cell, 'python': rs[0]['python'], 'rounds': len(rs),
               'failed_runs': len(rs) - len(good),
               'window_s': sum(r['window_s'] for r in good),
               'loop_rate': med([r['loop_rate'] for r in good]),
               'gil_on_runs': sum(1 for r in rs if gil_on(r))}
        for kind in ('natives', 'pythons'):
            n = min([len(r[kind]) for r in good]) if good else 0
            per = []
            for i in range(n):
                ts = [r[kind][i] for r in good]
                p50 = 'p50' if kind == 'natives' else 'grid_p50'
                p99 = 'p99' if kind == 'natives' else 'grid_p99'
                top = 'max' if kind == 'natives' else 'grid_max'
                per.append({'interval_ms': ts[0]['interval_ms'],
                            'p50': med([t[p50] for t in ts]), 'p99': med([t[p99] for t in ts]),
                            'max': max(t[top] for t in ts),
                            'missed': sum(t['missed'] or 0 for t in ts),
                            'stats_missed': sum(t['stats']['missed'] if 'stats' in t
                                                else t['stats_missed'] for t in ts)})
            rec[kind] = {'timers': n, 'per_timer': per, 'by_interval': by_interval(per),
                         'p50_spread': spread_of([p['p50'] for p in per]),
                         'p99_spread': spread_of([p['p99'] for p in per]),
                         'missed': sum(p['missed'] for p in per)}
        cpu_stat, cpu_sched = pooled([r['cpu'] for r in good])
        rec['cpu_percent'], rec['cpu_schedstat_percent'] = cpu_stat, cpu_sched
        if variant:
            rec['variant'] = variant
        out.append(rec)
    return out


def native_figures(native_runs):
    """Every figure of the NativeTimer's cells over the rounds, by kind."""
    return {'one': one_figures(native_runs), 'cyclictest': cyclictest_figures(native_runs),
            'many': many_figures(native_runs)}
