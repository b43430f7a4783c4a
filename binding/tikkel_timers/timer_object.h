// tikkel_timers.Timer as the worker and the module's other parts see it:
// the object's fields, and the steps of a call that touch its callback. The
// type itself (its methods and attributes) is timer_type.cpp's.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_OBJECT_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_OBJECT_H_

#include "binding/common/compat.h"
#include "binding/tikkel_timers/shared_state.h"
#include "binding/tikkel_timers/timer_head.h"

namespace tikkel {

struct TimerObject {
  TimerHead head;
  // The callback: an owned reference, never null once made (tp_clear, for
  // an unreachable stopped timer, aside). Read and written under the
  // interpreter lock, and on a free-threaded build under the control lock as
  // well, as the two below.
  PyObject* callback;
  // The callback that the worker calls now (borrowed), null between calls.
  PyObject* calling;
  // A callback replaced while a call of it was under way: owned, and given
  // back by the next host thread that uses the timer once the call is over,
  // so that the thread that replaced it, not the worker, drops it.
  PyObject* retired;
};

// Under the control lock: the retired callback, to be given back once the
// lock is let go, if no call of it is under way any more; null otherwise.
PyObject* takeRetired(TimerObject* timer);
// The same, given back at once. Holds the interpreter lock, not the
// control lock.
void releaseRetired(TimerObject* timer);

// The worker, holding the interpreter lock: may the call of `ticket` begin
// (its timer still runs, in the same run: a stop that returned since the
// ticket was taken calls it off)? If so, *callback is the callback for the
// call, borrowed (the timer keeps it alive until endCall, also when it is
// replaced meanwhile), null if it was cleared. One step under the control
// lock, which a stop holds too. endCall ends a call that began.
bool beginCall(TimerObject* timer, const CallTicket& ticket,
               PyObject** callback);
void endCall(TimerObject* timer);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_OBJECT_H_
