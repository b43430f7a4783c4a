"""Draws the lateness of a benchmark run as a PNG: per cell and backend,
the median over the rounds of each percentile, with each round's p50 and
p99 as dots.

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


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, 'results', 'results.json')
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, 'results', 'lateness.png')
    with open(src) as f:
        data = json.load(f)
    cells = data['cells']
    config = data.get('config', {})
    intervals = sorted({c['interval_ms'] for c in cells})
    # One row per load and interpreter: idle, then busy under each.
    rows = []
    for c in cells:
        row = (c['load'], c['python'])
        if c['backend'] != 'cyclictest' and row not in rows:
            rows.append(row)
    rows.sort(key=lambda r: (r[0] != 'idle', r[1]))
    fig, axes = plt.subplots(len(rows), len(intervals), squeeze=False,
                             figsize=(5.5 * len(intervals), 3.6 * len(rows)), sharey=True)
    for col, interval in enumerate(intervals):
        for row, (load, python) in enumerate(rows):
            ax = axes[row][col]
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
            if col == 0:
                ax.set_ylabel('lateness (us, log scale)')
            ax.legend(loc='upper left', fontsize=7)
    fig.suptitle('Periodic callback lateness: medians over %s rounds, dots for each round '
                 '(%s)' % (config.get('rounds', '?'), data.get('machine', '')), fontsize=10)
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    print('wrote %s' % out)


if __name__ == '__main__':
    main()
