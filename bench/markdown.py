"""The tables of a finished run, in Markdown, from its results.json: the
README's one table, then those of the run's record in bench/results/runs/
(every cell, the short figures and the one-off measurements of each
interpreter, the targets), of which docs/timing.md gives the latest run's
in brief."""

from backends import label
from children import gil_came_on, version_key
from report import fmt, spread, state_of
from results import fill
from rounds import INTERVALS
from stats import INF
from native_report import native_markdown
from timer_report import timer_markdown

# The README's names of the backends its table shows, in its order.
README_BACKENDS = [('tikkel', '**tikkel**'), ('setitimer', 'setitimer + SIGALRM handler'),
                   ('cyclictest', 'cyclictest --laptop (the kernel\'s own sleep)')]


def pair(c):
    """'p50 / p99' of a cell."""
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


def family(python):
    """The interpreters that share a row of the README's table: 2.7, the
    Python 3 builds with a lock, each free-threaded build."""
    return python if python.endswith('t') else python.split('.')[0]


def pairs(cells):
    """'p50 / p99' of the cells of a family: each figure's range over them."""
    if len(cells) == 1:
        return pair(cells[0])

    def span(stat):
        low, high = (fmt(f([c[stat] for c in cells])) for f in (min, max))
        return low if low == high else '%s-%s' % (low, high)
    text = '%s / %s' % (span('p50'), span('p99'))
    if cells[0]['backend'] == 'tikkel':
        text = '**%s**' % text
    on = sum(c.get('gil_on_runs', 0) for c in cells)
    return text + (' (GIL on in %d runs)' % on if on else '')


def readme_table(cells):
    """The README's table: tikkel, setitimer and cyclictest, idle and busy,
    2 and 10 ms, one row per backend and interpreter family."""
    columns = [(load, i) for load in ('idle', 'busy') for i in INTERVALS]
    rows = {}
    for c in cells:
        if c['backend'] in dict(README_BACKENDS):
            fam = family(c['python']) if c['backend'] != 'cyclictest' else None
            row = rows.setdefault((fam, c['backend']), {'pythons': set()})
            row.setdefault((c['load'], c['interval_ms']), []).append(c)
            row['pythons'].add(c['python'])
    order = [b for b, _ in README_BACKENDS]

    def key(k):
        first = min(rows[k]['pythons'], key=version_key)
        return (k[0] is None, version_key(first), order.index(k[1]))
    out = ['| p50 / p99 lateness, us | %s |' % ' | '.join(
               '%s main, %d ms' % column for column in columns),
           '|---|' + '---|' * len(columns)]
    for k in sorted(rows, key=key):
        row = rows[k]
        name = dict(README_BACKENDS)[k[1]]
        if k[0] is not None:
            pythons = sorted(row['pythons'], key=version_key)
            name += ', Python %s' % (pythons[0] if len(pythons) == 1
                                     else '%s to %s' % (pythons[0], pythons[-1]))
        out.append('| %s | %s |' % (name, ' | '.join(
            pairs(row[column]) if column in row else '-' for column in columns)))
    return '\n'.join(out)


def cells_table(cells):
    """Every cell of the run."""
    out = ['| Python | main | ms | backend | p50 us | p99 us | p99 over the rounds '
           '| worst runs | slow-downs / lost ticks per run | CPU per tick |',
           '|---|---|---|---|---|---|---|---|---|---|']
    for c in cells:
        fin = [v for v in c['p99_rounds'] if v != INF]
        name = label(c['backend'])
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
    return '\n'.join(out)


def flags(es):
    """What a table's entry adds of failed runs and of a GIL that came on."""
    text = ''
    failed = sum(e.get('failed_runs', 0) for e in es)
    if failed:
        text += ' (%d failed)' % failed
    on = sum(e.get('gil_on_runs', 1 if gil_came_on(e) else 0) for e in es)
    if on:
        text += ' (GIL on in %d)' % on
    return text


def per_python(extra, head, columns):
    """A table a row an interpreter: head names the columns, and each column
    is the (kind, backend) of its figures and the function that shows them;
    no table where the run has none of them."""
    found = {}
    for e in extra:
        found.setdefault(e['python'], {}).setdefault((e['kind'], e.get('backend')), []).append(e)
    pythons = [p for p in sorted(found, key=version_key)
               if any(key in found[p] for key, _ in columns)]
    if not pythons:
        return ''
    out = ['| Python | %s |' % ' | '.join(head), '|---|' + '---|' * len(columns)]
    for python in pythons:
        out.append('| %s | %s |' % (python, ' | '.join(
            show(found[python][key]) if key in found[python] else '-'
            for key, show in columns)))
    return '\n'.join(out)


def short_table(extra):
    """The short measurements of each interpreter: the median over the
    rounds, and the range of the rounds."""
    def figure(field, form, scale=1.0):
        def show(es):
            if es[0].get(field) is None:
                return '-'
            text = form % (scale * es[0][field]) + ' %'
            values = es[0].get('per_round') or []
            if len(values) > 1:
                text += ' (%s)' % spread([scale * v for v in values], form)
            return text + flags(es)
        return show
    return per_python(extra, [
        'main loop, no-op callback at 1 ms: slower by', 'the same, no timer (noise floor)',
        'busy thread beside join(), tikkel at 10 ms: slower by',
        'interval 0: the main loop keeps'], [
        (('lock_cost', 'tikkel'), figure('slowdown_percent', '%.2f')),
        (('lock_cost', 'none'), figure('slowdown_percent', '%.2f')),
        (('join_loop', None), figure('slowdown_percent', '%.2f')),
        (('interval_zero', None), figure('kept', '%.1f', 100.0))])


def one_off_table(extra):
    """The measurements made once after the rounds, for each interpreter."""
    def slowdowns(n):
        return ' (%d slow-down%s)' % (n, 's' if n > 1 else '') if n else ''

    def wait(es):
        es = sorted(es, key=lambda e: e['interval_ms'])
        text = ' / '.join('%.2f%s' % (e['cpu_percent'], slowdowns(e['slowdowns'])) for e in es)
        if all('cyclictest_cpu_percent' in e for e in es):
            text += ' (cyclictest %s)' % ' / '.join('%.2f' % e['cyclictest_cpu_percent']
                                                     for e in es)
        return text + flags(es)

    def start_stop(es):
        e = es[0]
        back = ('back after %.2f ms' % (1e3 * e['back_after_s']) if e['back_after_s'] is not None
                else 'still %d after %.0f s' % (e['at_end'], e['waited_s']))
        return '%d / %d, %s%s' % (e['before'], e['after_last_stop'], back, flags(es))

    def switch(es):
        es = sorted(es, key=lambda e: e['interval_ms'])
        text = ', '.join('%s / %s%s' % (fmt(e['p50']), fmt(e['p99']), slowdowns(e['slowdowns']))
                         for e in es)
        if any(e['behind_early'] for e in es):
            text += ' (fell behind early)'
        return text + flags(es)

    def slow(es):
        e = es[0]
        return '%d (%d lines), %.0f ms, %.0f us%s' % (
            e['doublings_rebuilt'], len(e['lines']), e['settled_period_ms'],
            e['settled_p99'], flags(es))
    return per_python(extra, [
        'CPU of the wait at 1 / 10 ms, % of a core',
        '300 start/stop cycles at 60 s: threads before / after the last stop',
        'busy main, switch interval 0.5 ms: tikkel p50 / p99 us at 2, 10 ms',
        'callback of 15 ms at 10 ms: doublings, settled period, p99 after settling'], [
        (('wait_cpu', None), wait), (('start_stop', None), start_stop),
        (('switch_interval', None), switch), (('slow_callback', None), slow)])


def starts_table(start_cells):
    """The start cell: per interpreter and backend, over its starts."""
    out = ['| Python | backend | starts | first call, us: p50 / p99 / max '
           '| first three calls, us: p50 / p99 / max | to the first call, us: p50 / p99 / max '
           '| fell behind within 10 calls |', '|---|---|---|---|---|---|---|']
    for c in start_cells:
        name = '**tikkel**' if c['backend'] == 'tikkel' else label(c['backend'])
        out.append('| %s | %s | %d%s | %s | %s | %s | %d |' % (
            c['python'], name, c['starts'], ' (%d failed)' % c['failed'] if c['failed'] else '',
            ' / '.join(fmt(c['first_' + q]) for q in ('p50', 'p99', 'max')),
            ' / '.join(fmt(c['three_' + q]) for q in ('p50', 'p99', 'max')),
            ' / '.join(fmt(c['to_first_' + q]) for q in ('p50', 'p99', 'max')),
            c['behind']))
    return '\n'.join(out)


def markdown(data):
    """The tables of a results.json: the README's, then docs/timing.md's."""
    cells = data['cells']
    fill(cells, data['extra'])
    if data['config'].get('native_only'):
        out = ['docs/timing.md (NativeTimer):']
    elif data['config'].get('timers_only'):
        out = ['docs/timing.md (Timer objects):', '', cells_table(cells)]
    else:
        out = ['README (How well it keeps time):', '', readme_table(cells), '',
               'docs/timing.md (The latest run):', '', cells_table(cells)]
    if data.get('start_cells'):
        out.extend(['', starts_table(data['start_cells'])])
    for table in (short_table(data['extra']), one_off_table(data['extra'])):
        if table:
            out.extend(['', table])
    if any((data.get('timer_figures') or {}).values()):
        out.extend(['', timer_markdown(data['timer_figures'])])
    if any((data.get('native_figures') or {}).values()):
        out.extend(['', native_markdown(data['native_figures'])])
    out.extend(['', '| target | measured | |', '|---|---|---|'])
    for t in data['targets']:
        out.append('| %s | %s | %s |' % (t['target'], t['measured'].replace('|', '/'),
                                         state_of(t, markdown=True)))
    return '\n'.join(out)
