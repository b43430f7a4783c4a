// What the timer objects' constructors and attributes accept: an interval
// in seconds and the overrun policy, read into the engine's values.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_ARGS_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_ARGS_H_

#include <cstdint>

#include "binding/common/compat.h"
#include "engine/tikkel_timers/timer_grid.h"

namespace tikkel {

// Reads an interval in seconds, an int or a float from 0 to 2147483.647,
// into whole microseconds. Returns false with TypeError (not a number) or
// ValueError (out of range) set.
bool readInterval(PyObject* value, int64_t* micros);

// Reads the overrun policy, "skip" or "double". Returns false with
// ValueError set.
bool readOverrun(PyObject* value, Overrun* overrun);

// The policy's name, as the constructor takes it.
const char* overrunName(Overrun overrun);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_TIMER_ARGS_H_
