"""The tables of a finished run, in Markdown, from its results.json: those
of the README and of docs/timing.md."""

from backends import LABELS
from stats import INF
from children import version_key
from report import extras_text, fmt, state_of
from results import fill
from rounds import INTERVALS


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
