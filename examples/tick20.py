"""Calls a function every 20 ms for about two seconds, then says how late
the calls were against their ideal times (first call + k * 20 ms)."""
import ctypes
import time

import tikkel

INTERVAL_MS = 20
CALLS = 100


class timespec(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]

libc = ctypes.CDLL(None)
CLOCK_MONOTONIC = 1


def now():
    ts = timespec()
    libc.clock_gettime(CLOCK_MONOTONIC, ctypes.byref(ts))
    return ts.tv_sec + ts.tv_nsec * 1e-9


starts = []


def tick():
    starts.append(now())
    if len(starts) == CALLS:
        tikkel.stop()


tikkel.timeout_add(INTERVAL_MS, tick)
while len(starts) < CALLS:
    time.sleep(0.05)

late_us = sorted((t - starts[0] - k * INTERVAL_MS / 1000.0) * 1e6
                 for k, t in enumerate(starts))
print('%d calls every %d ms; lateness against first call + k*%d ms:' % (
    len(starts), INTERVAL_MS, INTERVAL_MS))
print('  median %.0f us, 99th percentile %.0f us, max %.0f us' % (
    late_us[len(late_us) // 2], late_us[int(len(late_us) * 0.99)],
    late_us[-1]))
