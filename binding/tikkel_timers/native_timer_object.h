// tikkel_timers.NativeTimer as its worker sees it: the object's fields. The
// type itself is native_timer_type.cpp's.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_TIMER_OBJECT_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_TIMER_OBJECT_H_

#include "binding/common/compat.h"
#include "binding/tikkel_timers/native_function.h"
#include "binding/tikkel_timers/timer_head.h"

namespace tikkel {

struct NativeTimerObject {
  TimerHead head;
  // The function, its data and what keeps them alive: read when the object
  // is made and fixed from then on, so that the worker reads the pointers
  // without a lock. Given back only by tp_clear and tp_dealloc, each of
  // which first waits until the worker has finished with any call of the
  // timer.
  NativeTarget target;
};

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_TIMER_OBJECT_H_
