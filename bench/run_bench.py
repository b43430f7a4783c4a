"""Periodic-callback timing: tikkel beside the alternatives and the kernel.

    python2.7 bench/run_bench.py [--seconds 5] [--out bench/results]

Runs every backend at 1, 10 and 20 ms with the main thread idle and busy,
cyclictest (rt-tests) at the same intervals as the kernel's limit, the lock
cost of each backend, tikkel's worker CPU per tick and its settling after a
slow-down. Prints a table and a 'RESULT {json}' line per run, and writes
results.json beside the chart, which bench/chart.py draws.

    python2.7 bench/run_bench.py --soak 600

runs tikkel at 10 ms for that many seconds and compares the first calls'
lateness with the last ones'.

Lateness: call k's start minus its deadline. The deadlines are those the
backend keeps (start + k * interval; for tikkel, its own schedule, doubled
intervals included), with the start placed so that the earliest call is on
time. That leaves out a delay that every call shares and keeps all that
varies. cyclictest's own latencies are aligned the same way (less its
minimum).
"""
import json
import multiprocessing
import optparse
import os
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get('TIKKEL_BUILD_DIR', os.path.join(ROOT, 'build'))
STANDIN = os.path.join(ROOT, 'tests', 'fixtures', 'numeric_standin')
TIMERS = os.path.join(HERE, 'timers.py')

BACKENDS = ['tikkel', 'thread', 'thread-rr', 'setitimer', 'timer-chain']
LABELS = {
    'tikkel': 'tikkel',
    'thread': 'Python thread, deadlines',
    'thread-rr': 'same, SCHED_RR 50',
    'setitimer': 'setitimer + handler',
    'timer-chain': 'threading.Timer chain',
    'cyclictest': 'cyclictest --laptop',
}
INTERVALS = [1, 10, 20]
LOADS = ['idle', 'busy']
MAX_INTERVAL_S = 2147483.647


def child_env():
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([BUILD, STANDIN])
    return env


def run_child(*args):
    out = subprocess.check_output([sys.executable, TIMERS] + [str(a) for a in args],
                                  env=child_env())
    return json.loads(out.strip().splitlines()[-1])


# --- deadlines and statistics ---------------------------------------------

def tikkel_schedule(starts, ends, interval):
    """The deadlines tikkel's worker kept, rebuilt from when each call
    started and ended: the interval doubles when a call ends on or after
    the next deadline. The origin is placed, call by call, so that no call
    comes before its deadline; since the worker's deadlines fall on whole
    milliseconds of its own clock, a call that ended within that small
    uncertainty of a deadline may be judged either way, and the count of
    doublings is checked against the module's slow-down lines."""
    rel, t0 = [0.0], starts[0]
    nxt, cur, doublings = interval, interval, 0
    for k in range(len(starts)):
        t0 = min(t0, starts[k] - rel[k])
        if k + 1 == len(starts):
            break
        rel.append(nxt)
        if ends[k] >= t0 + nxt:
            cur = min(cur * 2, MAX_INTERVAL_S)
            doublings += 1
        nxt += cur
    return [t0 + r for r in rel], doublings


def lateness(run):
    starts, interval = run['starts'], run['interval_ms'] / 1000.0
    if not starts:
        return [], 0
    if run['backend'] == 'tikkel':
        d, doublings = tikkel_schedule(starts, run['ends'], interval)
    else:
        t0 = min(s - k * interval for k, s in enumerate(starts))
        d = [t0 + k * interval for k in range(len(starts))]
        doublings = 0
    return [(s - x) * 1e6 for s, x in zip(starts, d)], doublings


def percentile(sorted_values, p):
    if not sorted_values:
        return float('nan')
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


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
    late, doublings = lateness(run)
    s = sorted(late)
    expected = int(round(run['seconds'] / (run['interval_ms'] / 1000.0)))
    in_window = sum(1 for t in run['starts'] if t < run['seconds'])
    return {
        'backend': run['backend'], 'interval_ms': run['interval_ms'],
        'load': run['load'],
        'p50': percentile(s, 50), 'p99': percentile(s, 99),
        'p999': percentile(s, 99.9), 'max': s[-1] if s else float('nan'),
        'calls': in_window, 'expected': expected,
        'drift_us_per_call': drift_per_call(late),
        'cpu_percent': 100.0 * run['cpu_seconds'] / run['wall'],
        'slowdown_lines': len(run.get('slowdowns', [])),
        'doublings_rebuilt': doublings,
        # for the chart: the distribution at fixed percentiles
        'quantiles': [percentile(s, p) for p in QUANTILES],
    }


QUANTILES = [0, 10, 25, 50, 75, 90, 95, 99, 99.5, 99.9, 100]


# --- cyclictest ----------------------------------------------------------

def cyclictest(interval_ms, seconds):
    loops = int(round(seconds * 1000 / interval_ms))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.check_output(
        ['cyclictest', '--laptop', '-q', '-p', '50', '--policy=rr',
         '-i', str(int(interval_ms * 1000)), '-l', str(loops), '-h', '20000'],
        stderr=open(os.devnull, 'w'))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    hist, overflow, maximum = [], 0, None
    for line in out.splitlines():
        if line.startswith('# Max Latencies:'):
            maximum = int(line.split()[-1])
        elif line.startswith('# Histogram Overflows:'):
            overflow = int(line.split()[-1])
        elif line and not line.startswith('#'):
            us, count = line.split()
            hist.extend([int(us)] * int(count))
    hist.extend([maximum] * overflow)
    hist.sort()
    low = hist[0]
    s = [v - low for v in hist]
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {
        'backend': 'cyclictest', 'interval_ms': interval_ms, 'load': 'idle',
        'p50': percentile(s, 50), 'p99': percentile(s, 99),
        'p999': percentile(s, 99.9), 'max': s[-1],
        'raw_min': low, 'calls': len(hist), 'expected': loops,
        'drift_us_per_call': 0.0, 'cpu_percent': 100.0 * cpu / seconds,
        'cpu_per_cycle_us': 1e6 * cpu / loops,
        'slowdown_lines': 0, 'doublings_rebuilt': 0,
        'quantiles': [percentile(s, p) for p in QUANTILES],
    }


def have_cyclictest():
    try:
        subprocess.call(['cyclictest', '--help'], stdout=open(os.devnull, 'w'),
                        stderr=subprocess.STDOUT)
        return True
    except OSError:
        return False


# --- lock cost -----------------------------------------------------------

def lock_cost(backend, segments):
    r = run_child('--lock-cost', backend, segments)
    # Each 'on' segment against the mean of the 'off' segments on either
    # side of it, so that a slow drift of the machine's speed cancels.
    off, on = r['rates']['off'], r['rates']['on']
    ratios = sorted(on[i] / ((off[i] + off[i + 1]) / 2.0)
                    for i in range(len(on) - 1))
    return {'backend': backend,
            'slowdown_percent': 100.0 * (1 - percentile(ratios, 50))}


# --- output ---------------------------------------------------------------

def emit(kind, record):
    record = dict(record, kind=kind)
    print('RESULT ' + json.dumps(record, sort_keys=True))
    sys.stdout.flush()
    return record


def fmt(v):
    return '%.0f' % v if v == v else '-'


def table(timings, costs):
    lines = ['%-26s %5s %5s %8s %8s %8s %9s %13s %9s %6s' % (
        'backend', 'ms', 'main', 'p50 us', 'p99 us', 'p99.9 us', 'max us',
        'calls/expect', 'drift us', 'cpu %')]
    for t in timings:
        lines.append('%-26s %5s %5s %8s %8s %8s %9s %13s %9.2f %6.1f' % (
            LABELS[t['backend']], t['interval_ms'], t['load'], fmt(t['p50']),
            fmt(t['p99']), fmt(t['p999']), fmt(t['max']),
            '%d/%d' % (t['calls'], t['expected']), t['drift_us_per_call'],
            t['cpu_percent']))
    lines.append('')
    lines.append('Main-loop slowdown with the timer at 1 ms (alternating segments):')
    for c in costs:
        lines.append('  %-26s %6.2f %%' % (
            LABELS.get(c['backend'], 'no timer (noise floor)'),
            c['slowdown_percent']))
    return '\n'.join(lines)


def main():
    parser = optparse.OptionParser()
    parser.add_option('--seconds', type=float, default=5.0)
    parser.add_option('--out', default=os.path.join(HERE, 'results'))
    parser.add_option('--soak', type=float, default=0)
    opts, _ = parser.parse_args()
    if not os.path.exists(os.path.join(BUILD, 'tikkel.so')):
        sys.exit('build first: cmake -S . -B build && cmake --build build')
    if opts.soak:
        return soak(opts.soak)
    if not have_cyclictest():
        sys.stderr.write('cyclictest not found (apt-get install rt-tests): '
                         'the kernel\'s limit is left out\n')
    D = opts.seconds
    timings = []
    for interval in INTERVALS:
        if have_cyclictest():
            timings.append(emit('timing', cyclictest(interval, D)))
        for load in LOADS:
            for backend in BACKENDS:
                run = run_child(backend, interval, D, load)
                timings.append(emit('timing', summarise(run)))
    costs = [emit('lock_cost', lock_cost(b, 60)) for b in ['none'] + BACKENDS]
    extra = []
    for interval in (1, 10):
        r = run_child('--worker-cpu', interval, 3)
        rec = {'interval_ms': interval,
               'worker_cpu_per_tick_us': r['worker_cpu_per_tick_us']}
        if have_cyclictest():
            rec['cyclictest_cpu_per_cycle_us'] = cyclictest(interval, 3)['cpu_per_cycle_us']
        extra.append(emit('worker_cpu', rec))
    # A callback of 15 ms at 10 ms: two doublings (10 to 20 to 40), then
    # calls every 40 ms; lateness after settling.
    run = run_child('tikkel', 10, D, 'idle', 15)
    late, doublings = lateness(run)
    settled = sorted(late[3:])
    extra.append(emit('slowdown', {
        'interval_ms': 10, 'work_ms': 15, 'doublings': doublings,
        'lines': run['slowdowns'],
        'settled_period_ms': 1000 * (run['starts'][-1] - run['starts'][-2]),
        'settled_p99': percentile(settled, 99)}))
    print('')
    print(table(timings, costs))
    for e in extra:
        if e['kind'] == 'worker_cpu':
            print('tikkel worker CPU per tick at %d ms: %.1f us (cyclictest: %s us per cycle)' % (
                e['interval_ms'], e['worker_cpu_per_tick_us'],
                '%.1f' % e['cyclictest_cpu_per_cycle_us']
                if 'cyclictest_cpu_per_cycle_us' in e else '-'))
        else:
            print('slow callback (15 ms at 10 ms): %d doublings, settled period %.0f ms, p99 after settling %.0f us' % (
                e['doublings'], e['settled_period_ms'], e['settled_p99']))
    if not os.path.isdir(opts.out):
        os.makedirs(opts.out)
    with open(os.path.join(opts.out, 'results.json'), 'w') as f:
        json.dump({'timings': timings, 'lock_cost': costs, 'extra': extra,
                   'machine': machine()}, f, indent=1, sort_keys=True)
    print('\nwrote %s' % os.path.join(opts.out, 'results.json'))


def machine():
    model = ''
    for line in open('/proc/cpuinfo'):
        if line.startswith('model name'):
            model = line.split(':', 1)[1].strip()
            break
    return '%s, %d cores, %s' % (model, multiprocessing.cpu_count(),
                                 os.uname()[2])


def soak(seconds):
    run = run_child('tikkel', 10, seconds, 'idle')
    late, doublings = lateness(run)
    n = min(1000, len(late) // 4)
    first, last = sorted(late[:n]), sorted(late[-n:])
    expected = int(round(seconds / 0.010))
    in_window = sum(1 for t in run['starts'] if t < seconds)
    emit('soak', {'seconds': seconds, 'calls': in_window, 'expected': expected,
                  'doublings': doublings,
                  'first_p99': percentile(first, 99), 'last_p99': percentile(last, 99),
                  'first_max': first[-1], 'last_max': last[-1],
                  'drift_us_per_call': drift_per_call(late)})


if __name__ == '__main__':
    main()
