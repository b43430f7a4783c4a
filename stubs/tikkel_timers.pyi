# Type stub of the extension module tikkel_timers (installed as the
# stub-only package tikkel_timers-stubs).
"""Timer objects: periodic calls from real-time POSIX threads.

Timer(interval, callback) calls callback() at once when started and then
every interval seconds, on the grid start + k * interval, from the module's
worker thread. Any number of timers run at once, each on its own grid; the
worker holds the interpreter lock only for the calls themselves.
NativeTimer(interval, function, user_data) calls a C function on the same
grid from a worker of its own, without the interpreter lock. stats() tells
how late each timer's calls came. The module prints nothing.
"""
from types import TracebackType
from typing import Callable, List, Optional, Tuple, Type, Union

__version__: str

class TimerStats(Tuple[Union[int, float, Optional[str]], ...]):
    """What a timer's calls were like since its last start() or
    reset_stats(). Times are in microseconds, except interval (seconds)."""

    @property
    def calls(self) -> int:
        """Calls made."""
    @property
    def missed(self) -> int:
        """Deadlines passed over after calls that overran ("skip")."""
    @property
    def slowdowns(self) -> int:
        """Times the interval was doubled ("double")."""
    @property
    def errors(self) -> int:
        """Calls whose callback raised."""
    @property
    def late_p50(self) -> float:
        """Median lateness of a call's start against its deadline, us."""
    @property
    def late_p90(self) -> float:
        """90th percentile of the lateness, us."""
    @property
    def late_p99(self) -> float:
        """99th percentile of the lateness, us."""
    @property
    def late_p999(self) -> float:
        """99.9th percentile of the lateness, us."""
    @property
    def late_max(self) -> float:
        """The latest call's lateness, us."""
    @property
    def run_p50(self) -> float:
        """Median running time of the callback, us."""
    @property
    def run_p99(self) -> float:
        """99th percentile of the running time, us."""
    @property
    def run_max(self) -> float:
        """The longest running time, us."""
    @property
    def interval(self) -> float:
        """The timer's current interval, seconds."""
    @property
    def policy(self) -> Optional[str]:
        """The worker's scheduling, e.g. "SCHED_RR 50" or "SCHED_OTHER";
        None before a worker has served the timer."""

class Timer:
    """A periodic timer, stopped when made.

    interval: seconds between deadlines, an int or a float from 0 to
    2147483.647, kept to the microsecond; 0 calls back to back, stepping
    aside for the program's other threads between calls.
    callback: called with no arguments.
    overrun: what a call that ends after the next deadline does:
    "skip" keeps the grid, passing over (and counting as missed) the
    deadlines that went by; "double" doubles the interval instead.
    """

    def __init__(self, interval: float,
                 callback: Callable[[], object],
                 overrun: str = "skip") -> None: ...
    interval: float
    """Seconds between deadlines; a new value counts from the next one."""
    callback: Callable[[], object]
    """The callable; a new one is called from the next call on."""
    @property
    def overrun(self) -> str:
        """"skip" or "double"."""
    @property
    def running(self) -> bool:
        """Whether the timer is started and not stopped."""
    def start(self) -> None:
        """Call the callback now and then at every grid point.

        Raises RuntimeError if the timer is running already.
        """
    def stop(self) -> None:
        """Stop the timer; returns at once. No call starts after it returns;
        a call under way on another thread finishes."""
    def join(self, timeout: Optional[float] = None) -> bool:
        """Wait until the timer is stopped and no call of it is under way.

        Returns True, or False once timeout seconds have passed. Raises
        RuntimeError inside the timer's own callback.
        """
    def stats(self) -> TimerStats:
        """The timer's calls since its last start() or reset_stats()."""
    def reset_stats(self) -> None:
        """Start the counts and the lateness figures again."""
    def __enter__(self) -> "Timer": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...

class NativeTimer:
    """A periodic timer that calls a C function, stopped when made.

    interval: as Timer's.
    function: a ctypes or cffi function pointer, a PyCapsule named by its
    signature, a scipy.LowLevelCallable or a Numba cfunc, of one of the
    signatures "void (void *)" (called as function(user_data)),
    "void (int64_t, void *)" (function(deadline_ns, user_data)) and
    "int (int64_t, void *)" (the same; a non-zero return stops the timer).
    deadline_ns is the call's deadline on CLOCK_MONOTONIC, in nanoseconds.
    user_data: None (NULL, or the capsule's or LowLevelCallable's own
    data), a ctypes pointer or instance, a cffi pointer, a PyCapsule, or an
    object with a writable buffer: the pointer the function gets.
    overrun: as Timer's.

    Its worker calls the function with no thread state and without the
    interpreter lock: nothing that holds the lock delays a call.
    """

    def __init__(self, interval: float, function: object,
                 user_data: object = None,
                 overrun: str = "skip") -> None: ...
    interval: float
    """Seconds between deadlines; a new value counts from the next one."""
    @property
    def function(self) -> object:
        """The C function, as it was given."""
    @property
    def user_data(self) -> object:
        """The data, as it was given (None if none was)."""
    @property
    def overrun(self) -> str:
        """"skip" or "double"."""
    @property
    def running(self) -> bool:
        """Whether the timer is started and stopped neither by stop() nor
        by its function."""
    def start(self) -> None:
        """Call the function now and then at every grid point.

        Raises RuntimeError if the timer is running already.
        """
    def stop(self) -> None:
        """Stop the timer; returns at once. No call starts after it returns;
        a call under way finishes."""
    def join(self, timeout: Optional[float] = None) -> bool:
        """Wait until the timer is stopped and no call of it is under way.

        Returns True, or False once timeout seconds have passed.
        """
    def stats(self) -> TimerStats:
        """The timer's calls since its last start() or reset_stats()."""
    def reset_stats(self) -> None:
        """Start the counts and the lateness figures again."""
    def __enter__(self) -> "NativeTimer": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...

def running() -> List[Union[Timer, NativeTimer]]:
    """The running timers, in the order they were started."""
