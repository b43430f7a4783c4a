// The type tikkel_timers.NativeTimer.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_TIMER_TYPE_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_TIMER_TYPE_H_

#include "binding/common/compat.h"

namespace tikkel {

extern PyTypeObject NativeTimerType;

// Readies the type. Returns false with the host's error set on failure.
// Holds the interpreter lock.
bool readyNativeTimerType();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_TIMER_TYPE_H_
