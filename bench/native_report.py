"""What a run prints of the NativeTimer's cells (native_cells.py), their
targets with the figures of the same run, and their Markdown tables."""

from native_cells import FASTER_INTERVALS_MS
from report import fmt
from stats import INF
from timer_report import interval_name, pair, spread_text

P50_US = 1.0                # p50 at 100 us, 1 ms and 10 ms
HOLD_P99_ABOVE_IDLE_US = 5.0
CALLS_WITHIN = 1            # the hold's calls: every grid point of it, +-1
FAST_CPU_PERCENT = 30.0
LOAD_CPU_PERCENT = {1: 4.0, 10: 1.0}
MANY_P99_US = 20.0
# The Python Timers beside the NativeTimers as good as alone: within 10 %,
# and the figures are whole microseconds, so 1 us passes at any size.
ALONE_SHARE = 1.10
ALONE_FLOOR_US = 1.0


MAIN = {'idle': 'idle main', 'busy': 'busy main', 'hold': 'main in a lock-holding C call'}


def fine(v):
    """A lateness below 10 us to a tenth, others whole."""
    return fmt(v, '%.1f') if v is not None and v < 10 else fmt(v)


def us(v):
    return fine(v) + ('' if v is None or v != v or v == INF else ' us')


def percent(v):
    return fmt(v, '%.1f %%')


def per_run(values):
    return ','.join('-' if v is None else str(v) for v in values)


def cpu_text(f):
    return '%s (schedstat %s)' % (percent(f.get('cpu_percent')),
                                 percent(f.get('cpu_schedstat_percent')))


def find(figs, python, cell, interval, load, variant=None):
    return next((f for f in figs['one'] if f['python'] == python and f['cell'] == cell
                 and f['interval_ms'] == interval and f['load'] == load
                 and f.get('variant') == variant), None)


def cyclic(figs, interval):
    return next((c for c in figs['cyclictest'] if c['interval_ms'] == interval), None)


def at_most(v, bound):
    return v is not None and bound is not None and v == v and v <= bound


def as_good(with_, alone):
    """A figure beside the NativeTimers against the same alone."""
    if with_ is None or alone is None:
        return False
    return with_ <= max(ALONE_SHARE * alone, alone + ALONE_FLOOR_US)


def native_targets(figs):
    """Each target of the NativeTimer's cells with the figure of this run."""
    checks = []

    def check(what, measured, met, kind='target'):
        checks.append({'target': what, 'measured': measured, 'level': kind,
                       'met': None if met is None else bool(met)})

    def cell_name(f):
        return '%s %s, NativeTimer at %s' % (f['python'], MAIN[f['load']],
                                             interval_name(f['interval_ms']))

    # The targets hold for the build itself; a variant's figures are shown
    # beside them in the tables.
    one = [f for f in figs['one'] if not f.get('variant')]
    for f in one:
        if f['cell'] != 'hold' or f['load'] != 'hold':
            continue
        head = cell_name(f) + ', a Python Timer beside'
        nominal = int(round(f['window_s'] / f['rounds'] / (f['interval_ms'] / 1000.0))) \
            if f['rounds'] else None
        ok = (not f['failed_runs'] and all(abs(c - nominal) <= CALLS_WITHIN for c in f['calls'])
              and all(m == 0 for m in f['missed']))
        check('%s: %s calls (+-%d) in each run, 0 missed' % (head, nominal, CALLS_WITHIN),
              'calls per run %s (grid points %s), missed %s (stats() %s)' % (
                  per_run(f['calls']), per_run(f['expected']), per_run(f['missed']),
                  per_run(f['stats_missed'])), ok)
        idle = find(figs, f['python'], 'hold', f['interval_ms'], 'idle')
        ref = idle['p99'] if idle else None
        check('%s: p99 <= the idle main\'s + %g us' % (head, HOLD_P99_ABOVE_IDLE_US),
              'p99 %s vs idle %s (stats() %s vs %s)' % (
                  us(f['p99']), us(ref), us(f['stats_p99']),
                  us(idle['stats_p99'] if idle else None)),
              ref is not None and at_most(f['p99'], ref + HOLD_P99_ABOVE_IDLE_US))
        check('%s: what the Python Timer did meanwhile' % head,
              'calls during the hold per run %s, missed %s' % (
                  per_run(f.get('timer_calls', [])), per_run(f.get('timer_missed', []))),
              None, 'info')
    for f in one:
        if f['cell'] == 'hold':
            continue
        head = cell_name(f)
        c = cyclic(figs, f['interval_ms'])
        cyc = c['p99'] if c else None
        if f['cell'] == 'fast' and f['interval_ms'] not in FASTER_INTERVALS_MS:
            check('%s: p50 <= %g us' % (head, P50_US), 'p50 %s (stats() %s)' % (
                us(f['p50']), us(f['stats_p50'])), at_most(f['p50'], P50_US))
            check('%s: p99 <= cyclictest -i %d\'s' % (head, round(1000 * f['interval_ms'])),
                  'p99 %s vs cyclictest %s' % (us(f['p99']), us(cyc)), at_most(f['p99'], cyc))
            late = sum(c['late_cycles']) if c else None
            missed = sum(m or 0 for m in f['missed'])
            check('%s: missed <= cyclictest\'s cycles an interval late' % head,
                  '%d missed (per run %s) vs %s late cycles (per run %s)' % (
                      missed, per_run(f['missed']), late,
                      per_run(c['late_cycles']) if c else '-'),
                  late is not None and not f['failed_runs'] and missed <= late)
            check('%s: the worker\'s CPU <= %g %% of a core' % (head, FAST_CPU_PERCENT),
                  '%s; cyclictest %s' % (cpu_text(f), cpu_text(c) if c else '-'),
                  at_most(f['cpu_percent'], FAST_CPU_PERCENT))
        elif f['cell'] == 'fast':
            check('%s: beside cyclictest -i %d' % (head, round(1000 * f['interval_ms'])),
                  'p50 / p99 %s / %s, missed %d, CPU %s; cyclictest %s / %s, %s late '
                  'cycles, CPU %s' % (
                      fine(f['p50']), fine(f['p99']), sum(m or 0 for m in f['missed']),
                      cpu_text(f), fmt(c['p50'] if c else None), fmt(cyc),
                      sum(c['late_cycles']) if c else '-', cpu_text(c) if c else '-'),
                  None, 'info')
        else:
            check('%s: p50 <= %g us' % (head, P50_US), 'p50 %s (stats() %s)' % (
                us(f['p50']), us(f['stats_p50'])), at_most(f['p50'], P50_US))
            check('%s: p99 <= cyclictest -i %d\'s' % (head, round(1000 * f['interval_ms'])),
                  'p99 %s vs cyclictest %s' % (us(f['p99']), us(cyc)), at_most(f['p99'], cyc))
            bound = LOAD_CPU_PERCENT.get(f['interval_ms'])
            check('%s: the worker\'s CPU <= %g %% of a core' % (head, bound),
                  '%s; cyclictest %s; missed %s' % (cpu_text(f), cpu_text(c) if c else '-',
                                                    per_run(f['missed'])),
                  at_most(f['cpu_percent'], bound))
    many = dict((m['cell'], m) for m in figs['many'] if not m.get('variant'))
    if 'many' in many:
        m = many['many']
        head = '%s busy main, %d NativeTimers and %d Python Timers' % (
            m['python'], m['natives']['timers'], m['pythons']['timers'])
        worst = m['natives']['p99_spread'][2]
        check('%s: every NativeTimer\'s p99 <= %g us' % (head, MANY_P99_US),
              'p99 over the NativeTimers %s us (min / median / max)' % spread_text(
                  m['natives']['p99_spread']),
              at_most(worst, MANY_P99_US) and not m['failed_runs'])
        check('%s: no NativeTimer missed a grid point' % head,
              '%d missed over %.1f s' % (m['natives']['missed'], m['window_s']),
              m['natives']['missed'] == 0 and not m['failed_runs'])
        alone = many.get('many-alone')
        if alone:
            for stat, name in ((1, 'median p50'), (1, 'median p99')):
                key = 'p50_spread' if 'p50' in name else 'p99_spread'
                w, a = m['pythons'][key][stat], alone['pythons'][key][stat]
                check('%s: the Python Timers\' %s within 10 %% (or 1 us) of theirs alone' % (
                    head, name), '%s vs %s alone' % (us(w), us(a)), as_good(w, a))
            check('%s: the Python Timers missed no more than alone' % head,
                  '%d vs %d alone; largest p99 %s vs %s' % (
                      m['pythons']['missed'], alone['pythons']['missed'],
                      us(m['pythons']['p99_spread'][2]), us(alone['pythons']['p99_spread'][2])),
                  m['pythons']['missed'] <= alone['pythons']['missed'])
    for f in figs['one'] + figs['many']:
        if f['python'].endswith('t') and f.get('gil_on_runs'):
            check('%s: the GIL stays off' % f['python'], 'on in %d runs' % f['gil_on_runs'],
                  False)
    return checks


def named(f):
    """The interpreter, and the variant where the figures are one's."""
    return f['python'] + (' @' + f['variant'] if f.get('variant') else '')


def one_rows(figs):
    rows = []
    for f in figs['one']:
        rows.append([named(f), f['load'], interval_name(f['interval_ms']),
                     pair(f['p50'], f['p99'], fine),
                     pair(f['p999'], f['max']), pair(f['stats_p50'], f['stats_p99'], fine),
                     per_run(f['calls']), per_run(f['missed']), cpu_text(f),
                     '%s / %s' % (per_run(f['timer_calls']), per_run(f['timer_missed']))
                     if 'timer_calls' in f else '-'])
    return rows


def cyclictest_rows(figs):
    return [[interval_name(c['interval_ms']), pair(c['p50'], c['p99']),
             pair(c['p999'], c['max']), per_run(c['late_cycles']), cpu_text(c)]
            for c in figs['cyclictest']]


def many_rows(figs):
    rows = []
    for m in figs['many']:
        for kind, name in (('natives', 'NativeTimer'), ('pythons', 'Timer')):
            for b in m[kind]['by_interval']:
                rows.append([named(m), 'with the NativeTimers' if m['cell'] == 'many'
                             else 'the Timers alone', name,
                             '%s x %d' % (interval_name(b['interval_ms']), b['timers']),
                             spread_text(b['p50_spread']), spread_text(b['p99_spread']),
                             '%d in %.0f s' % (b['missed'], m['window_s'])])
    return rows


ONE_HEAD = ['py', 'main', 'every', 'p50 / p99', 'p999 / max', 'stats()', 'calls per run',
            'missed', 'CPU, % of a core', 'Python Timer: calls / missed']
CYC_HEAD = ['every', 'p50 / p99', 'p999 / max', 'late cycles per run', 'CPU, % of a core']
MANY_HEAD = ['py', 'run', 'kind', 'interval', 'p50', 'p99', 'missed']


def text_table(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    line = lambda r: '  '.join(str(x).rjust(w) for x, w in zip(r, widths))  # noqa: E731
    return '\n'.join([line(head), '-' * len(line(head))] + [line(r) for r in rows])


def native_text(figs):
    """The NativeTimer's cells as the run prints them."""
    out = []
    if figs['one']:
        out += ['One NativeTimer (us, medians over the rounds: lateness of the C function\'s '
                'first reading against its deadline; stats(): the worker\'s own; CPU: the '
                'worker\'s utime + stime over the rounds):', text_table(ONE_HEAD, one_rows(figs))]
    if figs['cyclictest']:
        out += ['', 'cyclictest --laptop -p 50 --policy=rr, its own latency (us, medians):',
                text_table(CYC_HEAD, cyclictest_rows(figs))]
    if figs['many']:
        out += ['', 'Several timers, busy main: each timer\'s p50 and p99 (medians over the '
                'rounds), min / median / max over its interval\'s timers, us:',
                text_table(MANY_HEAD, many_rows(figs))]
    return '\n'.join(out)


def md_table(head, rows):
    return ['| %s |' % ' | '.join(head), '|' + '---|' * len(head)] + [
        '| %s |' % ' | '.join(str(x) for x in r) for r in rows]


def native_markdown(figs):
    """The Markdown tables of the NativeTimer's cells."""
    out = []
    if figs['one']:
        out += ['One NativeTimer calling a C function that notes its deadline: lateness of '
                'its first clock reading against the deadline, medians over the rounds, in '
                'us; CPU: the worker thread\'s utime + stime over the rounds together (its '
                'schedstat in brackets).', ''] + md_table(
                    ['Python', 'main', 'interval', 'p50 / p99', 'p99.9 / max', 'stats() p50 / p99',
                     'calls per run', 'missed per run', 'CPU, % of a core',
                     'a Python Timer beside: calls / missed per run'], one_rows(figs))
    if figs['cyclictest']:
        out += ['', 'cyclictest --laptop -p 50 --policy=rr in the same rounds: its own latency, '
                'medians over the rounds, in us; CPU of its measuring thread.', ''] + md_table(
                    ['interval', 'p50 / p99', 'p99.9 / max', 'cycles an interval late, per run',
                     'CPU, % of a core'], cyclictest_rows(figs))
    if figs['many']:
        out += ['', 'Several timers, busy main: each timer\'s p50 and p99 (medians over the '
                'rounds), min / median / max over the timers of its interval, in us.',
                ''] + md_table(['Python', 'run', 'kind', 'interval', 'p50', 'p99', 'missed'],
                               many_rows(figs))
    return '\n'.join(out)

