// The worker that serves NativeTimers, as the module's other parts see it:
// its pool, its set-up, and its part of the exit and fork hooks.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_WORKER_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_WORKER_H_

#include "binding/tikkel_timers/shared_state.h"

namespace tikkel {

// The NativeTimers and their worker.
extern TimerPool nativeTimers;

// Sets the pool up, once per process (at the module's import).
void initNativeWorker();

// The module's exit hook, without the interpreter lock, once the pool is
// marked as shutting down: waits until no call is under way.
void awaitNativeCallInProgress();

// In the child of a fork, inside fork(): no worker exists there, and every
// NativeTimer is stopped.
void nativeWorkerAfterForkInChild();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_WORKER_H_
