"""The start cell: a timer started beside a busy main thread, the way a
program usually starts one (timers.py --start), many times under each
interpreter, tikkel's starts interleaved with setitimer's started the same
way.

Each start against its own schedule, placed as in the timing cells so that
the earliest of its calls is on time (backends.py): the lateness of its
first three calls, and whether it fell behind within its first ten
(tikkel: a doubling of its interval; setitimer: a lost tick). Beside them,
how long after the start began its first call came, less the interval that
call was due after: none for tikkel, whose first call is due at once (its
schedule begins after the worker's set-up), one for setitimer, whose first
expiry comes an interval after it was armed.
"""
import math

from backends import slot_schedule, tikkel_rebuild
from children import run_child, unpathed, version_key
from stats import percentile

START_INTERVAL_MS = 2
START_BACKENDS = ['tikkel', 'setitimer']
COUNTED_CALLS = 10      # the calls in which a start must not fall behind
LATE_CALLS = 3          # the first calls whose lateness is shown


def start_job(py, backend):
    """One start in a child of its own; its record, or one that says why
    it failed."""
    try:
        r = run_child(py, ['--start', backend, START_INTERVAL_MS], timeout=30)
    except (RuntimeError, ValueError, OSError) as e:
        return {'backend': backend, 'python': py.version, 'failed': unpathed(str(e))[-500:]}
    return summarise_start(r, py.version)


def summarise_start(r, python):
    interval = r['interval_ms'] / 1000.0
    starts, ends = r['starts'], r['ends']
    rec = {'backend': r['backend'], 'python': python, 'calls': len(starts),
           'slowdowns': len(r['slowdowns']), 'gil': r.get('gil'),
           'started_us': 1e6 * r['started']}
    if len(starts) < COUNTED_CALLS:
        rec.update(behind=True, late_us=None, first_us=None)
        return rec
    if r['backend'] == 'tikkel':
        d, doublings, delta = tikkel_rebuild(starts, ends, interval, rec['slowdowns'])
        behind = (any(k < COUNTED_CALLS for k in doublings) if delta is not None
                  else rec['slowdowns'] > 0)
        due_first = 0.0
    else:
        starts = starts[:COUNTED_CALLS]
        d, lost = slot_schedule(starts, interval, r['armed'])
        # a first expiry merged with the second is a lost tick as well
        first_slot = int(math.floor((starts[0] - r['armed']) / interval + 1e-6))
        behind = lost > 0 or first_slot > 1
        due_first = r['armed'] + interval
    rec.update(behind=behind,
               late_us=[(s - x) * 1e6 for s, x in zip(starts[:LATE_CALLS], d[:LATE_CALLS])],
               first_us=(starts[0] - due_first) * 1e6)
    return rec


def spread3(values):
    """(p50, p99, max) of a list, or Nones."""
    s = sorted(values)
    if not s:
        return None, None, None
    return percentile(s, 50), percentile(s, 99), s[-1]


def start_cells(records):
    """Per interpreter and backend, over its starts: the first call's
    lateness, the first three calls' together, the time to the first call,
    and the starts that fell behind."""
    groups = {}
    for r in records:
        groups.setdefault((r['python'], r['backend']), []).append(r)
    cells = []
    for key in sorted(groups, key=lambda k: (version_key(k[0]), START_BACKENDS.index(k[1]))):
        rs = groups[key]
        ok = [r for r in rs if 'failed' not in r and r['late_us'] is not None]
        first = spread3([r['late_us'][0] for r in ok])
        three = spread3([v for r in ok for v in r['late_us']])
        to_first = spread3([r['first_us'] for r in ok])
        cells.append({
            'python': key[0], 'backend': key[1], 'starts': len(rs),
            'failed': sum(1 for r in rs if 'failed' in r),
            'behind': sum(1 for r in rs if 'failed' in r or r['behind']),
            'first_p50': first[0], 'first_p99': first[1], 'first_max': first[2],
            'three_p50': three[0], 'three_p99': three[1], 'three_max': three[2],
            'to_first_p50': to_first[0], 'to_first_p99': to_first[1],
            'to_first_max': to_first[2]})
    return cells
