// What every timer type of the module has, over the head its objects begin
// with (timer_head.h): the start, stop, join, statistics and context
// manager methods, the interval, overrun and running attributes, the repr,
// and the making of the head. A Timer and a NativeTimer share them; their
// kinds tell them apart where they differ.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_METHODS_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_METHODS_H_

#include <cstdint>

#include "binding/common/compat.h"
#include "binding/tikkel_timers/timer_head.h"

namespace tikkel {

// Makes the head of a new object (zeroed by tp_alloc) in place: a stopped
// timer of `kind` at `micros` microseconds.
void makeTimerHead(PyObject* self, const TimerKind* kind, int64_t micros,
                   Overrun overrun);

// The methods both types list, in the order of their tables.
extern PyMethodDef timerMethods[];

// The attributes both types have, to be listed in each type's own table:
// each entry's name, getter, setter and documentation.
PyObject* timerGetInterval(PyObject* self, void* closure);
int timerSetInterval(PyObject* self, PyObject* value, void* closure);
PyObject* timerGetOverrun(PyObject* self, void* closure);
PyObject* timerGetRunning(PyObject* self, void* closure);
extern const char kIntervalDoc[];
extern const char kOverrunDoc[];
extern const char kRunningDoc[];

// "<tikkel_timers.Timer interval=0.01 overrun='skip' running>", by the
// object's type.
PyObject* timerRepr(PyObject* self);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_METHODS_H_
