"""Periodic-callback timing: tikkel beside setitimer, a real-time Python
thread and the kernel's own sleep (cyclictest), in interleaved rounds.

    python bench/run_bench.py [--rounds 5] [--seconds 3] [--seed N] [--quick]
                              [--python 2.7] [--busy-python 3.9,3.12,3.13,3.13t]
                              [--starts 50] [--intervals 2,10]
                              [--sweep 3.12:3,4,5,6,8] [--variant NAME=DIR ...]
                              [--timers-only] [--no-timers]
                              [--native-only] [--no-native]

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
where each interpreter is. The start cell starts tikkel and setitimer
--starts times each under every interpreter, each start beside a main
thread busy from the start on (starts.py). The sweep runs tikkel and
setitimer in busy cells at more intervals under one interpreter (by
default 3.12 at 3, 4, 5, 6 and 8 ms, where the build has its module), so
that an interval where the worker waits elsewhere shows. A variant
(--variant NAME=DIR, repeatable) is tikkel from another build directory,
"tikkel, NAME", run in every cell where tikkel runs (the sweep's too),
interleaved with the rest: the way to set options of the wait beside each
other, each with its lateness and its CPU per tick.

The Timer objects of tikkel_timers (timer_cells.py): "timer", one Timer,
beside the other backends in the 2 and 10 ms cells, and cells of their
own (500 and 250 us; 16 Timers; 200 Timers), interleaved with the rest.
--timers-only runs those and the 2 and 10 ms cells of tikkel, setitimer
and the Timer alone (by default under 2.7, and busy under 3.12 and 3.13t),
and writes timers.json instead of results.json; --no-timers leaves the
Timer out.

The NativeTimer of tikkel_timers (native_cells.py): one NativeTimer beside
a main thread idle, busy, or in one C call that holds the interpreter lock,
from 20 us to 10 ms, and 16 NativeTimers beside 16 Timers, each calling a C
function of the benchmark's own (native_lib.c, built at run time with the
system's cc), beside cyclictest at the same intervals, interleaved with the
rest. --native-only runs those alone and writes native.json instead of
results.json; --no-native leaves them out.

Where each part is:

    children.py   the interpreters and the child processes (timers.py)
    backends.py   each backend's schedule, a run's lateness and CPU per tick
    rounds.py     what a round runs, in which order; the short figures over
                  the rounds; the one-off measurements after the rounds
    cells.py      the cells: each backend's medians over the rounds
    starts.py     the start cell: each start's first calls, and the figures
                  over the starts
    timer_cells.py  the Timer's cells: its jobs, each run's lateness against
                  the Timer's grid and placed, the figures over the rounds
                  (its child: timer_child.py)
    timer_report.py the Timer's cells as printed, their targets, their
                  Markdown tables
    native_cells.py the NativeTimer's cells: its jobs, its C library, each
                  run's figures, cyclictest's CPU, the figures over the
                  rounds (its child: native_child.py)
    native_report.py the NativeTimer's cells as printed, their targets,
                  their Markdown tables
    report.py     the table, the short figures and the targets it prints
    markdown.py   the Markdown tables of a results.json (--markdown)
    results.py    the RESULT lines and results.json
    stats.py      percentiles, medians, drift

Prints a table, a 'RESULT {json}' line per figure and a check of the
targets; writes results.json, from which bench/chart.py draws the chart.

    python bench/run_bench.py --soak 600

runs tikkel at 10 ms for that many seconds and compares the first calls'
lateness with the last ones'.
"""
from __future__ import print_function

import json
import multiprocessing
import optparse
import os
import random
import shutil
import sys
import time

from backends import BACKENDS, EARLY_CALLS, have_cyclictest, tikkel_rebuild
from children import BUILD, HERE, Python, built_pythons, from_checkout, run_child, version_key
from markdown import markdown
from native_cells import build_library, native_figures, native_jobs, native_seconds
from native_report import native_markdown, native_targets, native_text
from report import cell_table, extras_text, start_table, start_targets, targets, targets_text
from results import emit, write_results
from cells import cells_of
from rounds import INTERVALS, estimate_minutes, extras, round_jobs, run_rounds, short_figures

# The sweep's interpreter and intervals by default (--sweep).
SWEEP = '3.12:3,4,5,6,8'
from starts import START_INTERVAL_MS, start_cells
from stats import drift_per_call, percentile
from timer_cells import timer_figures, timer_jobs, timer_seconds
from timer_report import timer_targets, timer_text

# The interpreters whose busy cells run by default beside those of --python
# (report.py holds the busy targets for those of them with a lock).
BUSY_PYTHONS = ['3.9', '3.12', '3.13', '3.13t']
# --timers-only: the busy cells' interpreters by default, and the backends
# of the 2 and 10 ms cells that run beside the Timer.
TIMERS_ONLY_BUSY = '3.12,3.13t'
TIMERS_ONLY_BACKENDS = ['tikkel', 'setitimer', 'cyclictest']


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


def parse_sweep(option, built):
    """--sweep PY:MS,MS,...: the interpreter and its intervals, or none
    ('', or the default where the build has no module for its
    interpreter)."""
    if not option:
        return []
    version, _, intervals = option.partition(':')
    if option == SWEEP and version not in built:
        sys.stderr.write('sweep left out: the build made no module for Python %s\n' % version)
        return []
    py = Python(version)
    if not os.path.exists(py.module):
        sys.exit('no module for Python %s at %s' % (py.version, py.module))
    return [(py, [int(i) for i in intervals.split(',') if i])]


def parse_variants(named):
    """--variant NAME=DIR: (name, build directory), each with a module."""
    out = []
    for one in named or []:
        name, _, build = one.partition('=')
        if not name or not build or not os.path.isdir(build):
            sys.exit('--variant wants NAME=DIR with a build directory, not %r' % one)
        out.append((name, os.path.abspath(build)))
    return out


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
    parser.add_option('--starts', type=int, default=50,
                      help='starts of each backend under each interpreter in the start '
                           'cell (spread over the rounds; 0 for none)')
    parser.add_option('--no-extras', action='store_true',
                      help='the timing cells only, without the short measurements')
    parser.add_option('--compare-build', metavar='DIR',
                      help='an earlier build directory: its module for the interpreters of '
                           'every cell runs there as "tikkel, earlier build", beside and not '
                           'among the others')
    parser.add_option('--intervals', default=','.join(str(i) for i in INTERVALS),
                      help='the intervals of the timing cells, ms (default %default)')
    parser.add_option('--sweep', default=SWEEP,
                      help='PY:MS,MS,...: busy cells of tikkel and setitimer at more '
                           'intervals under one interpreter (default %default; "" for none)')
    parser.add_option('--variant', action='append', dest='variants_named', metavar='NAME=DIR',
                      help='tikkel from another build directory, beside tikkel in each of '
                           'its cells (repeatable)')
    parser.add_option('--timers-only', action='store_true',
                      help='the Timer\'s cells only, beside the 2 and 10 ms cells of '
                           'tikkel and setitimer (busy cells by default under %s); '
                           'writes timers.json' % TIMERS_ONLY_BUSY)
    parser.add_option('--no-timers', action='store_true',
                      help='leave the Timer objects of tikkel_timers out')
    parser.add_option('--native-only', action='store_true',
                      help='the NativeTimer\'s cells only, beside cyclictest; writes '
                           'native.json')
    parser.add_option('--no-native', action='store_true',
                      help='leave the NativeTimer of tikkel_timers out')
    parser.add_option('--out', default=os.path.join(HERE, 'results'))
    parser.add_option('--soak', type=float, default=0)
    parser.add_option('--markdown', metavar='RESULTS_JSON',
                      help='print the tables of a finished run in Markdown')
    opts, _ = parser.parse_args()
    if opts.markdown:
        with open(opts.markdown) as f:
            print(markdown(json.load(f)))
        return
    opts.intervals = [int(i) for i in opts.intervals.split(',') if i]
    opts.variants = parse_variants(opts.variants_named)
    if opts.quick:
        opts.rounds, opts.seconds = 1, 1.0
        opts.starts = min(opts.starts, 10)
    if opts.timers_only:
        opts.no_extras, opts.starts, opts.no_timers = True, 0, False
        opts.sweep, opts.no_native = '', True
        if opts.busy_python is None:
            opts.busy_python = TIMERS_ONLY_BUSY
    if opts.native_only:
        opts.no_extras, opts.starts, opts.no_timers = True, 0, True
        opts.sweep, opts.no_native = '', False
        if opts.busy_python is None:
            opts.busy_python = ''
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
    sweep = parse_sweep(opts.sweep, built_pythons())
    cyclic = have_cyclictest()
    if not cyclic:
        sys.stderr.write('cyclictest not found (apt-get install rt-tests): '
                         'the kernel\'s own sleep is left out\n')
    pythons = primary + busy_extra
    jobs = round_jobs(opts, primary, busy_extra, cyclic, sweep)
    if opts.timers_only:
        jobs = [j for j in jobs if j[0] == 'timing' and j[2] in TIMERS_ONLY_BACKENDS]
    if opts.native_only:
        jobs = []
    timer_left = []
    if not opts.no_timers:
        more, timer_left = timer_jobs(opts, jobs, primary, busy_extra)
        jobs += more
        if timer_left:
            sys.stderr.write('Timer cells left out for Python %s: the build made no '
                             'tikkel_timers for them\n' % ', '.join(timer_left))
    native_left, native_lib, opts.native_lib = [], None, None
    if not opts.no_native:
        native_lib, opts.native_lib = build_library()
        if native_lib is None:
            sys.stderr.write('NativeTimer cells left out: their C library did not build '
                             '(%s)\n' % opts.native_lib)
        else:
            more, native_left = native_jobs(opts, pythons, cyclic)
            jobs += more
            if native_left:
                sys.stderr.write('NativeTimer cells left out for Python %s: the build made '
                                 'no tikkel_timers for them\n' % ', '.join(native_left))
    config = {'seed': opts.seed, 'rounds': opts.rounds, 'seconds': opts.seconds,
              'python': [p.version for p in primary],
              'busy_python': [p.version for p in busy_extra],
              'busy_python_left_out': busy_skipped,
              'interpreters': dict((p.version, p.described()) for p in pythons + [
                  j[1] for j in jobs if j[0] == 'native' and j[2] != 'cyclictest']),
              'intervals_ms': opts.intervals,
              'sweep': [[p.version, i] for p, i in sweep],
              'variants': [[n, from_checkout(b)] for n, b in opts.variants],
              'backends': BACKENDS + (['cyclictest'] if cyclic else []),
              'jobs_per_round': len(jobs),
              'starts': opts.starts, 'start_interval_ms': START_INTERVAL_MS,
              'build': from_checkout(BUILD),
              'compare_build': opts.compare_build and from_checkout(opts.compare_build),
              'load_before': load_average(), 'quick': bool(opts.quick),
              'timers': not opts.no_timers, 'timers_only': bool(opts.timers_only),
              'timer_seconds': timer_seconds(opts), 'timer_left_out': timer_left,
              'native': native_lib is not None, 'native_only': bool(opts.native_only),
              'native_seconds': native_seconds(opts), 'native_left_out': native_left,
              'native_pythons': sorted(set(j[1].version for j in jobs
                                           if j[0] == 'native' and j[2] != 'cyclictest'),
                                       key=version_key),
              'started': time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}
    print('seed %d; %d rounds of %g s runs; Python %s, busy cells also %s%s; '
          '%d runs a round, about %.0f minutes; load %s' % (
              opts.seed, opts.rounds,
              native_seconds(opts) if opts.native_only else opts.seconds,
              ','.join(config['native_pythons'] if opts.native_only else config['python']),
              ','.join(config['busy_python']) or '-',
              ' (left out: %s)' % ','.join(busy_skipped) if busy_skipped else '',
              len(jobs), estimate_minutes(opts, jobs, pythons), config['load_before']))
    sys.stdout.flush()
    t_start = time.time()
    timer_runs, native_runs = [], []
    try:
        runs, shorts, starts = run_rounds(opts, jobs, timer_runs, native_runs)
    finally:
        if native_lib is not None:
            shutil.rmtree(native_lib, True)
    cells = [emit('cell', c) for c in cells_of(runs)]
    timer = timer_figures(cells, runs, timer_runs)
    for kind in sorted(timer):
        timer[kind] = [emit('timer_' + kind, f) for f in timer[kind]]
    native = native_figures(native_runs)
    for kind in sorted(native):
        native[kind] = [emit('native_' + kind, f) for f in native[kind]]
    starters = [emit('start_cell', c) for c in start_cells(starts)]
    extra = short_figures(shorts)
    if not opts.no_extras:
        for py in pythons:
            extra.extend(extras(opts, py, cyclic and py is primary[0]))
    checks = [emit('target', c) for c in targets(cells, extra, [p.version for p in pythons])
              + start_targets(starters) + timer_targets(timer) + native_targets(native)]
    config['load_after'] = load_average()
    config['minutes'] = (time.time() - t_start) / 60.0
    print('')
    print('Medians over %d rounds (seed %d); p99 range over the rounds; worst: runs that fell '
          'behind for good within %d calls; slow-downs and lost ticks per run; CPU per tick '
          'of the calling thread; tikkel against cyclictest (idle p50), the best other (idle '
          'p99) or setitimer (busy).' % (opts.rounds, opts.seed, EARLY_CALLS))
    print(cell_table(cells))
    if any(timer.values()):
        print('')
        print(timer_text(timer))
    if any(native.values()):
        print('')
        print(native_text(native))
    failed = (sum(1 for r in runs if 'failed' in r) + sum(1 for r in shorts if 'failed' in r)
              + sum(1 for r in starts if 'failed' in r)
              + sum(1 for r in timer_runs if 'failed' in r)
              + sum(1 for r in native_runs if 'failed' in r))
    if failed:
        print('\n%d of %d runs failed (each counts as worst; their errors are on stderr)' % (
            failed, len(runs) + len(shorts) + len(starts) + len(timer_runs)
            + len(native_runs)))
    if starters:
        print('')
        print('Starts beside a busy main thread, %d ms: lateness of the first calls against '
              'each start\'s own schedule; to the first call: from the start, less the '
              'interval it was due after; behind: starts that slowed down (tikkel) or lost '
              'a tick (setitimer) within 10 calls.' % START_INTERVAL_MS)
        print(start_table(starters))
    print('')
    print(extras_text(extra))
    print('')
    print('Targets:')
    print(targets_text(checks))
    results = {'config': config, 'cells': cells, 'runs': runs, 'shorts': shorts,
               'extra': extra, 'targets': checks, 'starts': starts, 'start_cells': starters,
               'timer_runs': timer_runs, 'timer_figures': timer, 'machine': machine()}
    if native_runs:
        results.update(native_runs=native_runs, native_figures=native)
    path = write_results(opts.out, results,
                         'timers.json' if opts.timers_only else
                         'native.json' if opts.native_only else 'results.json')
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
