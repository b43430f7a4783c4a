"""Draws the lateness distributions of a benchmark run as a PNG.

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
ORDER = ['cyclictest', 'tikkel', 'thread-rr', 'thread', 'setitimer',
         'timer-chain']
LABELS = {
    'cyclictest': 'cyclictest (kernel limit, idle main)',
    'tikkel': 'tikkel',
    'thread-rr': 'Python thread, SCHED_RR 50',
    'thread': 'Python thread, deadlines',
    'setitimer': 'setitimer + handler',
    'timer-chain': 'threading.Timer chain',
}
COLOURS = {
    'cyclictest': '#444444', 'tikkel': '#d62728', 'thread-rr': '#1f77b4',
    'thread': '#7fb2e5', 'setitimer': '#2ca02c', 'timer-chain': '#bbbbbb',
}
SHOWN = ['p50', 'p90', 'p99', 'p99.9', 'max']
INDEX = {'p50': 3, 'p90': 5, 'p99': 7, 'p99.9': 9, 'max': 10}


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, 'results', 'results.json')
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, 'results', 'lateness.png')
    with open(src) as f:
        data = json.load(f)
    timings = data['timings']
    intervals = sorted({t['interval_ms'] for t in timings})
    fig, axes = plt.subplots(2, len(intervals), figsize=(5 * len(intervals), 8),
                             sharey=True)
    for col, interval in enumerate(intervals):
        for row, load in enumerate(['idle', 'busy']):
            ax = axes[row][col]
            for backend in ORDER:
                runs = [t for t in timings if t['backend'] == backend
                        and t['interval_ms'] == interval
                        and (t['load'] == load or backend == 'cyclictest')]
                if not runs:
                    continue
                q = runs[0]['quantiles']
                ys = [max(1.0, q[INDEX[s]]) for s in SHOWN]
                ax.plot(SHOWN, ys, marker='o', label=LABELS[backend],
                        color=COLOURS[backend],
                        linewidth=3 if backend == 'tikkel' else 1.5,
                        linestyle='--' if backend == 'cyclictest' else '-')
            ax.set_yscale('log')
            ax.set_title('%g ms, main thread %s' % (interval, load))
            ax.grid(True, which='both', alpha=0.3)
            if col == 0:
                ax.set_ylabel('lateness (us, log scale)')
    axes[0][0].legend(loc='upper left', fontsize=8)
    fig.suptitle('Periodic callback lateness by percentile (%s)' % data.get('machine', ''),
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    print('wrote %s' % out)


if __name__ == '__main__':
    main()
