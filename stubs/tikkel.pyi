# Type stub of the extension module tikkel (installed as the stub-only
# package tikkel-stubs). The module itself carries no documentation text;
# editors and type checkers show these words.
"""Periodic callbacks from a real-time POSIX thread.

timeout_add(msecs, callback) calls callback() at once and then every msecs
milliseconds from the module's worker thread, on absolute deadlines; stop()
ends it. The worker holds the interpreter lock only for the call itself.
"""
from typing import Callable

__version__: str

def timeout_add(msecs: int, callback: Callable[[], object], /) -> int:
    """Call callback() now and then every msecs milliseconds.

    Starts the worker thread, or, on a running timer, replaces the interval
    (from the next deadline on) and the callback (from the next call on).
    Returns 1 when the timer runs, 0 when the thread could not be created.

    Prints "PThread initialized" when it started the worker, "Timer already
    started" on a running timer, "Error initializing pthread" when the
    thread could not be created. A new worker prints "Reult for
    setscheduler N" (0: real-time scheduling granted, -1: refused) and the
    policy it runs under; a call that ends on or after its deadline doubles
    the interval and prints "TIKKEL: Cannot keep up. Slowing timer from A
    to B".

    Arguments that do not parse print "Error in Tikkel.start. Syntax:
    tikkel.timeout_add(msecs,callback)" and raise the interpreter's own
    error; a negative msecs raises ValueError, a callback that is not
    callable TypeError. What the callback returns is dropped, what it
    raises is discarded.
    """
    ...

def stop() -> int:
    """Stop the timer; returns 0 at once.

    The worker makes no further call: a call under way runs to its end,
    then the worker ends. Given an argument, it prints "Error in Tikkel
    stop. Syntax: stop()" and raises the interpreter's own error.
    """
    ...

class error(Exception):
    """The module's exception class, tikkel.error."""
