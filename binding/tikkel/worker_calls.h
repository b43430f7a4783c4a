// The callback, and the worker's one way into the interpreter.
#ifndef TIKKEL_BINDING_TIKKEL_WORKER_CALLS_H_
#define TIKKEL_BINDING_TIKKEL_WORKER_CALLS_H_

#include "binding/common/compat.h"

namespace tikkel {

// The current callback: an owned reference, or null before the first
// accepted timeout_add. Read and written under the interpreter lock, and on
// a free-threaded build under the control lock as well.
extern PyObject* pyCbFunction;

// The empty argument tuple that every callback call receives. Built when the
// shared object is loaded; never given back.
extern PyObject* arglist;

// Notes the calling thread's interpreter as the one that workers call into.
// Holds the interpreter lock; before a worker is created.
void noteInterpreter();

// Builds arglist if the load-time build failed. Returns false with the
// host's error set if it fails again. Holds the interpreter lock.
bool ensureArglist();

// Compiles the function that each worker calls once before its first
// deadline, so that its first call of the callback does not find its thread
// cold. Holds the interpreter lock; a failure leaves no error set, and the
// workers without it.
void prepareWarmUp();

// Stores an accepted callback (taking a reference of its own) and returns the
// one it replaces, whose reference the caller must give back once it has
// let go of the control lock. Holds the interpreter lock and the control
// lock.
PyObject* replaceCallback(PyObject* callback);

// Is the calling thread a worker inside its call of the callback?
bool insideCallback();

// For the exit hook: waits, without the interpreter lock, until no worker is
// inside a call or waiting to make one.
void waitForCallInProgress();

// In the child of a fork: the call lock, which a worker of the parent may
// have held at the fork, is free again.
void resetCallLockAfterFork();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_WORKER_CALLS_H_
