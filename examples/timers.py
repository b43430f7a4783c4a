"""Two rates at once with tikkel_timers: a sensor read at 1 kHz and a
display refreshed at 20 Hz, while the main thread computes. Prints how late
each timer's calls came.

    cmake --build build --target run-timers
"""
import time

import tikkel_timers

readings = []


def read_sensor():
    # Stands for a read of a device: here, the time of the reading.
    readings.append(time.time())


shown = []


def refresh_display():
    if readings:
        shown.append(readings[-1])   # what a display would show


def compute(seconds):
    """The program's own work: a pure-Python loop that holds the lock."""
    end = time.time() + seconds
    n = 0
    while time.time() < end:
        n += 1
    return n


sensor = tikkel_timers.Timer(0.001, read_sensor)          # 1 kHz
with tikkel_timers.Timer(0.05, refresh_display) as display:  # 20 Hz
    sensor.start()
    compute(2.0)
    sensor.stop()
print('%d readings in 2 s' % len(readings))
for name, timer in (('sensor', sensor), ('display', display)):
    s = timer.stats()
    print('%-8s %4d calls, %d missed; late p50 %.1f us, p99 %.1f us, max %.1f us; %s'
          % (name, s.calls, s.missed, s.late_p50, s.late_p99, s.late_max, s.policy))
