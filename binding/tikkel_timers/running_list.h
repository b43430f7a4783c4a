// The running timers: a list, in start order, that holds a reference to
// each, so that a running timer stays alive with no reference left, as a
// running thread does; and what a fork's child gives back of it.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_RUNNING_LIST_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_RUNNING_LIST_H_

#include "binding/common/compat.h"
#include "binding/tikkel_timers/timer_object.h"

namespace tikkel {

// Under the control lock (and the interpreter lock): puts a started timer
// at the end of the list, with a reference of the list's; takes a stopped
// one off it, whose reference the caller gives back once it has let go of
// the control lock.
void linkRunning(TimerObject* timer);
void unlinkRunning(TimerObject* timer);

// In a fork's child (no timer runs there), at the first use of the module:
// gives back the parent's list and the reference that its worker held to
// the timer it was calling. Holds the interpreter lock, not the control
// lock.
void settleAfterFork();

// tikkel_timers.running(): the running timers, in start order. Holds the
// interpreter lock.
PyObject* runningTimers();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_RUNNING_LIST_H_
