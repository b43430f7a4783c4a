"""What a run prints at its end: the table of the cells, the short
figures, and each target with the figure of the same run."""

from backends import EARLY_CALLS, label
from children import gil_came_on
from stats import INF

# The interpreters that the busy targets hold for (3.13t's figures are
# shown beside them, without a target).
BUSY_TARGET_PYTHONS = ['2.7', '3.9', '3.12', '3.13']


def fmt(v, form='%.0f'):
    if v is None or v != v:
        return '-'
    if v == INF:
        return 'worst'
    return form % v


def us(v):
    return fmt(v) + ('' if v == INF else ' us')


def spread(values, form='%.1f'):
    """The range of a figure over the rounds."""
    values = [v for v in values if v is not None]
    if not values:
        return '-'
    return '%s to %s' % (form % min(values), form % max(values))


def reference(cells, cell, stat):
    """The figure a tikkel cell is held against: in an idle cell its p50
    against cyclictest's (the best other where there is none) and its p99
    against the best other; in a busy cell both against setitimer's under
    the same interpreter. Returns (cell, value), or (None, None)."""
    others = [c for c in cells if not c['backend'].startswith('tikkel')
              and c['backend'] != 'timer'
              and c['interval_ms'] == cell['interval_ms'] and c['load'] == cell['load']
              and (c['python'] == cell['python'] or c['backend'] == 'cyclictest')]
    if cell['load'] == 'busy':
        others = [c for c in others if c['backend'] == 'setitimer']
    elif stat == 'p50':
        others = [c for c in others if c['backend'] == 'cyclictest'] or others
    if not others:
        return None, None
    b = min(others, key=lambda c: c[stat])
    return b, b[stat]


def ratio(a, b):
    if a is None or b is None or b == 0 or a == INF:
        return INF
    if b == INF:
        return 0.0
    return a / b


def cell_table(cells):
    head = '%-28s %5s %5s %4s %7s %7s %15s %6s %-13s %-13s %9s' % (
        'backend', 'py', 'ms', 'main', 'p50 us', 'p99 us', 'p99 range', 'worst',
        'slow-downs', 'lost ticks', 'cpu/tick')
    lines = [head, '-' * len(head)]
    last = None
    for c in cells:
        key = (c['python'], c['load'], c['interval_ms'])
        if last is not None and key != last:
            lines.append('')
        last = key
        finite_p99 = [v for v in c['p99_rounds'] if v != INF]
        rng = '%s-%s' % (fmt(min(finite_p99)), fmt(max(finite_p99))) if finite_p99 else '-'
        lines.append('%-28s %5s %5s %4s %7s %7s %15s %6s %-13s %-13s %9s' % (
            label(c['backend']), c['python'], c['interval_ms'], c['load'],
            fmt(c['p50']), fmt(c['p99']), rng, '%d/%d' % (c['worst_runs'], c['rounds']),
            ','.join(str(v) for v in c['slowdowns']) if c['backend'].startswith('tikkel') else '-',
            ','.join(str(v) for v in c['lost']) if not c['backend'].startswith('thread') else '-',
            fmt(c['cpu_per_tick_us'], '%.1f us')))
        if c['backend'].startswith('tikkel') and c['backend'] != 'tikkel-before':
            for stat in ('p50', 'p99'):
                b, v = reference(cells, c, stat)
                if b:
                    lines[-1] += '  %s %.2fx %s' % (stat, ratio(c[stat], v), b['backend'])
        if c.get('failed_runs'):
            lines[-1] += '  (%d failed)' % c['failed_runs']
        if c.get('gil_on_runs'):
            lines[-1] += '  GIL ON in %d runs' % c['gil_on_runs']
    return '\n'.join(lines)


def start_table(start_cells):
    head = '%-22s %5s %7s %-22s %-22s %-22s %7s' % (
        'backend', 'py', 'starts', 'first call p50/p99/max', 'first 3 p50/p99/max',
        'to first p50/p99/max', 'behind')
    lines = [head, '-' * len(head)]
    for c in start_cells:
        lines.append('%-22s %5s %7d %-22s %-22s %-22s %7s' % (
            label(c['backend']), c['python'], c['starts'],
            '/'.join(fmt(c['first_' + q]) for q in ('p50', 'p99', 'max')),
            '/'.join(fmt(c['three_' + q]) for q in ('p50', 'p99', 'max')),
            '/'.join(fmt(c['to_first_' + q]) for q in ('p50', 'p99', 'max')),
            '%d/%d' % (c['behind'], c['starts'])))
        if c['failed']:
            lines[-1] += '  (%d failed)' % c['failed']
    return '\n'.join(lines)


def start_targets(start_cells):
    """The start cell's targets under each interpreter: tikkel's starts
    that slow down within 10 calls at most setitimer's that lose a tick, and
    at most 1 in 50; its first call's lateness p99 at most setitimer's first
    expiry's."""
    checks = []
    by = dict(((c['python'], c['backend']), c) for c in start_cells)
    for (py, backend), t in sorted(by.items()):
        if backend != 'tikkel':
            continue
        s = by.get((py, 'setitimer'))
        if s is None:
            continue
        allowed = min(s['behind'], t['starts'] // 50)
        checks.append({
            'target': '%s start: tikkel slowed down within 10 calls <= setitimer\'s '
                      'starts that lost a tick, <= 1 in 50' % py,
            'measured': 'tikkel %d of %d, setitimer %d of %d' % (
                t['behind'], t['starts'], s['behind'], s['starts']),
            'level': 'target', 'met': t['behind'] <= allowed})
        met = (t['first_p99'] is not None and s['first_p99'] is not None
               and t['first_p99'] <= s['first_p99'])
        checks.append({
            'target': '%s start: tikkel first call p99 <= setitimer first expiry p99' % py,
            'measured': 'p99 %s vs %s' % (us(t['first_p99']), us(s['first_p99'])),
            'level': 'target', 'met': met})
    return checks


def over_rounds(e, form='%.2f', scale=1.0):
    """' (rounds a to b)' for a figure taken in every round."""
    values = e.get('per_round')
    if not values or len(values) < 2:
        return ''
    return ' (%d rounds: %s)' % (len(values), spread([scale * v for v in values], form))


def extras_text(extra):
    lines = []
    for e in extra:
        k, py = e['kind'], e['python']
        if k == 'lock_cost':
            if e['slowdown_percent'] is None:
                continue
            lines.append('[%s] main loop with a no-op callback at 1 ms, %s: %.2f %% slower%s' % (
                py, 'tikkel' if e['backend'] == 'tikkel' else 'no timer (noise floor)',
                e['slowdown_percent'], over_rounds(e)))
        elif k == 'wait_cpu':
            lines.append('[%s] tikkel wait at %g ms: %.2f %% of a core, %.1f us per tick '
                         '(%d ticks, %d slow-downs)%s' % (
                             py, e['interval_ms'], e['cpu_percent'], e['cpu_per_tick_us'],
                             e['ticks'], e['slowdowns'],
                             '; cyclictest %.2f %%, %.1f us per cycle' % (
                                 e['cyclictest_cpu_percent'], e['cyclictest_cpu_per_tick_us'])
                             if 'cyclictest_cpu_percent' in e else ''))
        elif k == 'interval_zero':
            if e['kept'] is None:
                continue
            lines.append('[%s] interval 0: main loop keeps %.1f %% of its speed%s' % (
                py, 100 * e['kept'], over_rounds(e, '%.1f %%', 100.0)))
        elif k == 'join_loop':
            if e['slowdown_percent'] is None:
                continue
            lines.append('[%s] busy second thread, main in join(), tikkel at %d ms: '
                         '%.2f %% slower%s' % (py, e['interval_ms'], e['slowdown_percent'],
                                               over_rounds(e)))
        elif k == 'start_stop':
            back = e['back_after_s']
            lines.append('[%s] %d start/stop cycles at %d s: threads %d before, %d right '
                         'after the last stop, %s' % (
                             py, e['cycles'], e['interval_ms'] // 1000, e['before'],
                             e['after_last_stop'],
                             'back after %.2f ms' % (1e3 * back) if back is not None
                             else 'still %d after %.0f s' % (e['at_end'], e['waited_s'])))
        elif k == 'switch_interval':
            lines.append('[%s] busy main, tikkel at %d ms, sys.setswitchinterval(0.0005): '
                         'p50 %s, p99 %s, %d slow-downs%s' % (
                             py, e['interval_ms'], us(e['p50']), us(e['p99']), e['slowdowns'],
                             ' (fell behind early)' if e['behind_early'] else ''))
        elif k == 'slow_callback':
            lines.append('[%s] callback of 15 ms at 10 ms: %d doublings (%d lines), '
                         'settled period %.0f ms, p99 after settling %.0f us' % (
                             py, e['doublings_rebuilt'], len(e['lines']),
                             e['settled_period_ms'], e['settled_p99']))
        if e.get('failed_runs'):
            lines[-1] += ' [%d of %d runs failed]' % (e['failed_runs'], e['rounds'])
        if e.get('gil_on_runs') or gil_came_on(e):
            lines[-1] += ' [GIL ON in %s]' % (
                '%d runs' % e['gil_on_runs'] if e.get('gil_on_runs') else 'this run')
    return '\n'.join(lines)


def targets(cells, extra, pythons):
    """Each target with the figure of this run: 'met' True or False, or None
    for a rule or a figure shown without a target ('level' says which:
    target, goal, info, rule)."""
    checks = []

    def check(what, measured, met, kind='target'):
        checks.append({'target': what, 'measured': measured, 'level': kind,
                       'met': None if met is None else bool(met)})

    def against(c, stat, factor, kind, whose):
        b, v = reference(cells, c, stat)
        cell = '%s %s main, %d ms' % (c['python'], c['load'], c['interval_ms'])
        if b is None:
            check('%s: tikkel %s' % (cell, stat), 'no figure to compare with', None, 'info')
            return
        name = b['backend']
        limit = ('<= half %s' if factor < 1 else '<= %s') % (whose or name + "'s")
        if kind == 'info':
            limit = 'beside %s (no target)' % (whose or name + "'s")
        check('%s: tikkel %s %s%s' % (cell, stat, limit, ' (goal)' if kind == 'goal' else ''),
              '%s %s vs %s %s (%.2fx)' % (stat, us(c[stat]), name, us(v), ratio(c[stat], v)),
              c[stat] < INF and c[stat] <= factor * v, kind)

    for c in cells:
        if c['backend'] != 'tikkel':
            continue
        if c['load'] == 'idle':
            against(c, 'p50', 0.5, 'target', None)
            against(c, 'p99', 1.0, 'target', 'the best other')
        elif c['python'] in BUSY_TARGET_PYTHONS:
            against(c, 'p50', 1.0, 'target', None)
            against(c, 'p99', 1.0, 'target', None)
            against(c, 'p50', 0.5, 'goal', None)
        else:
            against(c, 'p50', 1.0, 'info', None)
            against(c, 'p99', 1.0, 'info', None)
    by = {}
    for c in cells:
        by.setdefault(c['backend'], [0, 0])
        by[c['backend']][0] += c['worst_runs']
        by[c['backend']][1] += c['rounds']
    check('every run: behind for good within %d calls counts as worst' % EARLY_CALLS,
          'applied; worst runs: ' + ', '.join('%s %d/%d' % (b, v[0], v[1])
                                              for b, v in sorted(by.items())),
          None, 'rule')
    for py in pythons:
        if not py.endswith('t'):
            continue
        mine = [c for c in cells if c['python'] == py]
        mine_extra = [e for e in extra if e['python'] == py]
        runs = (sum(c.get('gil_recorded', 0) for c in mine)
                + sum(e.get('gil_recorded', 1 if e.get('gil') else 0) for e in mine_extra))
        on = (sum(c['gil_on_runs'] for c in mine)
              + sum(e.get('gil_on_runs', 1 if gil_came_on(e) else 0) for e in mine_extra))
        check('%s: the GIL stays off in every child, import tikkel included' % py,
              'on in %d of the %d runs that recorded it' % (on, runs), runs and on == 0)
    by_kind = {}
    for e in extra:
        by_kind.setdefault((e['python'], e['kind'], e.get('backend')), []).append(e)

    def first(py, kind, backend=None):
        es = by_kind.get((py, kind, backend)) or [None]
        return es[0]

    for py in pythons:
        lock, floor = first(py, 'lock_cost', 'tikkel'), first(py, 'lock_cost', 'none')
        if lock is not None:
            v = lock['slowdown_percent']
            check('%s main loop, no-op callback at 1 ms: slowed <= 1 %%' % py,
                  'not measured' if v is None else '%.2f %%%s; no timer %s' % (
                      v, over_rounds(lock),
                      '-' if floor is None or floor['slowdown_percent'] is None
                      else '%.2f %%' % floor['slowdown_percent']),
                  v is not None and v <= 1.0)
        join = first(py, 'join_loop')
        if join is not None:
            v = join['slowdown_percent']
            check('%s busy second thread, main in join(): slowed <= 5 %%' % py,
                  'not measured' if v is None else '%.2f %%%s' % (v, over_rounds(join)),
                  v is not None and v <= 5.0)
        zero = first(py, 'interval_zero')
        if zero is not None:
            v = zero['kept']
            check('%s interval 0: main loop keeps >= half its speed' % py,
                  'not measured' if v is None else '%.1f %%%s' % (
                      100 * v, over_rounds(zero, '%.1f %%', 100.0)),
                  v is not None and v >= 0.5)
        for e in by_kind.get((py, 'wait_cpu', None), []):
            limit = 4.0 if e['interval_ms'] <= 2 else 1.0
            check('%s CPU of the wait at %g ms <= %g %% of a core' % (
                py, e['interval_ms'], limit),
                  '%.2f %%' % e['cpu_percent'], e['cpu_percent'] <= limit)
        e = first(py, 'start_stop')
        if e is not None:
            back = e['back_after_s']
            check('%s 300 start/stop cycles at 60 s: threads back in 10 ms' % py,
                  'back after %.2f ms' % (1e3 * back) if back is not None
                  else 'not back after %.0f s (%d threads, %d before)' % (
                      e['waited_s'], e['at_end'], e['before']),
                  back is not None and back <= 0.010)
    return checks


STATE = {('target', True): 'met', ('target', False): 'MISSED',
         ('goal', True): 'met', ('goal', False): 'missed',
         ('info', True): 'info', ('info', False): 'info', ('info', None): 'info',
         ('rule', None): 'rule'}


def state_of(c, markdown=False):
    # results.json of earlier runs has no 'level': a None there is the rule
    kind = c.get('level') or ('rule' if c['met'] is None else 'target')
    s = STATE[(kind, c['met'])]
    if markdown:
        s = {'MISSED': '**missed**', 'missed': 'missed (goal)', 'info': '-'}.get(s, s)
    return s


def targets_text(checks):
    return '\n'.join('%-7s %-66s %s' % (state_of(c), c['target'], c['measured'])
                     for c in checks)
