# Type stub of the extension module tikkel_timers (installed as the
# stub-only package tikkel_timers-stubs).
"""Timer objects: periodic callbacks from a real-time POSIX thread.

Timer(interval, callback) calls callback() at once when started and then
every interval seconds, on the grid start + k * interval, from the module's
worker thread. Any number of timers run at once, each on its own grid; the
worker holds the interpreter lock only for the calls themselves. stats()
tells how late each timer's calls came. The module prints nothing.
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

def running() -> List[Timer]:
    """The running timers, in the order they were started."""
