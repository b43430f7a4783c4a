#include "binding/lock_handoff.h"

#include <Python.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "engine/clock.h"

namespace tikkel {
namespace {

// How long the main thread waits, with the lock let go, for the worker to
// take it; past that (another thread took it) it carries on as before.
constexpr int64_t kHandoffWaitNs = 1000000;
// How long it then waits for the worker's call to end, so that taking the
// lock back does not mean sleeping on it and waking late; a longer call is
// waited for in the ordinary way.
constexpr int64_t kCallWaitNs = 50000;

// All three: written by the worker (and by the handler, handoffQueued),
// read by the main thread's handler; no ordering beyond each store becoming
// visible is needed, since every wait on them is bounded.
std::atomic<bool> workerWaiting{false};  // between beginWaitForLock and lockTaken
std::atomic<bool> workerHolding{false};  // between lockTaken and lockGivenBack
// A handover is queued among the interpreter's pending calls. At most one
// is, so that the queue (shared with the signal module) never fills.
std::atomic<bool> handoffQueued{false};

inline void cpuRelax() { __builtin_ia32_pause(); }

// A pending call: runs in the main thread, holding the lock, between two
// bytecodes. Lets go of the lock while the worker waits for it.
int handOverLock(void* /*unused*/) {
  handoffQueued.store(false);
  if (!workerWaiting.load()) return 0;
  PyThreadState* state = PyEval_SaveThread();
  const int64_t start = monotonicNanos();
  while (workerWaiting.load() && monotonicNanos() - start < kHandoffWaitNs) {
    cpuRelax();
  }
  const int64_t taken = monotonicNanos();
  while (workerHolding.load() && monotonicNanos() - taken < kCallWaitNs) {
    cpuRelax();
  }
  PyEval_RestoreThread(state);
  return 0;
}

// Queues the handover. Signals are blocked meanwhile: the signal module
// queues its own pending calls from its handler, and one that ran on this
// thread while it held the queue's lock could not queue its call.
void queueHandoff() {
  if (handoffQueued.exchange(true)) return;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const int queued = Py_AddPendingCall(handOverLock, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (queued != 0) handoffQueued.store(false);
}

}  // namespace

void beginWaitForLock() {
  workerWaiting.store(true);
  queueHandoff();
}

void lockTaken() {
  workerHolding.store(true);
  workerWaiting.store(false);
}

void lockGivenBack() { workerHolding.store(false); }

void resetHandoffAfterFork() {
  workerWaiting.store(false);
  workerHolding.store(false);
}

}  // namespace tikkel
