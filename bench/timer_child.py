"""Measurements of tikkel_timers' Timer objects, each in a process of its
own. Runs under Python 2.7 and 3.x; prints one JSON line on stdout. The
clocks, the callback's recorder, the busy loop and the result line are
those of timers.py, so that a Timer run and a tikkel run record the same
way.

    python timer_child.py --one INTERVAL_MS SECONDS LOAD

one Timer (overrun "skip"). LOAD: idle (the main thread sleeps) or busy
(after 0.1 s idle, a pure-Python loop holds the interpreter lock for
SECONDS; the Timer's stats are reset with reset_stats() at the end of
that lead-in). The callback records when each call starts and ends and
the CPU time of the thread it runs on; the result holds the moment read
right before start(), from which the Timer's grid start + k * interval
counts, and the Timer's stats() read after it was stopped and joined.

    python timer_child.py --many GROUPS SECONDS LOAD

several Timers at once, GROUPS of interval (ms) x count, such as
"1x4,2x4,5x4,10x4" (4 each at 1, 2, 5 and 10 ms), started one after
another, each with a recorder of its own and the moment read right before
its own start(); the same per Timer, and the process's threads beside the
main thread while they run (/proc/self/task).

    python timer_child.py --many-loop GROUPS SEGMENTS SECONDS

the main thread's pure-Python loop in alternating segments without and
with the Timers of GROUPS; with each 'on' segment, the time the callbacks
themselves ran in it (their own readings, end less start).
"""
import timers    # first: it notes the GIL's state at the child's start

import sys       # noqa: E402
import time      # noqa: E402

from timers import (LEAD_IN, GIL, ModuleLines, Recorder, busy_loop, gettid,  # noqa: E402
                    gil_enabled, give_up, idle_until, mono, task_ids)

STATS_FIELDS = ('calls', 'missed', 'slowdowns', 'errors', 'late_p50', 'late_p90',
                'late_p99', 'late_p999', 'late_max', 'run_p50', 'run_p99', 'run_max',
                'interval', 'policy')


def import_timers():
    """The module, and the GIL's state right after its import."""
    import tikkel_timers
    if GIL['after_import'] is None:
        GIL['after_import'] = gil_enabled()
    return tikkel_timers


def stats_of(timer):
    s = timer.stats()
    return dict((f, getattr(s, f)) for f in STATS_FIELDS)


def parse_groups(groups):
    """'1x4,2x4' -> [1.0, 1.0, 1.0, 1.0, 2.0, 2.0, 2.0, 2.0] (ms)."""
    out = []
    for part in groups.split(','):
        ms, _, count = part.partition('x')
        out.extend([float(ms)] * int(count or 1))
    return out


def threads_beside_main():
    return len(task_ids()) - 1


def start_all(module, intervals_ms, wall0):
    """Each Timer with its own recorder, the moments read right before its
    start() (its grid's origin, relative to wall0) and right after it."""
    started = []
    for ms in intervals_ms:
        rec = Recorder()
        t = module.Timer(ms / 1000.0, rec)
        t0 = mono()
        t.start()
        rec.after_start = mono() - wall0
        started.append((t, rec, t0 - wall0, ms))
    return started


def stop_all(started):
    for t, _, _, _ in started:
        t.stop()
    for t, _, _, _ in started:
        if not t.join(5.0):
            give_up('a Timer was not done 5 s after stop()')


def run(intervals_ms, seconds, load, single):
    module = import_timers()
    lines = ModuleLines()
    threads_before = threads_beside_main()
    wall0 = mono()
    end = wall0 + seconds
    started = start_all(module, intervals_ms, wall0)
    count, busy_from, reset_at, threads = None, None, [], []
    if load == 'busy':
        # As timers.py's busy runs: an idle lead-in whose calls fix the
        # placed schedule's phase; the stats count from its end.
        idle_until(wall0 + LEAD_IN)
        threads.append(threads_beside_main())
        busy_from = mono() - wall0
        for t, _, _, _ in started:
            reset_at.append(mono() - wall0)
            t.reset_stats()
        count = busy_loop(seconds)
        threads.append(threads_beside_main())
    else:
        # The threads while the Timers run, a few times over the run.
        while mono() < end:
            time.sleep(min(0.25, max(0.0, end - mono())))
            threads.append(threads_beside_main())
    stop_all(started)
    wall = mono() - wall0
    out = []
    for t, rec, t0, ms in started:
        n = len(rec.ends)
        out.append({
            'interval_ms': ms, 't0': t0, 't0_after': rec.after_start,
            'stats': stats_of(t),
            'starts': [s - wall0 for s in rec.starts[:n]],
            'ends': [e - wall0 for e in rec.ends[:n]],
            'thread_cpu': rec.cpu[:n] if single else None,
            'callback_threads': len(rec.tids),
            'main_thread_calls': gettid() in rec.tids})
    record = {
        'backend': 'timer', 'load': load, 'seconds': seconds, 'wall': wall,
        'busy_from': busy_from, 'reset_at': reset_at,
        'loop_rate': count / (wall - busy_from) if count is not None else None,
        'threads_before': threads_before, 'threads': threads,
        'output_lines': len(lines.lines())}
    if single:
        record.update(out[0])
    else:
        record['timers'] = out
    lines.result(record)


def many_loop(intervals_ms, segments, seconds):
    """The main loop's rate without and with the Timers, and the time their
    callbacks took in each segment with them (timers.alternate's order)."""
    module = import_timers()
    lines = ModuleLines()
    state = {'started': [], 'from': 0.0}
    callback_s, segment_s, calls = [], [], []

    def on():
        state['from'] = mono()
        state['started'] = start_all(module, intervals_ms, 0.0)

    def off():
        until = mono()
        stop_all(state['started'])
        ran, n = 0.0, 0
        for _, rec, _, _ in state['started']:
            for s, e in zip(rec.starts, rec.ends):
                if state['from'] <= s < until:
                    ran += e - s
                    n += 1
        callback_s.append(ran)
        segment_s.append(until - state['from'])
        calls.append(n)
    rates = timers.alternate(segments, seconds, timers.loop_rate, on, off)
    lines.result({'backend': 'timer', 'rates': rates, 'callback_s': callback_s,
                  'segment_s': segment_s, 'calls': calls,
                  'timers': len(intervals_ms), 'output_lines': len(lines.lines())})


if __name__ == '__main__':
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == '--one':
        run([float(args[0])], float(args[1]), args[2], True)
    elif mode == '--many':
        run(parse_groups(args[0]), float(args[1]), args[2], False)
    elif mode == '--many-loop':
        many_loop(parse_groups(args[0]), int(args[1]), float(args[2]))
    else:
        sys.exit('unknown mode %s' % mode)
