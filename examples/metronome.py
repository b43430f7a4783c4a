"""A metronome: ticks every 20 ms for two seconds, prints every tenth tick
with how late it came, then a summary of the lateness of all 100 ticks.

Lateness is measured against the schedule start + k * 20 ms, with the
start placed so that the earliest tick is on time: the worker's start
itself is not observable from Python, and anchoring on the first tick would
make on-time ticks look early whenever the first one came late."""
import ctypes
import time

import tikkel

INTERVAL_MS = 20
TICKS = 100


class timespec(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]


_libc = ctypes.CDLL(None)


def now():
    """Seconds on the monotonic clock, the one tikkel keeps time by."""
    ts = timespec()
    _libc.clock_gettime(1, ctypes.byref(ts))   # CLOCK_MONOTONIC
    return ts.tv_sec + ts.tv_nsec * 1e-9


starts = []


def tick():
    starts.append(now())
    if len(starts) == TICKS:
        tikkel.stop()


tikkel.timeout_add(INTERVAL_MS, tick)
while len(starts) < TICKS:
    time.sleep(0.05)

offsets = [t - k * INTERVAL_MS / 1000.0 for k, t in enumerate(starts)]
start = min(offsets)
late_us = [(offset - start) * 1e6 for offset in offsets]
for k in range(0, TICKS, 10):
    print('tick %3d  %+6.0f us' % (k, late_us[k]))
ordered = sorted(late_us)
print('%d ticks every %d ms: lateness median %.0f us, 99th percentile %.0f us, '
      'max %.0f us' % (TICKS, INTERVAL_MS, ordered[TICKS // 2],
                       ordered[int(TICKS * 0.99)], ordered[-1]))
