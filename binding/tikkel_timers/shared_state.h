// The state of timer objects shared by the host's threads and the worker
// that serves them, and their start, stop and calls. Nothing here touches
// the interpreter, so the C++ tests drive it, worker thread and all,
// without one.
//
// One lock, the state lock, guards the queue and each timer's place in it.
// It is held for a few instructions at a time and never while waiting for
// anything else: not for the interpreter lock (host threads take it holding
// that lock; the worker takes it holding or not holding it, but never waits
// for the interpreter lock with it held), not for memory of the
// interpreter's, not for a Python object's release.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_SHARED_STATE_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_SHARED_STATE_H_

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <cstdint>

#include "engine/tikkel_timers/dispatch_loop.h"
#include "engine/tikkel_timers/timer_grid.h"
#include "engine/tikkel_timers/timer_queue.h"

namespace tikkel {

class TimerStats;

// One timer's part of the state. The interpreter's object embeds it.
struct TimerCore {
  // The object that holds it, for the worker to keep alive through a call.
  void* object = nullptr;
  // Set when the timer is made.
  Overrun overrun = Overrun::kSkip;
  // The interval, in nanoseconds (whole microseconds). Written by the host
  // (the interval attribute) and by the worker's slow-down, which doubles it
  // in one read-modify-write; read by the worker after each call and by the
  // host. Sequentially consistent, as the one-timer interval.
  std::atomic<int64_t> intervalNs{0};
  // Started and not stopped. Written under the state lock (start, stop, a
  // fork's child); read anywhere (the running attribute).
  std::atomic<bool> running{false};
  // The policy the worker that last called it runs under, as
  // policyCode(): -1 before any. Written by the worker, read by the host;
  // relaxed, a report only.
  std::atomic<int32_t> policy{-1};
  // The calls' statistics (engine/tikkel_timers/timer_stats.h): the worker writes them,
  // any thread reads them.
  TimerStats* stats = nullptr;
  // The fork count (of the binding's) its statistics were last made ready
  // for: a fork's child readies them at its first start there. Under the
  // interpreter lock (and the control lock where there is none).
  uint32_t statsForks = 0;

  // Under the state lock:
  TimerSlot slot;            // its place in the queue
  uint32_t run = 0;          // counts its starts: a call of an earlier run
                             // does not queue it again
  bool inCall = false;       // the worker is calling it
  bool backToBack = false;   // its queued deadline follows its last call at once
  uint64_t lastHold = 0;     // the worker's hold of the lock that last called it
};

// The policy and priority of a worker in one word.
inline int32_t policyCode(int policy, int priority) {
  return policy < 0 ? -1 : policy * 1000 + (priority < 0 ? 0 : priority % 1000);
}

// Host side: host threads, holding the interpreter lock (and, where the
// interpreter has none, the binding's control lock).

// Starts a stopped timer: its first call is due now, on a grid from now,
// and its statistics begin a new period. Creates the worker if there is
// none (off the starting thread's processor when the main thread starts
// it, onMainThread). Returns 0; or, the timer and its statistics left as
// they were, kAlreadyRunning, kRefusedAtExit once the interpreter shuts
// down, ENOMEM, or the thread creation's error.
constexpr int kRefusedAtExit = -1;
constexpr int kAlreadyRunning = -2;
int startTimerCore(TimerCore* timer, bool onMainThread);

// Stops it. Returns whether it was running. No call of it starts after this
// returns; one under way finishes.
bool stopTimerCore(TimerCore* timer);

// Is it running, or has the worker not finished with a call of it yet
// (join waits for neither)?
bool timerBusy(TimerCore* timer);

// Is the calling thread the worker, inside a call of `timer`?
bool insideCallOf(TimerCore* timer);

// For join: a waiter counts itself (joinBegins) before it first looks at
// the timer, then, while timerBusy, waits for a change of a word that the
// worker's release of every call and every stop changes while somebody
// waits: it reads the word (joinSequence) before it looks, and waits
// (awaitJoinChange) until it differs, until the monotonic instant untilNs,
// or until a signal interrupts the wait; the caller looks at the signals
// after each. Without the interpreter lock around the wait.
void joinBegins();
void joinEnds();
uint32_t joinSequence();
void awaitJoinChange(uint32_t sequence, int64_t untilNs);

// From the exit hook: no call starts from now on.
void markTimersFinalizing();
bool timersFinalizing();

// In the child of a fork, inside fork(): no worker exists there, and every
// timer is stopped.
void resetTimersAfterFork();

// For the C++ tests: the allocator the queue grows with (realloc unless
// set), so that a test can refuse it memory.
void setQueueAllocatorForTests(void* (*reallocate)(void*, size_t));

// Worker side. The worker's start routine, which the binding defines (the
// C++ tests a stand-in): created by startTimerCore.
void* timersWorkerMain(void* unused);

// The earliest deadline queued (false: none).
bool earliestDue(DueTimer* due);

// One call: the timer due earliest, if its deadline has come by nowNs and it
// has not been called in this hold of the lock already. The worker claims
// it under the state lock: `retain` runs there on the timer's object, so
// that the worker's own reference is taken while a stop cannot come
// between (the list's reference is given back only after a stop has taken
// the timer out of the queue). From then until callReleased the worker has
// not finished with it: join waits.
struct CallTicket {
  TimerCore* timer = nullptr;
  int64_t deadlineNs = 0;
  // The interval as the call began, which fixed the deadline after it.
  int64_t intervalNs = 0;
  uint32_t run = 0;
  // The statistics' period the call begins in (engine/tikkel_timers/timer_stats.h).
  uint32_t period = 0;
};
bool takeDue(int64_t nowNs, uint64_t hold, CallTicket* ticket,
             void (*retain)(void* object));

// May the call of a ticket begin: does its timer still run, in the same
// run? Asked once more right before the call, under the lock that a stop
// holds as well (the control lock, or the interpreter lock), so that a stop
// that returned after the ticket was taken calls it off.
bool ticketCurrent(const CallTicket& ticket);

// The call, which began at startNs, ended at endNs (raised: its callback
// raised): records it in the timer's statistics, and queues the timer for
// its next deadline if it still runs, in the same run. Or the call was
// called off (callCalledOff): nothing is recorded or queued. Either is the
// worker's last use of the timer before it gives back its reference.
void callEnded(const CallTicket& ticket, int64_t startNs, int64_t endNs,
               bool raised);
void callCalledOff(const CallTicket& ticket);

// The worker has given back its reference to the timer of its last call
// (which may be gone now): the call is over for join's waiters.
void callReleased();

// No timer is queued: the worker waits, without the spin, until one is
// (true), or for kIdleLingerNs; then it is ending (false), and a start
// meanwhile leaves it to come back. Once it has given back what it holds
// it asks workerEnds: true, it has ended, and returns at once; false, a
// timer was started meanwhile, and it serves it. Both say false and true
// at once once the interpreter shuts down.
bool awaitTimerOrEnd();
bool workerEnds();

// The thread the worker runs on: set by the worker as it starts.
void noteWorkerThread();

// The processor of the thread that created the worker, -1 if none was
// noted (engine/common/deadline_wait.h's noteWorkerCpus).
int32_t timersStarterCpu();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_SHARED_STATE_H_
