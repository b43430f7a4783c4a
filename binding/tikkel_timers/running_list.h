// The running timers of every kind: a list, in start order, that holds a
// reference to each, so that a running timer stays alive with no reference
// left, as a running thread does; what a fork's child gives back of it, and
// the references of timers that their own calls stopped.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_RUNNING_LIST_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_RUNNING_LIST_H_

#include "binding/common/compat.h"
#include "binding/tikkel_timers/timer_head.h"

namespace tikkel {

// Under the control lock (and the interpreter lock): puts a started timer
// at the end of the list, with a reference of the list's; takes a stopped
// one off it, whose reference the caller gives back once it has let go of
// the control lock.
void linkRunning(TimerHead* timer);
void unlinkRunning(TimerHead* timer);

// At a host thread's use of the module, holding the interpreter lock and
// not the control lock: in a fork's child (no timer runs there), at the
// first use, gives back the parent's list and the reference that its
// worker held to the timer it was calling; and gives back the list's
// references to the timers that a call's function stopped since the last
// use (their worker cannot, holding no interpreter lock).
void settleRunningList();

// tikkel_timers.running(): the running timers, in start order. Holds the
// interpreter lock.
PyObject* runningTimers();

// The forks whose child this process is (the module's fork hook counts
// them): the running timers' list of a parent is given back once in the
// child.
uint32_t timersForkCount();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_RUNNING_LIST_H_
