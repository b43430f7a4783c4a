#include "binding/callback.h"

#include <pthread.h>

#include "binding/callback_call.h"
#include "binding/lock_handoff.h"
#include "binding/timer_state.h"

namespace tikkel {

PyObject* pyCbFunction = nullptr;

// Built by the dynamic loader's initialisers, before the host calls the
// entry point. If this fails, the entry point builds it again.
PyObject* arglist = Py_BuildValue("()");

namespace {

// Held by a worker from before it takes the interpreter lock for a call
// until after it has given it back. It keeps calls from overlapping when a
// callback releases the interpreter lock (time.sleep, say) while a stop and
// a new start let a second worker run, and it lets the exit hook wait for a
// call in progress. Lock order: callMutex, then the interpreter lock; nobody
// takes callMutex while holding the interpreter lock.
pthread_mutex_t callMutex = PTHREAD_MUTEX_INITIALIZER;

bool processHooksInstalled = false;  // under the interpreter lock

// Runs from the atexit module, in the main thread, before the interpreter
// is torn down. After it no callback call starts, and a call in progress has
// finished; a worker that goes on does so without touching the interpreter.
PyObject* tikkel_exit_hook(PyObject* /*self*/, PyObject* /*args*/) {
  hostFinalizing.store(true);
  // A worker inside a call, or waiting for the interpreter lock to make one,
  // holds callMutex: let it have the lock until it is done.
  Py_BEGIN_ALLOW_THREADS
  pthread_mutex_lock(&callMutex);
  pthread_mutex_unlock(&callMutex);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef exitHookDef = {"_tikkel_exit_hook", tikkel_exit_hook,
                           METH_NOARGS, nullptr};

// Runs in the child of a fork, which has no worker: the timer is stopped
// there, and callMutex, which the parent's worker may have held at the fork,
// is free again (else the child's exit hook would wait on it for ever).
void resetAfterFork() {
  pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
  callMutex = unlocked;
  tikkelState.store(0);
  workerGeneration.store(workerGeneration.load() + 1);
  resetHandoffAfterFork();
}

}  // namespace

PyObject* replaceCallback(PyObject* callback) {
  Py_INCREF(callback);
  PyObject* previous = pyCbFunction;
  pyCbFunction = callback;
  return previous;
}

bool installProcessHooks() {
  if (processHooksInstalled) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_NewEx(&exitHookDef, nullptr, nullptr);
  PyObject* result = nullptr;
  if (hook != nullptr) {
    result = PyObject_CallMethod(atexit, const_cast<char*>("register"),
                                 const_cast<char*>("O"), hook);
  }
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (result == nullptr) return false;
  Py_DECREF(result);
  if (pthread_atfork(nullptr, nullptr, resetAfterFork) != 0) {
    PyErr_NoMemory();
    return false;
  }
  processHooksInstalled = true;
  return true;
}

bool callCallback(uint32_t generation, WorkerSession& session) {
  pthread_mutex_lock(&callMutex);
  // Tested without the interpreter lock first: once the host is shutting
  // down, the lock must not be taken at all.
  if (!workerCurrent(generation)) {
    pthread_mutex_unlock(&callMutex);
    return false;
  }
  beginWaitForLock();
  // Around each later call only the lock is taken and given back.
  if (session.threadState == nullptr) {
    session.gilState = PyGILState_Ensure();
    session.threadState = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(static_cast<PyThreadState*>(session.threadState));
  }
  lockTaken();
  // Tested again under the lock: stop and timeout_add run holding it, so a
  // stop (or stop and start) made while this worker waited is seen here.
  const bool current = workerCurrent(generation);
  if (current) {
    // A reference of the call's own: a timeout_add or stop made inside the
    // callback may release the one in pyCbFunction.
    PyObject* callback = pyCbFunction;
    Py_INCREF(callback);
    PyObject* result =
        PyEval_CallObjectWithKeywords(callback, arglist, nullptr);
    if (result == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(result);
    }
    Py_DECREF(callback);
  }
  PyEval_SaveThread();
  lockGivenBack();
  pthread_mutex_unlock(&callMutex);
  return current;
}

void workerEnded(WorkerSession& session) {
  if (session.threadState == nullptr) return;
  pthread_mutex_lock(&callMutex);
  // Once the interpreter is shutting down it frees every thread state
  // itself, and the lock may not be taken any more.
  if (!hostFinalizing.load()) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(session.threadState));
    // Deletes the state and gives back the lock.
    PyGILState_Release(static_cast<PyGILState_STATE>(session.gilState));
  }
  session.threadState = nullptr;
  pthread_mutex_unlock(&callMutex);
}

}  // namespace tikkel
