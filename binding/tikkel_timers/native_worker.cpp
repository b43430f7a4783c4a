// The worker that serves NativeTimers: a real-time thread that calls their C
// functions at their deadlines, earliest first, and never touches the
// interpreter. It has no thread state, takes no interpreter lock and asks
// nothing of the lock's hand-over, so that nothing that holds the lock, a
// Timer's call or tikkel's timer among them, can hold a call of it up. It
// waits the way the other workers do (engine/common/deadline_wait.h), on a
// wake-up word of its own.
#include "binding/tikkel_timers/native_worker.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>

#include "binding/tikkel_timers/native_timer_object.h"
#include "engine/common/clock.h"
#include "engine/common/deadline_wait.h"
#include "engine/common/realtime.h"
#include "engine/tikkel_timers/dispatch_loop.h"
#include "engine/tikkel_timers/native_call.h"

namespace tikkel {
namespace {

// What starts, stops and the exit hook wake the worker with; no other
// worker waits on it.
WakeWord nativeWakeWord{0};

// The dispatch loop's host (engine/tikkel_timers/dispatch_loop.h), and the
// waiter's (engine/common/deadline_wait.h), in the worker thread.
struct NativeWorker {
  WorkerContext context;
  DeadlineWaiter waiter;
  // The policy that the worker runs under (policyCode).
  int32_t policy = -1;
  // The deadline the worker waits for now.
  int64_t waitingFor = 0;
  // When the latest calls began, for spinsThrough.
  RecentCalls recent;

  bool mayRun() const { return !timersFinalizing(nativeTimers); }
  bool earliest(DueTimer* due) const { return earliestDue(nativeTimers, due); }
  int64_t now() const { return monotonicNanos(); }

  // Sleeps to the learnt margin and spins the rest; or, where the calls
  // come too close together for a sleep to be worth it (spinsThrough), only
  // spins.
  void waitFor(int64_t deadlineNs, int64_t spanNs) {
    waitingFor = deadlineNs;
    const int64_t now = monotonicNanos();
    if (!spinsThrough(recent, now, deadlineNs - now)) {
      waiter.waitFor(context, deadlineNs, spanNs, *this);
      return;
    }
    for (;;) {
      // The sequence before the test, as in every wait: a stop stored
      // after the test also changes it, and so ends the spin.
      const uint32_t sequence = wakeSequence(nativeWakeWord);
      if (!mayWait()) return;
      if (spinUntil(deadlineNs, sequence, nativeWakeWord)) return;
    }
  }

  // The wait goes on while the same deadline is the earliest.
  bool mayWait() const {
    DueTimer due;
    return mayRun() && earliestDue(nativeTimers, &due) &&
           due.deadlineNs == waitingFor;
  }

  // Nothing to prepare: a call needs no lock.
  void announce(WorkerContext& /*context*/) {}

  // Calls each timer that is due once, earliest deadline first. There is
  // no lock to step aside from: a pass ends when no timer is due that it
  // has not called.
  int64_t callDue(bool /*stepAside*/) {
    const int64_t start = monotonicNanos();
    // Each timer once a pass (the pool's count of them), so that a timer
    // at interval 0 does not keep the others from their calls.
    const uint64_t pass = ++nativeTimers.holds;
    CallTicket ticket;
    // (takeDue refuses once the interpreter shuts down: the exit hook waits
    // for a call under way, and none starts after it.)
    while (takeDue(nativeTimers, monotonicNanos(), pass, &ticket, nullptr)) {
      callOne(ticket);
    }
    return start;
  }

  // One call of a timer that takeDue claimed: the object stays alive
  // through it, since its deallocation waits until the call is released.
  // Asked once more right before the call whether the timer still runs in
  // the same run, as a Timer's call is: a stop() that returned since the
  // claim calls it off, and one that comes after this look finds the call
  // begun. (A function that the collector cleared, which nothing can start
  // again, is not called either.)
  void callOne(const CallTicket& ticket) {
    TimerCore* core = ticket.timer;
    const NativeFunction& function =
        static_cast<NativeTimerObject*>(core->object)->target.call;
    if (function.address == nullptr || !ticketCurrent(ticket)) {
      callCalledOff(ticket);
      callReleased(nativeTimers);
      return;
    }
    core->policy.store(policy, std::memory_order_relaxed);
    const int64_t begin = monotonicNanos();
    const bool stop = callNative(function, ticket.deadlineNs);
    const int64_t end = monotonicNanos();
    noteCall(recent, begin);
    callEnded(ticket, begin, end, false, stop);
    callReleased(nativeTimers);
  }

  // No timer is queued: waits for one a while, then ends.
  bool idle() { return awaitTimerOrEnd(nativeTimers); }
};

void* nativeWorkerMain(void* /*unused*/) {
  // Signals go to the threads that run Python: nothing here handles one,
  // and a wait interrupted by one only waits again. But for those that a
  // fault in the function raises on this thread: blocked, the kernel would
  // end the process with no report (faulthandler's, a sanitizer's).
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&blocked, fault);
  }
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  noteWorkerThread(nativeTimers);
  // Its name in top -H, ps -L and /proc (15 characters at most).
  pthread_setname_np(pthread_self(), "tikkel-native");
  NativeWorker worker;
  worker.waiter.word = &nativeWakeWord;
  worker.context.startedByHost = true;
  // Created off the starter's processor, it may use that one all the same;
  // and it takes the lock from no thread, so no processor is the busy one
  // to wait on or off.
  noteWorkerCpus(worker.context, timersStarterCpu(nativeTimers));
  worker.context.busyCpu = -1;
  const RealtimeOutcome outcome = requestRealtimeScheduling();
  worker.policy = policyCode(outcome.policy, outcome.priority);
  for (;;) {
    dispatchLoop(worker);
    if (workerEnds(nativeTimers)) return nullptr;
  }
}

}  // namespace

TimerPool nativeTimers;

void initNativeWorker() {
  if (nativeTimers.workerMain != nullptr) return;  // set up already
  initTimerPool(nativeTimers, nativeWorkerMain, nativeWakeWord, true);
}

void awaitNativeCallInProgress() { awaitNoCallOf(nativeTimers, nullptr); }

void nativeWorkerAfterForkInChild() { resetTimersAfterFork(nativeTimers); }

}  // namespace tikkel
