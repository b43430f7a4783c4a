"""Draws the lateness of a benchmark run as PNGs, from its results.json.

The full grid (lateness.png, for docs/timing.md): per cell and backend,
the median over the rounds of each percentile, with each round's p50 and
p99 as dots; one row for the idle cells and one for the busy cells of each
interpreter. A last row shows each interpreter's short figures: the main
loop's slow-down with a no-op callback at 1 ms beside its noise floor, a
busy second thread's beside join(), and the main loop's share at interval 0.

The headline (headline.png, for the README): the four cells of the README's
table (idle and busy main thread, 2 and 10 ms) under one interpreter, the
one that has all four (2.7 in a default run), tikkel beside setitimer, the
real-time Python thread and cyclictest where the cell has it, as bars of
p50, p90, p99 and p99.9; and one Timer of tikkel_timers at 250 us beside
cyclictest at the same interval.

    python3 bench/chart.py [results.json] [lateness.png] [headline.png]
                           [--grid-only | --headline-only]

By default both, into bench/results/. Needs matplotlib (Debian: apt-get
install python3-matplotlib); run it with the system's Python 3.
"""
import json
import math
import os
import sys

import matplotlib
matplotlib.use('Agg')
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ORDER = ['cyclictest', 'tikkel', 'tikkel-before', 'setitimer', 'thread-rr', 'thread',
         'timer-chain']
LABELS = {
    'cyclictest': 'cyclictest --laptop',
    'tikkel': 'tikkel',
    'tikkel-before': 'tikkel, earlier build',
    'thread-rr': 'Python thread, SCHED_RR 50',
    'thread': 'Python thread, deadlines',
    'setitimer': 'setitimer + handler',
    'timer-chain': 'threading.Timer chain',
}
COLOURS = {
    'cyclictest': '#444444', 'tikkel': '#d62728', 'tikkel-before': '#f4a582', 'thread-rr': '#1f77b4',
    'thread': '#7fb2e5', 'setitimer': '#2ca02c', 'timer-chain': '#bbbbbb',
}
QUANTILES = [0, 10, 25, 50, 75, 90, 95, 99, 99.5, 99.9, 100]
SHOWN = ['p50', 'p90', 'p99', 'p99.9', 'max']
INDEX = {'p50': 3, 'p90': 5, 'p99': 7, 'p99.9': 9, 'max': 10}


def version_key(label):
    """'2.7' < '3.9' < '3.12' < '3.13' < '3.13t'."""
    return [int(x) for x in label.rstrip('t').split('.')] + [int(label.endswith('t'))]


def short_figures(ax_slow, ax_zero, extra):
    """Bars per interpreter: the slow-downs in %, and interval 0's share."""
    pythons = sorted({e['python'] for e in extra
                      if e['kind'] in ('lock_cost', 'join_loop', 'interval_zero')},
                     key=version_key)
    if not pythons:
        ax_slow.set_visible(False)
        ax_zero.set_visible(False)
        return

    def figure(python, kind, field, backend=None):
        for e in extra:
            if (e['python'] == python and e['kind'] == kind and e.get('backend') == backend
                    and e.get(field) is not None):
                return e[field], e.get('per_round') or []
        return None, []
    bars = [('lock_cost', 'tikkel', 'main loop, no-op callback at 1 ms', '#d62728'),
            ('lock_cost', 'none', 'main loop, no timer (noise floor)', '#999999'),
            ('join_loop', None, 'busy thread beside join(), tikkel at 10 ms', '#1f77b4')]
    width = 0.8 / len(bars)
    for i, (kind, backend, label, colour) in enumerate(bars):
        for j, python in enumerate(pythons):
            v, rounds = figure(python, kind, 'slowdown_percent', backend)
            if v is None:
                continue
            x = j + (i - 1) * width
            ax_slow.bar(x, v, width, color=colour, label=label if j == 0 else None)
            ax_slow.plot([x] * len(rounds), rounds, linestyle='none', marker='.',
                         color='black', alpha=0.45)
    for limit, text in ((1, '1 %'), (5, '5 %')):
        ax_slow.axhline(limit, color='#444444', linewidth=0.8, linestyle=':')
        ax_slow.annotate(text, (len(pythons) - 0.5, limit), fontsize=7, va='bottom', ha='right')
    ax_slow.axhline(0, color='black', linewidth=0.6)
    ax_slow.set_xticks(range(len(pythons)))
    ax_slow.set_xticklabels(pythons)
    ax_slow.set_ylabel('slower, %')
    ax_slow.set_xlabel('Python')
    ax_slow.set_title('a busy loop beside tikkel (medians over the rounds; dots: rounds)',
                      fontsize=10)
    ax_slow.grid(True, axis='y', alpha=0.3)
    ax_slow.legend(loc='upper left', fontsize=7)
    top = 100.0
    for j, python in enumerate(pythons):
        v, rounds = figure(python, 'interval_zero', 'kept')
        if v is None:
            continue
        ax_zero.bar(j, 100 * v, 0.5, color='#d62728')
        ax_zero.plot([j] * len(rounds), [100 * r for r in rounds], linestyle='none',
                     marker='.', color='black', alpha=0.45)
        top = max([top, 100 * v] + [100 * r for r in rounds])
    ax_zero.axhline(50, color='#444444', linewidth=0.8, linestyle=':')
    ax_zero.set_ylim(0, top * 1.1)
    ax_zero.set_xticks(range(len(pythons)))
    ax_zero.set_xticklabels(pythons)
    ax_zero.set_ylabel('main loop keeps, %')
    ax_zero.set_xlabel('Python')
    ax_zero.set_title('interval 0: the main loop\'s share of its speed', fontsize=10)
    ax_zero.grid(True, axis='y', alpha=0.3)


def lateness_panel(ax, cells, interval, load, python, first_column):
    """One cell's percentiles: each backend's medians over the rounds, and
    its p50 and p99 of every round as dots."""
    for backend in ORDER:
        found = [c for c in cells if c['backend'] == backend
                 and c['interval_ms'] == interval and c['load'] == load
                 and (c['python'] == python or backend == 'cyclictest')]
        if not found:
            continue
        c = found[0]
        label = LABELS[backend]
        if c['worst_runs']:
            label += ' (%d of %d runs fell behind)' % (c['worst_runs'], c['rounds'])
        if c.get('gil_on_runs'):
            label += ' (GIL on in %d runs)' % c['gil_on_runs']
        xs = [s for s in SHOWN if c['quantiles'][INDEX[s]] is not None]
        ys = [max(1.0, c['quantiles'][INDEX[s]]) for s in xs]
        style = dict(color=COLOURS[backend],
                     linewidth=3 if backend == 'tikkel' else 1.5,
                     linestyle='--' if backend in ('cyclictest', 'tikkel-before')
                     else '-')
        ax.plot([SHOWN.index(s) for s in xs], ys, marker='o', label=label, **style)
        for stat in ('p50', 'p99'):
            vs = [v for v in c[stat + '_rounds'] if v is not None]
            ax.plot([SHOWN.index(stat)] * len(vs), [max(1.0, v) for v in vs],
                    linestyle='none', marker='.', alpha=0.45,
                    color=COLOURS[backend])
    ax.set_xticks(range(len(SHOWN)))
    ax.set_xticklabels(SHOWN)
    ax.set_yscale('log')
    ax.set_title('%g ms, main thread %s, Python %s' % (interval, load, python),
                 fontsize=10)
    ax.grid(True, which='both', alpha=0.3)
    if first_column:
        ax.set_ylabel('lateness (us, log scale)')
    ax.legend(loc='upper left', fontsize=7)


def grid_chart(data, out):
    """The full grid: every cell of every interpreter, and the short figures."""
    cells = data['cells']
    config = data.get('config', {})
    # The run's own intervals (a results.json from before the sweep has
    # only those); the sweep's busy cells at other intervals in a row of
    # their own.
    intervals = config.get('intervals_ms') or sorted({c['interval_ms'] for c in cells})
    sweep = [(python, interval) for python, ivs in config.get('sweep', [])
             for interval in ivs if interval not in intervals]
    # One row per load and interpreter: idle, then busy under each.
    rows = []
    for c in cells:
        row = (c['load'], c['python'])
        if (c['backend'] != 'cyclictest' and c['interval_ms'] in intervals
                and row not in rows):
            rows.append(row)
    rows.sort(key=lambda r: (r[0] != 'idle', version_key(r[1])))
    extra = data.get('extra', [])
    columns = max(len(intervals), len(sweep), 2)
    nrows = len(rows) + (1 if sweep else 0) + 1
    fig = plt.figure(figsize=(5.5 * columns, 3.2 * nrows))
    grid = fig.add_gridspec(nrows, columns)
    first = None
    for col, interval in enumerate(intervals):
        for row, (load, python) in enumerate(rows):
            ax = fig.add_subplot(grid[row, col], sharey=first)
            first = first or ax
            lateness_panel(ax, cells, interval, load, python, col == 0)
    for col, (python, interval) in enumerate(sweep):
        ax = fig.add_subplot(grid[len(rows), col], sharey=first)
        first = first or ax
        lateness_panel(ax, cells, interval, 'busy', python, col == 0)
    short_figures(fig.add_subplot(grid[nrows - 1, 0]),
                  fig.add_subplot(grid[nrows - 1, 1]), extra)
    fig.suptitle('Periodic callback lateness: medians over %s rounds, dots for each round '
                 '(%s)' % (config.get('rounds', '?'), data.get('machine', '')), fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.985))
    fig.savefig(out, dpi=80)
    plt.close(fig)
    print('wrote %s' % out)


# The headline's cells, in the README table's order, and what it shows of
# each: the percentiles, and the backends beside tikkel.
HEADLINE_CELLS = [('idle', 2), ('idle', 10), ('busy', 2), ('busy', 10)]
HEADLINE_SHOWN = ['p50', 'p90', 'p99', 'p99.9']
HEADLINE_BACKENDS = ['tikkel', 'setitimer', 'thread-rr', 'cyclictest']
HEADLINE_LABELS = {
    'tikkel': 'tikkel (timeout_add)',
    'setitimer': 'setitimer + SIGALRM handler',
    'thread-rr': 'Python thread at SCHED_RR 50,\nclock_nanosleep to deadlines',
    'cyclictest': 'cyclictest --laptop: the kernel\'s\nown sleep, no interpreter',
    'timer': 'tikkel_timers.Timer',
}
HEADLINE_COLOURS = dict(COLOURS, timer='#8c1c13')
# The Timer's panel: one Timer at this interval beside cyclictest's.
HEADLINE_TIMER_MS = 0.25
# Bars start at this lateness (us), so that a sub-microsecond figure
# shows as a short bar; its label gives the figure itself.
HEADLINE_FLOOR_US = 0.1
INF = float('inf')


def headline_python(cells):
    """The interpreter of the headline: the oldest with a cell of tikkel in
    each of HEADLINE_CELLS, else the one with the most of them."""
    have = {}
    for c in cells:
        if c['backend'] == 'tikkel' and (c['load'], c['interval_ms']) in HEADLINE_CELLS:
            have.setdefault(c['python'], set()).add((c['load'], c['interval_ms']))
    if not have:
        return None
    return sorted(have, key=lambda p: (-len(have[p]), version_key(p)))[0]


def timer_quantiles(data, python, interval):
    """The Timer's and cyclictest's quantiles at a fast interval: per
    quantile the median over the rounds, placed as every cell's (the
    earliest call on time); None where the run has no such runs."""
    out = {}
    for backend, cell, py in (('timer', 'fast', python), ('cyclictest', 'cyclictest', '-')):
        rs = [r for r in data.get('timer_runs', [])
              if r.get('cell') == cell and r.get('interval_ms') == interval
              and r.get('python') == py and 'failed' not in r and r.get('quantiles')]
        if rs:
            out[backend] = [median([r['quantiles'][i] for r in rs])
                            for i in range(len(QUANTILES))]
    return out if 'timer' in out else None


def median(values):
    s = sorted(values)
    m = len(s) // 2
    return s[m] if len(s) % 2 else (s[m - 1] + s[m]) / 2.0


def figure_text(v):
    """A bar's label: the figure in us, to a tenth below 10."""
    if v == INF:
        return 'behind'
    if v < HEADLINE_FLOOR_US:
        return '<%g' % HEADLINE_FLOOR_US
    return '%.1f' % v if v < 10 else '%.0f' % v


def headline_panel(ax, title, series):
    """Grouped bars: per percentile, one bar for each backend of series
    [(backend, quantiles)], labelled with its figure."""
    width = 0.8 / max(1, len(series))
    for i, (backend, quantiles) in enumerate(series):
        xs = [j + (i - (len(series) - 1) / 2.0) * width for j in range(len(HEADLINE_SHOWN))]
        ys = [quantiles[INDEX[s]] for s in HEADLINE_SHOWN]
        # A cell whose median run fell behind has no bar, only its label.
        shown = [HEADLINE_FLOOR_US if y == INF else max(HEADLINE_FLOOR_US, y) for y in ys]
        ax.bar(xs, [0 if y == INF else h for y, h in zip(ys, shown)], width * 0.92,
               color=HEADLINE_COLOURS[backend], label=HEADLINE_LABELS[backend])
        for x, y, h in zip(xs, ys, shown):
            ax.annotate(figure_text(y), (x, h), xytext=(0, 2), textcoords='offset points',
                        ha='center', va='bottom', fontsize=7.5, rotation=90)
    ax.set_yscale('log')
    ax.set_xticks(range(len(HEADLINE_SHOWN)))
    ax.set_xticklabels(HEADLINE_SHOWN)
    ax.set_title(title, fontsize=10.5)
    ax.grid(True, axis='y', which='major', alpha=0.35)
    ax.tick_params(axis='both', labelsize=9)


def headline_chart(data, out):
    """The README's figure: the four cells of its table under one
    interpreter, and one Timer at 250 us."""
    cells = data['cells']
    config = data.get('config', {})
    python = headline_python(cells)
    if python is None:
        print('no cell of tikkel in %s: headline not drawn' % out)
        return
    fig = plt.figure(figsize=(11.0, 7.4))
    grid = fig.add_gridspec(2, 3)
    axes = []
    for k, (load, interval) in enumerate(HEADLINE_CELLS):
        series = []
        for backend in HEADLINE_BACKENDS:
            found = [c for c in cells if c['backend'] == backend
                     and c['interval_ms'] == interval and c['load'] == load
                     and (c['python'] == python or backend == 'cyclictest')]
            if found:
                series.append((backend, found[0]['quantiles']))
        ax = fig.add_subplot(grid[k // 2, k % 2], sharey=axes[0] if axes else None)
        headline_panel(ax, '%g ms, main thread %s' % (
            interval, 'sleeping' if load == 'idle' else 'busy in Python code'), series)
        if k % 2 == 0:
            ax.set_ylabel('lateness, us (log scale)', fontsize=9)
        axes.append(ax)
    fast = timer_quantiles(data, python, HEADLINE_TIMER_MS)
    if fast:
        ax = fig.add_subplot(grid[0, 2], sharey=axes[0])
        headline_panel(ax, 'a Timer at %g us, main thread sleeping' % (
            1000 * HEADLINE_TIMER_MS), [(b, fast[b]) for b in ('timer', 'cyclictest')
                                        if b in fast])
        axes.append(ax)
    # Room above the highest bar for its label.
    values = [h.get_height() for ax in axes for h in ax.patches] + [1.0]
    axes[0].set_ylim(HEADLINE_FLOOR_US, 10 ** math.ceil(math.log10(max(values)) + 0.6))
    key = fig.add_subplot(grid[1, 2])
    key.axis('off')
    handles, labels = [], []
    for ax in axes:
        for h, l in zip(*ax.get_legend_handles_labels()):
            if l not in labels:
                handles.append(h)
                labels.append(l)
    key.legend(handles, labels, loc='upper left', fontsize=9, frameon=False)
    notes = ['cyclictest runs in the idle cells only.']
    calls = int(round(config.get('seconds', 0) * 100))
    if 0 < calls < 1000:
        notes += ['A run at 10 ms has %d calls: its p99.9' % calls, 'is its largest.']
    if fast:
        notes += ['The Timer: runs of %g s, and cyclictest' % config.get('timer_seconds', 0),
                  'with -i %d beside it.' % round(1000 * HEADLINE_TIMER_MS)]
    notes += ['Every figure: docs/timing.md.']
    key.text(0.04, 0.30, '\n'.join(notes), transform=key.transAxes, fontsize=8.5,
             va='top', color='#333333', linespacing=1.5)
    interpreter = config.get('interpreters', {}).get(python, python).split(' ')[0]
    fig.suptitle('How late a periodic call comes: tikkel beside its peers, Python %s' % (
        interpreter), fontsize=13, y=0.985)
    model, _, kernel = data.get('machine', '?').rpartition(', ')
    fig.text(0.5, 0.948, 'The run of %s on %s\nmedians over %s rounds of %g s runs, '
             'each backend against its own schedule, its earliest call on time' % (
                 config.get('started', '?'), '%s, Linux %s' % (model, kernel) if model
                 else kernel, config.get('rounds', '?'), config.get('seconds', 0)),
             ha='center', va='top', fontsize=9.5, linespacing=1.4)
    fig.tight_layout(rect=(0, 0, 1, 0.905))
    fig.savefig(out, dpi=100)
    plt.close(fig)
    print('wrote %s' % out)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    flags = [a for a in sys.argv[1:] if a.startswith('--')]
    unknown = [f for f in flags if f not in ('--grid-only', '--headline-only')]
    if unknown or len(flags) > 1 or len(args) > 3:
        sys.exit(__doc__.split('\n\n')[3])
    src = args[0] if args else os.path.join(HERE, 'results', 'results.json')
    out = args[1] if len(args) > 1 else os.path.join(HERE, 'results', 'lateness.png')
    headline = (args[2] if len(args) > 2
                else os.path.join(os.path.dirname(out) or '.', 'headline.png'))
    with open(src) as f:
        data = json.load(f)
    if '--headline-only' not in flags:
        grid_chart(data, out)
    if '--grid-only' not in flags:
        headline_chart(data, headline)


if __name__ == '__main__':
    main()
