// What every timer object of the module begins with (a Timer, a
// NativeTimer): the part its worker shares, its statistics and its place in
// the list of running timers, and the kind that tells the common methods
// (timer_methods.h) what differs between the types.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_HEAD_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_HEAD_H_

#include "binding/common/compat.h"
#include "binding/tikkel_timers/shared_state.h"
#include "engine/tikkel_timers/timer_stats.h"

namespace tikkel {

struct TimerHead;

// What differs between the kinds of timer for the methods they share.
struct TimerKind {
  // The pool of the kind's timers, and so their worker.
  TimerPool* pool;
  // Whether their calls take the interpreter lock: a start then prepares
  // the lock's hand-over for the worker.
  bool callsPython;
  // Run first at each use of a timer by a host thread (holding the
  // interpreter lock, not the control lock), or null.
  void (*tidy)(TimerHead* timer);
};

struct TimerHead {
  PyObject_HEAD
  const TimerKind* kind;
  PyObject* weakrefs;
  // The running timers' list, in start order, which holds a reference to
  // each (under the interpreter lock, and the control lock where there is
  // none): a running timer stays alive with no reference left, as a
  // running thread does.
  TimerHead* previousRunning;
  TimerHead* nextRunning;
  bool listed;
  // What the worker shares, and the calls' statistics (17 KB) that it
  // keeps; made in place when the object is. Kept in the object, not apart:
  // memory of the interpreter's, that goes with the object (and that an
  // object left alive at the interpreter's exit keeps, as the interpreter's
  // own objects do).
  TimerCore core;
  TimerStats stats;
};

inline TimerHead* asTimerHead(PyObject* self) {
  return reinterpret_cast<TimerHead*>(self);
}

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_HEAD_H_
