// The type tikkel_timers.Timer.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_TYPE_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_TYPE_H_

#include "binding/common/compat.h"

namespace tikkel {

extern PyTypeObject TimerType;

// Readies the type (and the record its stats() returns). Returns false with
// the host's error set on failure. Holds the interpreter lock.
bool readyTimerTypes();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_TYPE_H_
