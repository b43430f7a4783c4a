"""What a run prints of the Timer's cells (timer_cells.py), their targets
with the figures of the same run, and their Markdown tables."""

from report import fmt
from stats import INF
from timer_cells import ONE_TARGET_PYTHONS

# The Timer within 10 % of timeout_add's figure; the figures are whole
# microseconds, so a difference of 1 us passes at any size.
ONE_SHARE = 1.10
ONE_FLOOR_US = 1.0
FAST_P50_US = 5.0
MANY_P50_US = 20.0
MANY_P99_US = 100.0
LOOP_BEYOND_PERCENT = 5.0
STATS_WITHIN_US = 2.0
MISSED_OVER_S = 10.0


def us(v):
    return fmt(v) + ('' if v is None or v != v or v == INF else ' us')


def signed(v):
    if v is None or v != v:
        return '-'
    if v == INF:
        return 'worst'
    return '%+.1f us' % v


def interval_name(ms):
    return '%g us' % (1000 * ms) if ms < 1 else '%g ms' % ms


def pair(a, b, form=fmt):
    return '%s / %s' % (form(a), form(b))


def spread_text(s):
    """'min / median / max' of a spread."""
    return ' / '.join(fmt(v) for v in s)


def ratio(a, b):
    if a is None or b is None or a == INF:
        return INF
    if b == 0 or b == INF:
        return 0.0 if a == 0 or b == INF else INF
    return a / b


def within_one(timer, tikkel):
    if timer is None or tikkel is None or timer == INF:
        return False
    if tikkel == INF:
        return True
    return timer <= max(ONE_SHARE * tikkel, tikkel + ONE_FLOOR_US)


def timer_targets(figs):
    """Each target of the Timer's cells with the figure of this run."""
    checks = []

    def check(what, measured, met, kind='target'):
        checks.append({'target': what, 'measured': measured, 'level': kind,
                       'met': None if met is None else bool(met)})

    for f in figs['one']:
        if f['python'] not in ONE_TARGET_PYTHONS:
            continue
        cell = '%s %s main, %d ms' % (f['python'], f['load'], f['interval_ms'])
        for stat in ('p50', 'p99'):
            t, k = f['timer_' + stat], f['tikkel_' + stat]
            check('%s: Timer %s within 10 %% of timeout_add\'s' % (cell, stat),
                  '%s %s vs tikkel %s (%.2fx); against its grid %s' % (
                      stat, us(t), us(k), ratio(t, k), us(f['grid_' + stat])),
                  within_one(t, k))
    for f in figs['fast']:
        cell = '%s idle main, %s' % (f['python'], interval_name(f['interval_ms']))
        check('%s: Timer p50 <= %g us (against its grid)' % (cell, FAST_P50_US),
              'p50 %s (placed %s, stats() %s)' % (
                  us(f['grid_p50']), us(f['placed_p50']), us(f['stats_p50'])),
              f['grid_p50'] is not None and f['grid_p50'] <= FAST_P50_US)
        cyc = f['cyclictest_p99']
        check('%s: Timer p99 <= cyclictest -i %d\'s' % (cell, round(1000 * f['interval_ms'])),
              'p99 %s vs cyclictest %s, its own latency (placed: %s vs %s)' % (
                  us(f['grid_p99']), us(cyc), us(f['placed_p99']),
                  us(f['cyclictest_placed_p99'])),
              cyc is not None and f['grid_p99'] is not None and f['grid_p99'] <= cyc)
        missed = sum(m or 0 for m in f['missed'])
        check('%s: Timer 0 missed in %g s' % (cell, MISSED_OVER_S),
              '%d missed in %.1f s of calls (per run %s; stats() %s)' % (
                  missed, f['seconds'], ','.join(str(m) for m in f['missed']),
                  ','.join(str(m) for m in f['stats_missed'])),
              missed == 0 and not f['failed_runs'])
        check('%s: the wait\'s CPU (the worker thread\'s, per tick)' % cell,
              '%s per tick, %s of a core; cyclictest %s per cycle' % (
                  fmt(f['cpu_per_tick_us'], '%.1f us'), fmt(f['cpu_percent'], '%.1f %%'),
                  fmt(f['cyclictest_cpu_per_tick_us'], '%.1f us')), None, 'info')
    for f in figs['many']:
        head = '%s busy main, %d Timers (4 each at 1, 2, 5, 10 ms)' % (f['python'], f['timers'])
        worst50 = f['p50_spread'][2]
        worst99 = f['p99_spread'][2]
        check('%s: every Timer\'s p50 <= %g us' % (head, MANY_P50_US),
              'p50 over the Timers %s us (min / median / max)' % spread_text(f['p50_spread']),
              worst50 is not None and worst50 <= MANY_P50_US and not f['failed_runs'])
        check('%s: every Timer\'s p99 <= %g us' % (head, MANY_P99_US),
              'p99 over the Timers %s us (min / median / max)' % spread_text(f['p99_spread']),
              worst99 is not None and worst99 <= MANY_P99_US and not f['failed_runs'])
        check('%s: 0 missed in %g s' % (head, MISSED_OVER_S),
              '%d missed over %.1f s (stats() %d)' % (f['missed'], f['seconds'],
                                                   f['stats_missed']),
              f['missed'] == 0 and f['stats_missed'] == 0 and not f['failed_runs'])
    for f in figs['loop']:
        v = f['beyond_percent']
        check('%s busy main, 16 Timers: main loop slowed <= %g %% beyond the callbacks\' '
              'own time' % (f['python'], LOOP_BEYOND_PERCENT),
              'not measured' if v is None else
              '%.2f %% (slowed %.2f %%, callbacks %.2f %% of the time; rounds %s)' % (
                  v, f['slowdown_percent'], f['callback_percent'],
                  ', '.join('%.2f' % x for x in f['per_round'])),
              v is not None and v <= LOOP_BEYOND_PERCENT)
    for f in figs['crowd']:
        head = '%s idle main, %d Timers at 10 ms' % (f['python'], f['timers'])
        check('%s: all run' % head,
              '%d of %d ran throughout (%d made calls), over %d rounds' % (
                  f['ran_throughout'], f['timer_runs'], f['ran'], f['rounds']),
              f['timer_runs'] > 0 and f['ran_throughout'] == f['timer_runs']
              and not f['failed_runs'])
        check('%s: threads and the spread of each Timer\'s p50 and p99' % head,
              'threads beside the main one %s; p50 %s us, p99 %s us (min / median / max)' % (
                  ','.join(str(t) for t in f['threads']), spread_text(f['p50_spread']),
                  spread_text(f['p99_spread'])), None, 'info')
    # stats() against the callback's own readings on the Timer's grid
    for f in figs['one'] + figs['fast']:
        cell = '%s %s main, %s' % (f['python'], f.get('load', 'idle'),
                                   interval_name(f['interval_ms']))
        stats_check(check, cell, f['stats_p50_diff'], f['stats_p99_diff'],
                    f.get('stats_max_diff'))
    for f in figs['many'] + figs['crowd']:
        cell = '%s, %d Timers, the largest of any Timer' % (f['python'], f['timers'])
        stats_check(check, cell, f['diff_p50_largest'], f['diff_p99_largest'],
                    f.get('diff_max_largest'))
    gil = [f for f in figs['one'] + figs['fast'] + figs['many'] + figs['loop'] + figs['crowd']
           if f['python'].endswith('t')]
    for py in sorted(set(f['python'] for f in gil)):
        on = sum(f.get('gil_on_runs', 0) for f in gil if f['python'] == py)
        check('%s: the GIL stays off in every Timer child, import tikkel_timers included' % py,
              'on in %d runs' % on, on == 0)
    return checks


def stats_check(check, cell, d50, d99, dmax):
    check('%s: stats() p50 and p99 within %g us of the callback\'s readings' % (
        cell, STATS_WITHIN_US),
          'p50 %s, p99 %s (the readings less stats(); max %s)' % (
              signed(d50), signed(d99), signed(dmax)),
          d50 is not None and d99 is not None and abs(d50) <= STATS_WITHIN_US
          and abs(d99) <= STATS_WITHIN_US)


def timer_text(figs):
    """The Timer's cells as the run prints them."""
    lines = []
    if figs['one']:
        lines.append('One Timer against timeout_add (p50 / p99 us, medians over the rounds; '
                     'placed: the earliest call on time, as in the table above; grid: '
                     'against start + k * interval; stats(): the Timer\'s own):')
        head = '%5s %4s %5s %13s %13s %13s %13s %9s %9s' % (
            'py', 'main', 'ms', 'tikkel', 'Timer placed', 'Timer grid', 'stats()',
            'missed', 'cpu/tick')
        lines += [head, '-' * len(head)]
        for f in figs['one']:
            lines.append('%5s %4s %5s %13s %13s %13s %13s %9s %9s%s' % (
                f['python'], f['load'], f['interval_ms'],
                pair(f['tikkel_p50'], f['tikkel_p99']), pair(f['timer_p50'], f['timer_p99']),
                pair(f['grid_p50'], f['grid_p99']), pair(f['stats_p50'], f['stats_p99']),
                ','.join(str(m) for m in f['missed']),
                fmt(f['cpu_per_tick_us'], '%.1f us'),
                '  GIL ON in %d runs' % f['gil_on_runs'] if f['gil_on_runs'] else ''))
    if figs['fast']:
        lines.append('')
        lines.append('One Timer at 500 and 250 us, idle main (p50 / p99 us; cyclictest: its '
                     'own latency, placed in brackets):')
        head = '%5s %7s %13s %13s %13s %19s %11s %18s %9s' % (
            'py', 'every', 'Timer grid', 'placed', 'stats()', 'cyclictest', 'missed',
            'cpu/tick (cyc.)', 'cyc. lost')
        lines += [head, '-' * len(head)]
        for f in figs['fast']:
            lines.append('%5s %7s %13s %13s %13s %19s %11s %18s %9s' % (
                f['python'], interval_name(f['interval_ms']),
                pair(f['grid_p50'], f['grid_p99']), pair(f['placed_p50'], f['placed_p99']),
                pair(f['stats_p50'], f['stats_p99']),
                '%s (%s)' % (pair(f['cyclictest_p50'], f['cyclictest_p99']),
                             pair(f['cyclictest_placed_p50'], f['cyclictest_placed_p99'])),
                '%d in %.0f s' % (sum(m or 0 for m in f['missed']), f['seconds']),
                '%s (%s)' % (fmt(f['cpu_per_tick_us'], '%.1f'),
                             fmt(f['cyclictest_cpu_per_tick_us'], '%.1f')),
                ','.join(str(v) for v in f['cyclictest_lost'])))
    for f in figs['many']:
        lines.append('')
        lines.append('[%s] %d Timers, busy main, %d rounds: grid p50 / p99 per Timer '
                     '(medians over the rounds), by interval: min / median / max over its '
                     'Timers' % (f['python'], f['timers'], f['rounds']))
        for b in f['by_interval']:
            lines.append('  %5g ms x %d: p50 %s us, p99 %s us, missed %d' % (
                b['interval_ms'], b['timers'], spread_text(b['p50_spread']),
                spread_text(b['p99_spread']), b['missed']))
        lines.append('  threads beside the main one: %s' % ','.join(str(t) for t in f['threads']))
        lines.append('  grid origins in doubt, left out: %d' % f.get('origin_in_doubt', 0))
    for f in figs['loop']:
        lines.append('[%s] main loop beside the 16 Timers: slowed %.2f %%, callbacks ran '
                     '%.2f %% of the time, beyond them %.2f %% (%d calls a segment)' % (
                         f['python'], f['slowdown_percent'], f['callback_percent'],
                         f['beyond_percent'], f['calls_per_segment'] or 0))
    for f in figs['crowd']:
        lines.append('')
        lines.append('[%s] %d Timers at 10 ms, idle main, %d rounds: %d of %d ran throughout; '
                     'threads beside the main one %s; grid p50 %s us, p99 %s us over the '
                     'Timers (min / median / max)' % (
                         f['python'], f['timers'], f['rounds'], f['ran_throughout'],
                         f['timer_runs'], ','.join(str(t) for t in f['threads']),
                         spread_text(f['p50_spread']), spread_text(f['p99_spread'])))
        lines.append('  grid origins in doubt, left out: %d' % f.get('origin_in_doubt', 0))
    return '\n'.join(lines)


def timer_markdown(figs):
    """The Markdown tables of the Timer's cells."""
    out = []
    if figs['one']:
        out += ['One Timer beside timeout_add, in the same cells: p50 / p99 lateness in us, '
                'medians over the rounds.', '',
                '| Python | main | ms | tikkel | Timer, placed | Timer, against its grid '
                '| Timer\'s stats() | missed per run | CPU per tick: Timer / tikkel |',
                '|---|---|---|---|---|---|---|---|---|']
        for f in figs['one']:
            out.append('| %s | %s | %s | %s | **%s** | %s | %s | %s | %s / %s |' % (
                f['python'], f['load'], f['interval_ms'], pair(f['tikkel_p50'], f['tikkel_p99']),
                pair(f['timer_p50'], f['timer_p99']), pair(f['grid_p50'], f['grid_p99']),
                pair(f['stats_p50'], f['stats_p99']), ','.join(str(m) for m in f['missed']),
                fmt(f['cpu_per_tick_us'], '%.1f us'),
                fmt(f['tikkel_cpu_per_tick_us'], '%.1f us')))
    if figs['fast']:
        out += ['', 'One Timer at 500 and 250 us, idle main: p50 / p99 in us.', '',
                '| Python | interval | Timer, against its grid | placed | stats() '
                '| cyclictest, its own latency | cyclictest, placed | missed | '
                'cyclictest\'s cycles an interval late, per run | '
                'CPU per tick: Timer (% of a core) / cyclictest |',
                '|---|---|---|---|---|---|---|---|---|---|']
        for f in figs['fast']:
            out.append('| %s | %s | **%s** | %s | %s | %s | %s | %d in %.0f s | %s '
                       '| %s (%s) / %s |' % (
                f['python'], interval_name(f['interval_ms']),
                pair(f['grid_p50'], f['grid_p99']), pair(f['placed_p50'], f['placed_p99']),
                pair(f['stats_p50'], f['stats_p99']),
                pair(f['cyclictest_p50'], f['cyclictest_p99']),
                pair(f['cyclictest_placed_p50'], f['cyclictest_placed_p99']),
                sum(m or 0 for m in f['missed']), f['seconds'],
                ','.join(str(v) for v in f['cyclictest_lost']),
                fmt(f['cpu_per_tick_us'], '%.1f us'), fmt(f['cpu_percent'], '%.1f %%'),
                fmt(f['cyclictest_cpu_per_tick_us'], '%.1f us')))
    rows = []
    for f in figs['many']:
        for b in f['by_interval']:
            rows.append('| %s | 16, busy main | %g ms x %d | %s | %s | %d in %.0f s | %s |' % (
                f['python'], b['interval_ms'], b['timers'], spread_text(b['p50_spread']),
                spread_text(b['p99_spread']), b['missed'], f['seconds'],
                ','.join(str(t) for t in f['threads'])))
    for f in figs['crowd']:
        rows.append('| %s | %d, idle main | 10 ms x %d | %s | %s | %d in %.0f s | %s |' % (
            f['python'], f['timers'], f['timers'], spread_text(f['p50_spread']),
            spread_text(f['p99_spread']), f['missed'], f['seconds'],
            ','.join(str(t) for t in f['threads'])))
    if rows:
        out += ['', 'Several Timers: each Timer\'s p50 and p99 against its grid (medians over '
                'the rounds), min / median / max over the Timers, in us; the threads beside '
                'the main one in each round.', '',
                '| Python | Timers | interval | p50 | p99 | missed | threads |',
                '|---|---|---|---|---|---|---|'] + rows
    for f in figs['loop']:
        out += ['', 'The main loop beside the 16 Timers (%s): slowed %.2f %%, of which the '
                'callbacks\' own running time %.2f %%; %.2f %% beyond it (rounds %s).' % (
                    f['python'], f['slowdown_percent'], f['callback_percent'],
                    f['beyond_percent'], ', '.join('%.2f' % x for x in f['per_round']))]
    return '\n'.join(out)

