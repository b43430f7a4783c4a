// The worker that serves timer objects, as the module's functions see it:
// what it needs from a start, and what a fork's child must give back of it.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_PYTHON_WORKER_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_PYTHON_WORKER_H_

#include <cstdint>

#include "binding/common/compat.h"

namespace tikkel {

// Builds what every call needs (the empty argument tuple). Returns false with
// the host's error set on failure. Holds the interpreter lock.
bool initTimersWorker();

// Notes the calling thread's interpreter as the one the worker calls into.
// Holds the interpreter lock; before a start.
void noteTimersInterpreter();

// Counts the forks whose child this process is: the running timers' list
// of a parent is given back once in the child.
uint32_t timersForkCount();

// In a fork's child, once, holding the interpreter lock: the reference that
// the parent's worker held to the timer it was calling at the fork (null
// where none), which the child gives back.
PyObject* takeForkOrphan();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_PYTHON_WORKER_H_
