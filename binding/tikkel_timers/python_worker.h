// The worker that serves Timer objects, as the module's other parts see it:
// its pool, what it needs from a start, and its part of the exit and fork
// hooks.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_PYTHON_WORKER_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_PYTHON_WORKER_H_

#include <cstdint>

#include "binding/common/compat.h"
#include "binding/tikkel_timers/shared_state.h"

namespace tikkel {

// The Timers and their worker.
extern TimerPool pythonTimers;

// Sets the pool up and builds what every call needs (the empty argument
// tuple). Returns false with the host's error set on failure. Holds the
// interpreter lock.
bool initTimersWorker();

// Notes the calling thread's interpreter as the one the worker calls into.
// Holds the interpreter lock; before a start.
void noteTimersInterpreter();

// In a fork's child, once, holding the interpreter lock: the reference that
// the parent's worker held to the timer it was calling at the fork (null
// where none), which the child gives back.
PyObject* takeForkOrphan();

// The module's exit hook, without the interpreter lock, once the pool is
// marked as shutting down: waits until no call is under way (nor about to
// take the lock for one).
void awaitPythonCallInProgress();

// In the child of a fork, inside fork(): no worker exists there, every
// Timer is stopped, the call lock is free, and the worker's reference to
// the timer it was calling is kept for takeForkOrphan.
void pythonWorkerAfterForkInChild();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_PYTHON_WORKER_H_
