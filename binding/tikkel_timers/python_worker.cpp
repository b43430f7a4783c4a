// The worker that serves Timer objects, whose calls are Python's: its
// thread, its waits, and its calls into the interpreter.
#include "binding/tikkel_timers/python_worker.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "binding/common/lock_handoff.h"
#include "binding/common/thread_state.h"
#include "binding/tikkel_timers/timer_object.h"
#include "binding/tikkel_timers/shared_state.h"
#include "engine/common/clock.h"
#include "engine/common/deadline_wait.h"
#include "engine/tikkel_timers/dispatch_loop.h"
#include "engine/common/realtime.h"
#include "engine/tikkel_timers/timer_stats.h"
#include "engine/common/wait.h"

namespace tikkel {
namespace {

// How long one hold of the interpreter lock goes on calling timers that are
// due: a hold serves each due timer once, and starts no further call once
// it has lasted this long, so that the program's threads get the lock
// between holds.
constexpr int64_t kMaxHoldNs = 1 * kNanosPerMilli;

// Held by the worker from before it takes the interpreter lock until after
// it has given it back, and while it announces a call: the exit hook waits
// on it for a call under way to end. Lock order: callMutex, then the
// interpreter lock, then the control lock, then the state lock.
pthread_mutex_t callMutex = PTHREAD_MUTEX_INITIALIZER;

// The interpreter the worker calls into: that of the last start, which
// stores it (holding the interpreter lock) before it may create the worker.
std::atomic<PyInterpreterState*> workerInterpreter{nullptr};

// The empty argument tuple of every call; built at import, never given back.
PyObject* emptyArgs = nullptr;

// The reference the worker holds to the timer it calls now, null between
// calls. Written by the worker holding the interpreter lock (set as soon
// as takeDue has taken it, cleared before it is given back); read in a
// fork's child. The fork finds it either set for a call that let go of the
// lock (or, without one, stopped for the fork's stop of the world at a
// point where Python code runs), or null.
PyObject* heldTimer = nullptr;
// What it held at the last fork, in the child, until given back.
PyObject* orphanTimer = nullptr;

// takeDue's claim of a timer's object: the worker's own reference, taken
// holding the interpreter lock (and the state lock).
void retainTimer(void* object) { Py_INCREF(static_cast<PyObject*>(object)); }

#ifdef TIKKEL_TEST_HOOKS
// The test build only: pauses, in microseconds, that widen two windows for
// the tests (from the environment, read once at import):
// TIKKEL_TEST_CLAIM_PAUSE_US between taking a timer due and its call, and
// TIKKEL_TEST_WORKER_START_PAUSE_US at the worker's start, before it makes
// its thread state.
int64_t claimPauseUs = 0;
int64_t workerStartPauseUs = 0;
// How many thread states the worker began to make once the exit hook had
// returned (the interpreter's teardown under way), written to standard
// error as the process exits where TIKKEL_TEST_REPORT_LATE_STATES is set.
std::atomic<bool> exitHookDone{false};
std::atomic<uint32_t> lateThreadStates{0};

void testPause(int64_t micros) {
  if (micros <= 0) return;
  timespec pause = {static_cast<time_t>(micros / 1000000),
                    static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

int64_t pauseFromEnvironment(const char* name) {
  const char* text = getenv(name);
  return text != nullptr ? atoll(text) : 0;
}

void reportLateThreadStates() {
  char line[96];
  const int length = snprintf(
      line, sizeof line,
      "tikkel_timers test hooks: %u thread states after the exit hook\n",
      lateThreadStates.load());
  if (length > 0 && write(2, line, static_cast<size_t>(length)) < 0) {
    // Nothing to be done about a failed write at exit.
  }
}
#endif

// Makes the worker's thread state, unless the interpreter shuts down: the
// exit hook, once it has said so, waits for the call lock, which the caller
// holds, and after the hook the interpreter may be torn down under a new
// thread state (its memory freed, from 2.7 to 3.11).
void makeWorkerThreadState(WorkerContext& context) {
  if (timersFinalizing(pythonTimers)) return;
#ifdef TIKKEL_TEST_HOOKS
  const bool late = exitHookDone.load() && context.hostState == nullptr;
#endif
  makeThreadState(context, workerInterpreter.load());
#ifdef TIKKEL_TEST_HOOKS
  if (late && context.hostState != nullptr) ++lateThreadStates;
#endif
}

// The dispatch loop's host (engine/tikkel_timers/dispatch_loop.h), and the waiter's
// (engine/common/deadline_wait.h), in the worker thread.
struct TimersWorker {
  WorkerContext context;
  DeadlineWaiter waiter;
  // The policy that the worker runs under (policyCode).
  int32_t policy = -1;
  // The deadline the worker waits for now.
  int64_t waitingFor = 0;

  bool mayRun() const { return !timersFinalizing(pythonTimers); }
  bool earliest(DueTimer* due) const { return earliestDue(pythonTimers, due); }
  int64_t now() const { return monotonicNanos(); }

  void waitFor(int64_t deadlineNs, int64_t spanNs) {
    // An ask made for a call that did not follow (the timer stopped, an
    // earlier one came first) is withdrawn: the main thread stops waiting.
    withdrawHandoff(context);
    waitingFor = deadlineNs;
    waiter.waitFor(context, deadlineNs, spanNs, *this);
  }

  // The wait goes on while the same deadline is the earliest.
  bool mayWait() const {
    DueTimer due;
    return mayRun() && earliestDue(pythonTimers, &due) &&
           due.deadlineNs == waitingFor;
  }

  void announce(WorkerContext& c) {
    if (pthread_mutex_trylock(&callMutex) != 0) return;
    if (mayRun()) announceHandoff(c);
    pthread_mutex_unlock(&callMutex);
  }

  int64_t callDue(bool stepAside) {
    pthread_mutex_lock(&callMutex);
    // Tested without the interpreter lock first: once the interpreter shuts
    // down, the lock must not be taken at all.
    if (!mayRun()) {
      withdrawHandoff(context);
      pthread_mutex_unlock(&callMutex);
      return monotonicNanos();
    }
    makeWorkerThreadState(context);
    prepareToTakeLock(context, stepAside, true);
    takeInterpreterLock(context);
    lockTaken(context);
    const int64_t start = monotonicNanos();
    // Tested again under the lock (takeDue, too): the exit hook runs
    // holding it.
    if (mayRun()) {
      callTakesPlace();
      const uint64_t hold = ++pythonTimers.holds;
      CallTicket ticket;
      while (takeDue(pythonTimers, monotonicNanos(), hold, &ticket,
                     retainTimer)) {
        heldTimer = static_cast<PyObject*>(ticket.timer->object);
#ifdef TIKKEL_TEST_HOOKS
        testPause(claimPauseUs);
#endif
        callOne(ticket);
        if (monotonicNanos() - start >= kMaxHoldNs) break;
      }
    }
    PyEval_SaveThread();
    lockGivenBack(context);
    pthread_mutex_unlock(&callMutex);
    waiter.notePrepared(context);
    return start;
  }

  // One call, holding the lock, of a timer that takeDue claimed (and
  // retained: the worker's own reference, so that a stop and the loss of
  // the last name beside the call do not free it under the worker). The
  // timer keeps the callback alive through the call, also when it is
  // replaced meanwhile.
  void callOne(const CallTicket& ticket) {
    TimerCore* core = ticket.timer;
    PyObject* timer = static_cast<PyObject*>(core->object);
    TimerObject* object = reinterpret_cast<TimerObject*>(timer);
    PyObject* callback = nullptr;
    if (beginCall(object, ticket, &callback)) {
      core->policy.store(policy, std::memory_order_relaxed);
      const int64_t start = monotonicNanos();
      PyObject* result =
          callback != nullptr ? PyObject_Call(callback, emptyArgs, nullptr)
                              : nullptr;
      const int64_t end = monotonicNanos();
      const bool raised = result == nullptr && callback != nullptr;
      if (raised) {
        // The interpreter's channel for an error that no caller waits for:
        // sys.unraisablehook from 3.8 on, a line on standard error before.
        PyErr_WriteUnraisable(callback);
      }
      endCall(object);
      Py_XDECREF(result);
      callEnded(ticket, start, end, raised);
    } else {
      callCalledOff(ticket);
    }
    // Only once the hook has returned and the references are given back
    // does a join see the call over (callReleased).
    heldTimer = nullptr;
    // The last reference, perhaps: nothing of the timer after this.
    Py_DECREF(timer);
    callReleased(pythonTimers);
  }

  // No timer is queued: waits for one a while, then ends.
  bool idle() {
    withdrawHandoff(context);
    return awaitTimerOrEnd(pythonTimers);
  }

  // Before the worker ends (or pauses between two spells of timers): gives
  // back its thread state, not once the interpreter shuts down (it frees
  // every thread state itself then, and its lock may not be taken).
  void giveBack() {
    pthread_mutex_lock(&callMutex);
    withdrawHandoff(context);
    if (!timersFinalizing(pythonTimers) && context.hostState != nullptr) {
      prepareToTakeLock(context, false, false);
      takeInterpreterLock(context);
      lockTaken(context);
      deleteThreadState(context);
      lockGivenBack(context);
    }
    context.hostState = nullptr;
    pthread_mutex_unlock(&callMutex);
  }
};

// The worker's start routine.
void* pythonWorkerMain(void* /*unused*/) {
  noteWorkerThread(pythonTimers);
  // Its name in top -H, ps -L and /proc (15 characters at most).
  pthread_setname_np(pthread_self(), "tikkel-timers");
  TimersWorker worker;
  worker.context.startedByHost = true;
  // The starter's processor, where the worker was created off it
  // (engine/common/realtime.h), may be used all the same.
  noteWorkerCpus(worker.context, timersStarterCpu(pythonTimers));
  const RealtimeOutcome outcome = requestRealtimeScheduling();
  worker.policy = policyCode(outcome.policy, outcome.priority);
  // The hand-over may still be learning the main thread: without it the
  // first call would wait for the lock in the ordinary way.
  awaitHandoffSetUp();
#ifdef TIKKEL_TEST_HOOKS
  testPause(workerStartPauseUs);
#endif
  for (;;) {
    // Made before the first take of the lock, so that a main thread that
    // lets go does not wait for it; under the call lock, as for a call,
    // and not once the interpreter shuts down.
    pthread_mutex_lock(&callMutex);
    makeWorkerThreadState(worker.context);
    pthread_mutex_unlock(&callMutex);
    dispatchLoop(worker);
    worker.giveBack();
    if (workerEnds(pythonTimers)) return nullptr;
  }
}

}  // namespace

TimerPool pythonTimers;

bool initTimersWorker() {
  if (emptyArgs == nullptr) {
    initTimerPool(pythonTimers, pythonWorkerMain, defaultWakeWord(), false);
  }
#ifdef TIKKEL_TEST_HOOKS
  if (emptyArgs == nullptr) {
    claimPauseUs = pauseFromEnvironment("TIKKEL_TEST_CLAIM_PAUSE_US");
    workerStartPauseUs =
        pauseFromEnvironment("TIKKEL_TEST_WORKER_START_PAUSE_US");
    if (getenv("TIKKEL_TEST_REPORT_LATE_STATES") != nullptr) {
      atexit(reportLateThreadStates);
    }
  }
#endif
  if (emptyArgs == nullptr) emptyArgs = PyTuple_New(0);
  return emptyArgs != nullptr;
}

void noteTimersInterpreter() {
  workerInterpreter.store(PyThreadState_Get()->interp);
}

PyObject* takeForkOrphan() {
  PyObject* timer = orphanTimer;
  orphanTimer = nullptr;
  return timer;
}

void awaitPythonCallInProgress() {
  pthread_mutex_lock(&callMutex);
  pthread_mutex_unlock(&callMutex);
#ifdef TIKKEL_TEST_HOOKS
  exitHookDone.store(true);
#endif
}

void pythonWorkerAfterForkInChild() {
  pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
  callMutex = unlocked;
  resetTimersAfterFork(pythonTimers);
  orphanTimer = heldTimer;
  heldTimer = nullptr;
}

}  // namespace tikkel
