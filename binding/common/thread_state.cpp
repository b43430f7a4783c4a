#include "binding/common/thread_state.h"

namespace tikkel {
namespace {

// context.hostToken of a thread state made without the lock (else it holds
// what PyGILState_Ensure returned).
constexpr int kMadeUnlocked = -1;

}  // namespace

void makeThreadState(WorkerContext& context, PyInterpreterState* interp) {
  if (context.hostState != nullptr) return;
  PyThreadState* state = interp != nullptr ? PyThreadState_New(interp) : nullptr;
  if (state == nullptr) return;  // made holding the lock, then
  context.hostState = state;
  context.hostToken = kMadeUnlocked;
}

void takeInterpreterLock(WorkerContext& context) {
  if (context.hostState == nullptr) {
    // Not made beforehand (a worker started from elsewhere before any
    // timeout_add, or no memory then).
    context.hostToken = PyGILState_Ensure();
    context.hostState = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(static_cast<PyThreadState*>(context.hostState));
  }
}

void deleteThreadState(WorkerContext& context) {
  if (context.hostToken == kMadeUnlocked) {
    PyThreadState_Clear(static_cast<PyThreadState*>(context.hostState));
    PyThreadState_DeleteCurrent();
  } else {
    PyGILState_Release(static_cast<PyGILState_STATE>(context.hostToken));
  }
  context.hostState = nullptr;
}

}  // namespace tikkel
