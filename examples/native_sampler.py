"""A 10 kHz sampler: a C-level function reads a sensor at every deadline of a
tikkel_timers.NativeTimer, on its real-time worker thread and without the
interpreter lock, into a ring buffer; the main thread reads the new entries
every few milliseconds and prints a summary now and then and at the end.

    python3 examples/native_sampler.py [--seconds 10] [--c]
    cmake --build build --target run-native-sampler

Each line gives the samples read so far and those lost, the p50 and p99 of
the calls' lateness against their deadlines and the deadlines missed (from
timer.stats()), the worker thread's share of a processor (from /proc) and,
now and then, the range of the readings since the line before.

The function is a Numba cfunc where Numba (and numpy) can be imported; else,
or with --c, a few lines of C built with the system's compiler ($CC, else cc)
into a temporary folder and loaded with ctypes. read_sensor() in either
stands for the device: put the real read there (it runs 10,000 times a
second, at real-time priority: keep it short, and never block in it).

The ring is RING_WORDS int64 words, a numpy array (a ctypes array where
numpy is missing) whose address the function gets as its data:

    word 0              the count of entries written so far
    words 1 + 2 * s, 2 + 2 * s
                        slot s: the deadline in nanoseconds on
                        CLOCK_MONOTONIC, and the sensor's reading

Entry k goes into slot k % SLOTS. The function writes the entry, then the
count k + 1, with a fence before the entry and another before the count, so
that another processor (the main thread's, on a Raspberry Pi's ARM cores
too) sees them in that order. The main thread reads the count, then the
entries below it, then the count again: an entry whose slot the function may
have begun to rewrite meanwhile (SLOTS or more entries below that count) is
dropped and counted as lost. ring_count(), the count's read with its fences,
is native code too: Python has no fences of its own.
"""
from __future__ import print_function

import argparse
import ctypes
import math
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import tikkel_timers

RATE_HZ = 10000
SLOTS = 4096                 # 0.4 s of samples: the main thread's slack
RING_WORDS = 1 + 2 * SLOTS
POLL_SECONDS = 0.005         # how often the main thread reads the ring
LINE_SECONDS = 1.0           # how often it prints a summary

try:
    import numpy
except ImportError:
    numpy = None


def numba_functions():
    """The sampling function and ring_count as Numba cfuncs, or None where
    Numba cannot be imported."""
    try:
        from numba import carray, cfunc, njit, types
        from numba.extending import intrinsic
    except ImportError:
        return None

    @intrinsic
    def release_fence(typingctx):
        """A store fence: the stores before it are seen before those after."""
        def codegen(context, builder, signature, args):
            builder.fence('release')
            return context.get_dummy_value()
        return types.void(), codegen

    @intrinsic
    def acquire_fence(typingctx):
        """A load fence: the loads before it are made before those after."""
        def codegen(context, builder, signature, args):
            builder.fence('acquire')
            return context.get_dummy_value()
        return types.void(), codegen

    @njit
    def read_sensor(deadline_ns):
        # >>> Put the real read here (an ADC over SPI, a GPIO level, ...).
        # Here: a 1 Hz sine as a 10-bit converter would read it.
        phase = (deadline_ns % 1000000000) * 1e-9
        return 512 + int(511.0 * math.sin(2.0 * math.pi * phase))

    @cfunc(types.void(types.int64, types.voidptr))
    def sample(deadline_ns, data):
        ring = carray(data, (RING_WORDS,), dtype=numpy.int64)
        k = ring[0]                      # only this function writes it
        slot = 1 + 2 * (k % SLOTS)
        release_fence()                  # the count k before the entry
        ring[slot] = deadline_ns
        ring[slot + 1] = read_sensor(deadline_ns)
        release_fence()                  # the entry before the count k + 1
        ring[0] = k + 1

    @cfunc(types.int64(types.voidptr))
    def ring_count(data):
        ring = carray(data, (RING_WORDS,), dtype=numpy.int64)
        acquire_fence()                  # the caller's reads so far first
        n = ring[0]
        acquire_fence()                  # then this one, then the rest
        return n

    return sample, ring_count.ctypes


C_SOURCE = r'''
#include <math.h>
#include <stdint.h>

#define SLOTS %(slots)d

static int64_t read_sensor(int64_t deadline_ns) {
    /* >>> Put the real read here (an ADC over SPI, a GPIO level, ...).
     * Here: a 1 Hz sine as a 10-bit converter would read it. */
    double phase = (deadline_ns %% 1000000000) * 1e-9;
    return 512 + (int64_t)(511.0 * sin(2.0 * 3.141592653589793 * phase));
}

void sample(int64_t deadline_ns, void *data) {
    int64_t *ring = data;
    int64_t k = ring[0];                            /* only this function writes it */
    int64_t *entry = ring + 1 + 2 * (k %% SLOTS);
    __atomic_thread_fence(__ATOMIC_RELEASE);        /* the count k before the entry */
    entry[0] = deadline_ns;
    entry[1] = read_sensor(deadline_ns);
    __atomic_store_n(&ring[0], k + 1, __ATOMIC_RELEASE);  /* the entry first */
}

int64_t ring_count(const int64_t *ring) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);        /* the caller's reads so far first */
    return __atomic_load_n(&ring[0], __ATOMIC_ACQUIRE);   /* then the rest */
}
'''


def c_functions():
    """The sampling function and ring_count, compiled from C_SOURCE with
    the system's compiler and loaded with ctypes."""
    compiler = os.environ.get('CC', 'cc')
    folder = tempfile.mkdtemp(prefix='native_sampler-')
    try:
        source = os.path.join(folder, 'sampler.c')
        library = os.path.join(folder, 'sampler.so')
        with open(source, 'w') as f:
            f.write(C_SOURCE % {'slots': SLOTS})
        try:
            subprocess.check_call(shlex.split(compiler) + [
                '-O2', '-shared', '-fPIC', '-o', library, source, '-lm'])
        except OSError as e:
            raise SystemExit('native_sampler: no C compiler (%s: %s); install '
                             'one (Debian: apt-get install gcc), or Numba' %
                             (compiler, e))
        except subprocess.CalledProcessError as e:
            raise SystemExit('native_sampler: %s failed (%s)' % (compiler, e))
        try:
            lib = ctypes.CDLL(library)     # loaded: the file may go
        except OSError as e:
            raise SystemExit('native_sampler: what %s built does not load '
                             '(%s)' % (compiler, e))
    finally:
        shutil.rmtree(folder)
    lib.sample.restype = None
    lib.sample.argtypes = [ctypes.c_int64, ctypes.c_void_p]
    lib.ring_count.restype = ctypes.c_int64
    lib.ring_count.argtypes = [ctypes.c_void_p]
    return lib.sample, lib.ring_count


class Ring(object):
    """The ring (see above) and the main thread's place in it."""

    def __init__(self, ring_count):
        if numpy is not None:
            self.words = numpy.zeros(RING_WORDS, dtype=numpy.int64)
            self.address = self.words.ctypes.data
            self.slots = self.words[1:].reshape(SLOTS, 2)
        else:
            self.words = (ctypes.c_int64 * RING_WORDS)()
            self.address = ctypes.addressof(self.words)
        self.ring_count = ring_count
        self.next = 0                  # the first entry not read yet

    def read(self):
        """The entries written since the last read, as (deadlines, values),
        and how many were lost: overwritten before they could be read."""
        end = self.ring_count(self.address)
        first = max(self.next, end - SLOTS)
        if numpy is not None:
            entries = self.slots[numpy.arange(first, end) % SLOTS]
            deadlines, values = entries[:, 0], entries[:, 1]
        else:
            words = self.words
            places = [1 + 2 * (k % SLOTS) for k in range(first, end)]
            deadlines = [words[p] for p in places]
            values = [words[p + 1] for p in places]
        # The function may be writing entry `count` now, over entry
        # count - SLOTS: that one and those before it are not kept.
        oldest = self.ring_count(self.address) - SLOTS + 1
        drop = min(max(0, oldest - first), end - first)
        lost = first - self.next + drop
        self.next = end
        return deadlines[drop:], values[drop:], lost


def worker_thread_cpu():
    """The CPU seconds that the NativeTimers' worker thread (named
    tikkel-native) has used, or None where it is not found."""
    clock_ticks = os.sysconf('SC_CLK_TCK')
    for tid in os.listdir('/proc/self/task'):
        try:
            with open('/proc/self/task/%s/comm' % tid) as f:
                if f.read().strip() != 'tikkel-native':
                    continue
            with open('/proc/self/task/%s/stat' % tid) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except (IOError, OSError):       # the thread just ended
            continue
        # utime and stime, fields 14 and 15 of stat(5), in clock ticks.
        return (int(fields[11]) + int(fields[12])) / float(clock_ticks)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--seconds', type=float, default=3.0,
                        help='how long to sample (default 3)')
    parser.add_argument('--c', action='store_true',
                        help='use the C function even where Numba is there')
    options = parser.parse_args()

    functions = None if options.c or numpy is None else numba_functions()
    kind = 'a Numba cfunc'
    if functions is None:
        functions = c_functions()
        kind = 'C built by %s' % os.environ.get('CC', 'cc')
    sample, ring_count = functions
    ring = Ring(ring_count)
    timer = tikkel_timers.NativeTimer(1.0 / RATE_HZ, sample, ring.words)
    print('sampling at %d Hz for %g s with %s' % (RATE_HZ, options.seconds,
                                                  kind))
    sys.stdout.flush()

    samples = lost = 0
    low, high = None, None             # the readings' range since the last line
    timer.start()
    began = time.time()
    cpu_began, cpu_at = worker_thread_cpu(), began
    while cpu_began is None and time.time() - began < 1:
        time.sleep(0.001)              # (the worker names itself as it starts)
        cpu_began, cpu_at = worker_thread_cpu(), time.time()
    next_line = began + LINE_SECONDS

    def summary(stats, cpu, now):
        if cpu is None or cpu_began is None:
            cpu_text = 'worker CPU unknown'
        else:
            cpu_text = 'worker CPU %.1f %%' % (
                100 * (cpu - cpu_began) / max(now - cpu_at, 1e-9))
        return ('%d samples, %d lost; late p50 %.1f us, p99 %.1f us; '
                'missed %d; %s' % (samples, lost, stats.late_p50,
                                   stats.late_p99, stats.missed, cpu_text))

    while True:
        time.sleep(POLL_SECONDS)
        deadlines, values, dropped = ring.read()
        # The program's own use of the samples goes here; this one keeps
        # their count and range.
        samples += len(values)
        lost += dropped
        if len(values):
            low = min(values) if low is None else min(low, min(values))
            high = max(values) if high is None else max(high, max(values))
        now = time.time()
        if now - began >= options.seconds:
            break
        if now >= next_line and low is not None:
            print('%5.1f s: %s; readings %d..%d' % (
                now - began, summary(timer.stats(), worker_thread_cpu(), now),
                low, high))
            sys.stdout.flush()
            low = high = None
            next_line += LINE_SECONDS
    cpu, now = worker_thread_cpu(), time.time()   # while the worker runs
    timer.stop()
    timer.join(1)
    deadlines, values, dropped = ring.read()      # the last few
    samples += len(values)
    lost += dropped
    stats = timer.stats()
    print('done: %s; %d calls at %d Hz (%s)' % (
        summary(stats, cpu, now), stats.calls, RATE_HZ, stats.policy))

if __name__ == '__main__':
    main()
