// tikkel_timers.Timer: the timer object, its record of statistics, and the
// running timers.
#ifndef TIKKEL_BINDING_TIMER_OBJECT_H_
#define TIKKEL_BINDING_TIMER_OBJECT_H_

#include "binding/compat.h"
#include "binding/timers_control.h"

namespace tikkel {

struct TimerObject {
  PyObject_HEAD
  // The callback: an owned reference, never null once made (tp_clear, for
  // an unreachable stopped timer, aside). Read and written under the
  // interpreter lock, and on a free-threaded build under the control lock as
  // well.
  PyObject* callback;
  PyObject* weakrefs;
  // The running timers' list, in start order, which holds a reference to
  // each (under the interpreter lock, and the control lock where there is
  // none): a running timer stays alive with no reference left, as a running
  // thread does.
  TimerObject* previousRunning;
  TimerObject* nextRunning;
  bool listed;
  // What the worker shares; made in place when the object is.
  TimerCore core;
};

extern PyTypeObject TimerType;
extern PyTypeObject TimerStatsType;

// Readies both types. Returns false with the host's error set on failure.
// Holds the interpreter lock.
bool readyTimerTypes();

// The current callback, as a new reference for one call (null if it was
// cleared). Holds the interpreter lock.
PyObject* callbackForCall(TimerObject* timer);

// tikkel_timers.running(): the running timers, in start order. Holds the
// interpreter lock.
PyObject* runningTimers();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIMER_OBJECT_H_
