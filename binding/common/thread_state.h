// A worker's interpreter thread state: made once, without the interpreter
// lock, and kept for the worker's life; around each call only the lock is
// taken and given back.
#ifndef TIKKEL_BINDING_COMMON_THREAD_STATE_H_
#define TIKKEL_BINDING_COMMON_THREAD_STATE_H_

#include "binding/common/compat.h"
#include "engine/common/worker_context.h"

namespace tikkel {

// Makes the worker's thread state for `interp`, without the lock (as the
// interpreter allows), unless it has one; so that a main thread that lets
// go of the lock for the worker does not wait while it is made (40 to
// 140 us here). Leaves none made if `interp` is null or memory is short:
// takeInterpreterLock then makes one holding the lock.
void makeThreadState(WorkerContext& context, PyInterpreterState* interp);

// Takes the interpreter lock with the worker's thread state.
void takeInterpreterLock(WorkerContext& context);

// Holding the lock: deletes the worker's thread state and gives back the
// lock.
void deleteThreadState(WorkerContext& context);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_COMMON_THREAD_STATE_H_
