"""Draws the lateness of a benchmark run as a PNG: per cell and backend,
the median over the rounds of each percentile, with each round's p50 and
p99 as dots; one row for the idle cells and one for the busy cells of each
interpreter. A last row shows each interpreter's short figures: the main
loop's slow-down with a no-op callback at 1 ms beside its noise floor, a
busy second thread's beside join(), and the main loop's share at interval 0.

    python3 bench/chart.py [bench/results/results.json] [out.png]

Needs matplotlib (Debian: apt-get install python3-matplotlib); run it with
the system's Python 3.
"""
import json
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


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, 'results', 'results.json')
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, 'results', 'lateness.png')
    with open(src) as f:
        data = json.load(f)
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
    print('wrote %s' % out)


if __name__ == '__main__':
    main()
