#include "binding/tikkel/worker_calls.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "binding/common/lock_handoff.h"
#include "binding/tikkel/output.h"
#include "binding/common/process_hooks.h"
#include "binding/common/thread_state.h"
#include "binding/tikkel/timer_state.h"
#include "engine/tikkel/host.h"

namespace tikkel {

PyObject* pyCbFunction = nullptr;

#ifdef Py_GIL_DISABLED
PyMutex controlMutex = {};
#endif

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

// The thread that calls the callback now, while `callingBack` is set (calls
// never overlap). Not a thread_local: the module is loaded at run time,
// where such a variable lives in dynamically allocated TLS, which
// LeakSanitizer's exit-time scan of every thread crashed on.
std::atomic<bool> callingBack{false};
std::atomic<pthread_t> callingThread{};

// The interpreter that the workers call into: that of the last
// timeout_add, which stores it (holding the interpreter lock) before it
// creates a worker. Read by the worker.
std::atomic<PyInterpreterState*> workerInterpreter{nullptr};

// A small function of no arguments, compiled from Python at the module's
// import (prepareWarmUp); never given back. Null if that failed.
PyObject* warmUpFunction = nullptr;

// Holding the lock on a worker's new thread state: calls warmUpFunction. A
// thread's first call of a Python function sets up what every later one
// uses (from 3.11 on its own stack of frames) and finds the interpreter's
// paths cold: from the worker's call to the callback's first line, 17 to 20
// us at the first call on 3.12 here, 2 to 5 us at the second. Made before
// the worker's first deadline, that cost does not fall on its first call.
void warmUpThread() {
  if (warmUpFunction == nullptr) return;
  PyObject* result = PyObject_Call(warmUpFunction, arglist, nullptr);
  if (result == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
}

// The first step of a call, holding the interpreter lock: if the worker may
// tick, takes a reference to the callback and marks the calling thread as
// inside it. Null if it may not (the call is off). One step under the
// control lock, which stop and timeout_add hold for their changes: where the
// interpreter has no lock, a stop returns either before it (the call is off)
// or after it (the call has begun), and a timeout_add that starts a new
// worker never hands its callback to a superseded one.
PyObject* beginCall(uint32_t generation) {
  ControlLock lock;
  if (!hostMayTick(generation) || pyCbFunction == nullptr) return nullptr;
  Py_INCREF(pyCbFunction);
  callingThread.store(pthread_self());
  callingBack.store(true);
  return pyCbFunction;
}

#ifdef TIKKEL_TEST_HOOKS
// The test build only: how many calls reached delayCallForTests. Counted
// by the worker as it begins each delay, read by a test's thread
// (tikkelTestDelayedCalls); nothing else is ordered by it.
std::atomic<uint32_t> delayedCalls{0};

// The test build only: TIKKEL_TEST_CALL_DELAY_MS, read at the first call,
// holds each call back for that many milliseconds right before beginCall,
// with the lock let go (so that a free-threaded interpreter can stop the
// world meanwhile), so that a test can stop or restart the timer while a
// worker is about to call.
void delayCallForTests() {
  static const long delayMs = [] {
    const char* text = getenv("TIKKEL_TEST_CALL_DELAY_MS");
    return text != nullptr ? strtol(text, nullptr, 10) : 0L;
  }();
  if (delayMs <= 0) return;
  delayedCalls.fetch_add(1);
  PyThreadState* state = PyEval_SaveThread();
  timespec pause = {static_cast<time_t>(delayMs / 1000),
                    static_cast<long>(delayMs % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  PyEval_RestoreThread(state);
}
#else
void delayCallForTests() {}
#endif

// Writes the lines the worker has kept, holding the lock; a main thread that
// handed the lock over keeps off it meanwhile.
void writeLinesHolding(WorkerContext& context) {
  if (context.pendingLength == 0) return;
  writingLines(true);
  writeWorkerLines(context);
  writingLines(false);
}

}  // namespace

#ifdef TIKKEL_TEST_HOOKS
// The test build only: how many calls have been held back so far
// (TIKKEL_TEST_CALL_DELAY_MS), one still held back included.
extern "C" __attribute__((visibility("default"))) unsigned int
tikkelTestDelayedCalls() {
  return delayedCalls.load();
}
#endif

void noteInterpreter() { workerInterpreter.store(PyThreadState_Get()->interp); }

bool ensureArglist() {
  if (arglist != nullptr) return true;
  // The load-time build can only fail when memory is exhausted.
  arglist = Py_BuildValue("()");
  if (arglist == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
  return arglist != nullptr;
}

void prepareWarmUp() {
  if (warmUpFunction != nullptr) return;
  // A loop of calls, attribute lookups and formatting, the common paths of
  // a callback: the more of them the thread has run, the sooner its first
  // callback starts. Nothing in it looks up a name, so no code of the
  // program's runs: its builtins are an empty dict.
  PyObject* globals = PyDict_New();
  PyObject* builtins = PyDict_New();
  PyObject* code = Py_CompileString(
      "lambda: ''.join(['%d' % (i * 3) for i in (1, 2, 3, 4, 5, 6, 7, 8)])",
      "<tikkel warm-up>", Py_eval_input);
  if (globals != nullptr && builtins != nullptr && code != nullptr &&
      PyDict_SetItemString(globals, "__builtins__", builtins) == 0) {
#if TIKKEL_PY3
    warmUpFunction = PyEval_EvalCode(code, globals, globals);
#else
    warmUpFunction = PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code),
                                     globals, globals);
#endif
  }
  Py_XDECREF(code);
  Py_XDECREF(builtins);
  Py_XDECREF(globals);
  // Without it the workers only start colder.
  PyErr_Clear();
}

PyObject* replaceCallback(PyObject* callback) {
  Py_INCREF(callback);
  PyObject* previous = pyCbFunction;
  pyCbFunction = callback;
  return previous;
}

bool insideCallback() {
  return callingBack.load() &&
         pthread_equal(callingThread.load(), pthread_self());
}

void waitForCallInProgress() {
  pthread_mutex_lock(&callMutex);
  pthread_mutex_unlock(&callMutex);
}

void resetCallLockAfterFork() {
  pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
  callMutex = unlocked;
}

// The process hooks' part of the module (binding/common/process_hooks.h).
void moduleExitBegins() { markHostFinalizing(); }

void moduleAwaitCallInProgress() { waitForCallInProgress(); }

void moduleAfterForkInChild() {
  resetCallLockAfterFork();
  resetTimerAfterFork();
}

// The worker's call into the interpreter (engine/tikkel/host.h).
bool hostCall(WorkerContext& context, bool behind) {
  pthread_mutex_lock(&callMutex);
  // Tested without the interpreter lock first: once the host is shutting
  // down, the lock must not be taken at all.
  if (!hostMayTick(context.generation)) {
    withdrawHandoff(context);
    pthread_mutex_unlock(&callMutex);
    return false;
  }
  prepareToTakeLock(context, behind, true);
  takeInterpreterLock(context);
  lockTaken(context);
  writeLinesHolding(context);
  delayCallForTests();
  // Tested again, and the callback taken, in one step under the locks that
  // stop and timeout_add hold for their changes, so that a stop (or stop and
  // start) made while this worker waited is seen here, and one made after
  // this step finds the call begun. The callback is a reference of the
  // call's own: a timeout_add made inside the callback, or beside it in
  // another thread where the interpreter has no lock, may release the one in
  // pyCbFunction.
  PyObject* callback = beginCall(context.generation);
  const bool current = callback != nullptr;
  if (current) {
    callTakesPlace();
    PyObject* result = PyObject_Call(callback, arglist, nullptr);
    callingBack.store(false);
    if (result == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(result);
    }
    Py_DECREF(callback);
  }
  PyEval_SaveThread();
  lockGivenBack(context);
  pthread_mutex_unlock(&callMutex);
  return current;
}

void hostAnnounceCall(WorkerContext& context) {
  // Not while a superseded worker's call is in progress (the hand-over's
  // words serve one call at a time), nor once the host is shutting down.
  if (pthread_mutex_trylock(&callMutex) != 0) return;
  if (hostMayTick(context.generation)) announceHandoff(context);
  pthread_mutex_unlock(&callMutex);
}

void hostWorkerReady(WorkerContext& context) {
  // As for a call: not once the host is shutting down (the exit hook waits
  // for the call lock after it has said so, and the interpreter may be gone
  // after it) or the worker is superseded (its end writes the lines then).
  pthread_mutex_lock(&callMutex);
  if (hostMayTick(context.generation)) {
    makeThreadState(context, workerInterpreter.load());
    // What the start queued for the hand-over is done first: without it
    // the worker would wait for the lock in the ordinary way, beside a busy
    // main thread a switch interval on Python 3.
    awaitHandoffSetUp();
    // One take of the lock, for the thread's first Python call and the
    // lines kept (none on Python 2), and so that the first call, which
    // follows at once, finds a main thread that let go still let go for it.
    prepareToTakeLock(context, false, false);
    takeInterpreterLock(context);
    lockTaken(context);
    warmUpThread();
    writingLines(true);
    continueHandoff(context);
    writeWorkerLines(context);
    writingLines(false);
    PyEval_SaveThread();
    lockGivenBack(context);
  }
  pthread_mutex_unlock(&callMutex);
}

void hostWorkerEnded(WorkerContext& context) {
  pthread_mutex_lock(&callMutex);
  withdrawHandoff(context);
  if (hostFinalizing.load()) {
    // The interpreter is shutting down: it frees every thread state itself,
    // and its lock may not be taken any more. Lines still kept go out
    // through C's stdio.
    if (context.pendingLength != 0) fputs(context.pending, stdout);
  } else if (context.hostState != nullptr || context.pendingLength != 0) {
    // The lock is taken as for a call, hand-over included, so that a busy
    // main thread does not keep an ending worker waiting.
    makeThreadState(context, workerInterpreter.load());
    prepareToTakeLock(context, false, false);
    takeInterpreterLock(context);
    lockTaken(context);
    writeLinesHolding(context);
    deleteThreadState(context);
    lockGivenBack(context);
  }
  context.hostState = nullptr;
  context.pendingLength = 0;
  pthread_mutex_unlock(&callMutex);
  if (context.startedByHost) workerFinished();
}

}  // namespace tikkel
