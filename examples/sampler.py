"""A 100 Hz sampler: reads a value every 10 ms for three seconds and writes
the samples to a CSV file (time in seconds since the first sample, value).

    python examples/sampler.py [samples.csv]

read_sensor() stands for the device; put the real reading there. The
callback runs on tikkel's worker thread, holding the interpreter lock, so it
only reads and stores: the file is written by the main thread afterwards.
"""
import csv
import math
import sys
import time

import tikkel

RATE_HZ = 100
SECONDS = 3


def read_sensor():
    return math.sin(2 * math.pi * 1.5 * time.time())


samples = []


def sample():
    samples.append((time.time(), read_sensor()))


path = sys.argv[1] if len(sys.argv) > 1 else 'samples.csv'
tikkel.timeout_add(1000 // RATE_HZ, sample)
time.sleep(SECONDS)
tikkel.stop()

taken = list(samples)
if sys.version_info[0] >= 3:
    csv_file = open(path, 'w', newline='')   # csv writes its own line ends
else:
    csv_file = open(path, 'wb')
with csv_file as f:
    out = csv.writer(f)
    out.writerow(['t', 'value'])
    for t, value in taken:
        out.writerow(['%.4f' % (t - taken[0][0]), '%.5f' % value])
print('%d samples in %.2f s written to %s' % (
    len(taken), taken[-1][0] - taken[0][0], path))
