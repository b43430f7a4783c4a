"""What a run gives out: a 'RESULT {json}' line per figure as it comes,
and results.json at the end; and a results.json read back."""
from __future__ import print_function

import json
import math
import os
import sys

from stats import INF


def finite(v):
    """JSON has no infinity: a worst run's figure is written as null."""
    if isinstance(v, float) and (math.isinf(v) or math.isnan(v)):
        return None
    if isinstance(v, list):
        return [finite(x) for x in v]
    if isinstance(v, dict):
        return dict((k, finite(x)) for k, x in v.items())
    return v


def emit(kind, record):
    record = dict(record, kind=kind)
    print('RESULT ' + json.dumps(finite(record), sort_keys=True))
    sys.stdout.flush()
    return record


def fill(cells, extra):
    """A results.json read back: its nulls (a worst median) as infinity."""
    nan = lambda v: INF if v is None else v    # noqa: E731
    for c in cells:
        for k in ('p50', 'p99'):
            c[k] = nan(c[k])
            c[k + '_rounds'] = [nan(v) for v in c[k + '_rounds']]
    for e in extra:
        for k in ('p50', 'p99'):
            if k in e:
                e[k] = nan(e[k])


def write_results(folder, results, name='results.json'):
    """Writes results.json (or name) into folder (made where missing);
    returns its path."""
    if not os.path.isdir(folder):
        os.makedirs(folder)
    path = os.path.join(folder, name)
    with open(path, 'w') as f:
        json.dump(finite(results), f, indent=1, sort_keys=True)
    return path
