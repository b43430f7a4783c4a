"""Changes the interval of a running timer: 100 ms, then 40 ms, then 10 ms,
half a second each. A timeout_add on a running timer keeps the deadline it
is waiting for and uses the new interval from the next one on."""
import time

import tikkel

calls = []


def tick():
    calls.append(time.time())


for interval in (100, 40, 10):
    tikkel.timeout_add(interval, tick)   # "Timer already started" after the first
    mark = len(calls)
    time.sleep(0.5)
    gaps = [b - a for a, b in zip(calls[mark + 1:], calls[mark + 2:])]
    print('asked for %3d ms: %2d calls, mean gap %.1f ms' % (
        interval, len(calls) - mark, 1000 * sum(gaps) / max(1, len(gaps))))
tikkel.stop()
