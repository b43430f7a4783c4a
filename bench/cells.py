"""The cells of a run: each run's figures gathered per interval, main
thread, interpreter and backend, with their medians over the rounds.

Shared by the rounds' report (rounds.py, run_bench.py) and the Timer's
cells (timer_cells.py), which pairs its own runs the same way.
"""
from backends import QUANTILES, order_of
from children import gil_came_on, version_key
from stats import INF, median


def cell_key(r):
    return (r['interval_ms'], r['load'], r['python'])


def cells_of(runs):
    """Per cell and backend: medians over the rounds, a worst run counting
    as infinitely late."""
    groups = {}
    for r in runs:
        groups.setdefault(cell_key(r) + (r['backend'],), []).append(r)
    cells = []
    for key in sorted(groups, key=lambda k: (version_key(k[2]), k[1] != 'idle', k[0],
                                             order_of(k[3]))):
        rs = sorted(groups[key], key=lambda r: r['round'])
        worst = [r['behind_early'] or 'failed' in r for r in rs]
        p50 = [INF if w else r['p50'] for r, w in zip(rs, worst)]
        p99 = [INF if w else r['p99'] for r, w in zip(rs, worst)]
        cpu = [r['cpu_per_tick_us'] for r in rs if r.get('cpu_per_tick_us') is not None]
        quantiles = [median([INF if w else r['quantiles'][i] for r, w in zip(rs, worst)])
                     for i in range(len(QUANTILES))]
        loop = [r['loop_rate'] for r in rs if r.get('loop_rate')]
        cells.append({
            'interval_ms': key[0], 'load': key[1], 'python': key[2], 'backend': key[3],
            'rounds': len(rs), 'p50': median(p50), 'p99': median(p99),
            'p50_rounds': p50, 'p99_rounds': p99, 'worst_runs': sum(worst),
            'failed_runs': sum(1 for r in rs if 'failed' in r),
            'gil_on_runs': sum(1 for r in rs if gil_came_on(r)),
            'gil_recorded': sum(1 for r in rs if r.get('gil')),
            'slowdowns': [r.get('slowdowns', 0) for r in rs],
            'lost': [r.get('lost', 0) for r in rs],
            'calls': [r.get('calls') for r in rs], 'expected': rs[0].get('expected'),
            'cpu_per_tick_us': median(cpu) if cpu else None,
            'loop_rate': median(loop) if loop else None,
            'quantiles': quantiles})
    return cells
