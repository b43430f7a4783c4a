// The state of timer objects shared by the host's threads and the worker
// that serves them, and their start, stop and calls. Nothing here touches
// the interpreter, so the C++ tests drive it, worker thread and all,
// without one.
//
// The timers of one kind share a pool: its queue, its worker and its locks.
// The module has two: the Timers, whose worker calls Python holding the
// interpreter lock, and the NativeTimers, whose worker calls C functions
// without it and so never waits for anything of the other's.
//
// One lock per pool, the state lock, guards the queue and each timer's
// place in it. It is held for a few instructions at a time and never while
// waiting for anything else: not for the interpreter lock (host threads
// take it holding that lock; the worker takes it holding or not holding
// it, but never waits for the interpreter lock with it held), not for
// memory of the interpreter's, not for a Python object's release.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_SHARED_STATE_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_SHARED_STATE_H_

#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>

#include "engine/common/wait.h"
#include "engine/tikkel_timers/dispatch_loop.h"
#include "engine/tikkel_timers/timer_grid.h"
#include "engine/tikkel_timers/timer_queue.h"

namespace tikkel {

class TimerStats;
struct TimerPool;

// One timer's part of the state. The interpreter's object embeds it.
struct TimerCore {
  // The object that holds it, for the worker to keep alive through a call.
  void* object = nullptr;
  // The pool it belongs to. Set when the timer is made, as is `overrun`.
  TimerPool* pool = nullptr;
  Overrun overrun = Overrun::kSkip;
  // The interval, in nanoseconds (whole microseconds). Written by the host
  // (the interval attribute) and by the worker's slow-down, which doubles it
  // in one read-modify-write; read by the worker after each call and by the
  // host. Sequentially consistent, as the one-timer interval.
  std::atomic<int64_t> intervalNs{0};
  // Started and not stopped. Written under the state lock (start, stop, a
  // call that asked to stop, a fork's child); read anywhere (the running
  // attribute).
  std::atomic<bool> running{false};
  // The policy the worker that last called it runs under, as
  // policyCode(): -1 before any. Written by the worker, read by the host;
  // relaxed, a report only.
  std::atomic<int32_t> policy{-1};
  // The calls' statistics (engine/tikkel_timers/timer_stats.h): the worker
  // writes them, any thread reads them.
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

enum class PoolWorker : uint8_t {
  kNone,     // no worker thread
  kRunning,  // it serves the queue
  kEnding,   // it is giving back what it holds before it ends, and looks at
             // the queue once more before it does
};

// The timers of one kind and their worker. Trivially destructible and
// constant-initialized, as every object with static storage here: a worker
// may still use it while the process exits. Its fields are used only
// through the functions below.
struct TimerPool {
  // Set once by initTimerPool, before any start.
  void* (*workerMain)(void*) = nullptr;
  WakeWord* wakeWord = nullptr;  // the word its worker waits on
  bool priorityInheritance = false;

  // Guards the queue, every TimerCore's fields marked "under the state
  // lock", runningCount and worker.
  pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
  // The timers waiting for a call, under the state lock. Every running
  // timer is either in it or in a call, and the queue keeps room for all of
  // them (runningCount), so that a timer put back after its call never
  // needs memory: a start reserves it, or is refused.
  TimerQueue queue;
  uint32_t runningCount = 0;
  PoolWorker worker = PoolWorker::kNone;

  // The worker's thread, once it runs; read by any thread to tell whether
  // it is the worker. Written by the worker as it starts, before it takes
  // the state lock; a thread comparing with it only cares whether it is
  // itself.
  std::atomic<pthread_t> workerThread{};
  // The timer the worker has claimed for a call, from takeDue until
  // callReleased, null between calls; after callEnded its object may be
  // gone (the worker gave back its reference), so it is only compared,
  // never followed, but by a fork's child (inside fork(), see
  // resetTimersAfterFork: the fork may come while the worker's last
  // reference runs the timer's deallocation, whose Python code lets go of
  // the lock or stops for the world, but not after its memory is freed,
  // which runs no Python code before callReleased). Written under
  // the state lock by the worker (and a fork's child); read under it by
  // join (timerBusy) and without it by a thread that asks whether it is
  // inside that call (only the worker itself can then find its own timer
  // here).
  std::atomic<TimerCore*> calling{nullptr};
  // Set once the interpreter shuts down (the exit hook); never cleared.
  std::atomic<bool> finalizing{false};
  // For join: changed when a call is over or a timer stops, where somebody
  // waits (joinWaiters, counted by each waiting thread from before it first
  // looks at the timer until it is done). Each side stores its word, then
  // loads the other's (the state change under the lock, then joinWaiters;
  // joinWaiters, then the state under the lock): sequentially consistent,
  // so that a waiter either is seen, and the word changes after its look,
  // or sees the change.
  std::atomic<uint32_t> joinWord{0};
  std::atomic<int32_t> joinWaiters{0};
  // The processor of the thread that created the worker, for the worker to
  // start with (engine/common/deadline_wait.h). Written under the state
  // lock before the worker is created; read by the worker.
  std::atomic<int32_t> starterCpu{-1};
  // Counts the worker's holds of the lock (its passes over the due timers),
  // so that a hold calls each timer once (TimerCore::lastHold). Used by the
  // pool's worker alone, one worker after another (each begins after the
  // last one ended, under the state lock), and kept from one to the next:
  // a timer's lastHold outlives the worker that set it.
  uint64_t holds = 0;
  // Set by the worker when a call's function asked to stop its timer
  // (callEnded), which leaves the list of running timers' reference to the
  // host; cleared by the host thread that gives it back
  // (takeStoppedByCall). Sequentially consistent: the timer's running
  // word is stored before it is set.
  std::atomic<bool> stoppedByCall{false};
};

// Sets a pool up: the worker's start routine, the wake-up word it waits on,
// and whether its state lock passes its priority on to a host thread that
// holds it while the (real-time) worker waits for it. Before any other use,
// once per process (and again, for the lock, in a fork's child).
void initTimerPool(TimerPool& pool, void* (*workerMain)(void*),
                   WakeWord& wakeWord, bool priorityInheritance);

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
void joinBegins(TimerPool& pool);
void joinEnds(TimerPool& pool);
uint32_t joinSequence(TimerPool& pool);
void awaitJoinChange(TimerPool& pool, uint32_t sequence, int64_t untilNs);

// Has the worker not finished with a call of `timer` (null: of any timer)?
// And waits, as join does but for no signal, until it has. Without the
// interpreter lock.
bool callUnderWay(TimerPool& pool, TimerCore* timer);
void awaitNoCallOf(TimerPool& pool, TimerCore* timer);

// Has a call's function stopped a timer since the last time a host thread
// asked? (Clears the answer.)
bool takeStoppedByCall(TimerPool& pool);

// From the exit hook: no call starts from now on.
void markTimersFinalizing(TimerPool& pool);
bool timersFinalizing(TimerPool& pool);

// In the child of a fork, inside fork(): no worker exists there, and every
// timer is stopped.
void resetTimersAfterFork(TimerPool& pool);

// For the C++ tests: the allocator the queue grows with (realloc unless
// set), so that a test can refuse it memory.
void setQueueAllocatorForTests(TimerPool& pool,
                               void* (*reallocate)(void*, size_t));

// Worker side, each in the worker's thread.

// The earliest deadline queued (false: none).
bool earliestDue(TimerPool& pool, DueTimer* due);

// One call: the timer due earliest, if its deadline has come by nowNs and it
// has not been called in this hold of the lock already. The worker claims
// it under the state lock: `retain` (if any) runs there on the timer's
// object, so that the worker's own reference is taken while a stop cannot
// come between (the list's reference is given back only after a stop has
// taken the timer out of the queue). From then until callReleased the
// worker has not finished with it: join waits.
struct CallTicket {
  TimerCore* timer = nullptr;
  int64_t deadlineNs = 0;
  // The interval as the call began, which fixed the deadline after it.
  int64_t intervalNs = 0;
  uint32_t run = 0;
  // The statistics' period the call begins in (engine/tikkel_timers/timer_stats.h).
  uint32_t period = 0;
};
bool takeDue(TimerPool& pool, int64_t nowNs, uint64_t hold,
             CallTicket* ticket, void (*retain)(void* object));

// May the call of a ticket begin: does its timer still run, in the same
// run? Asked once more right before the call, under the lock that a stop
// holds as well (the control lock, or the interpreter lock), so that a stop
// that returned after the ticket was taken calls it off.
bool ticketCurrent(const CallTicket& ticket);

// The call, which began at startNs, ended at endNs (raised: its callback
// raised): records it in the timer's statistics, and queues the timer for
// its next deadline if it still runs, in the same run, unless the call
// asked to stop it (stop), which stops it as stop() does, but for the list
// of running timers' reference (takeStoppedByCall). Or the call was called
// off (callCalledOff): nothing is recorded or queued. Either is the
// worker's last use of the timer before it gives back its reference.
void callEnded(const CallTicket& ticket, int64_t startNs, int64_t endNs,
               bool raised, bool stop = false);
void callCalledOff(const CallTicket& ticket);

// The worker has given back its reference to the timer of its last call
// (which may be gone now): the call is over for join's waiters.
void callReleased(TimerPool& pool);

// No timer is queued: the worker waits, without the spin, until one is
// (true), or for kIdleLingerNs; then it is ending (false), and a start
// meanwhile leaves it to come back. Once it has given back what it holds
// it asks workerEnds: true, it has ended, and returns at once; false, a
// timer was started meanwhile, and it serves it. Both say false and true
// at once once the interpreter shuts down.
bool awaitTimerOrEnd(TimerPool& pool);
bool workerEnds(TimerPool& pool);

// The thread the worker runs on: set by the worker as it starts.
void noteWorkerThread(TimerPool& pool);

// The processor of the thread that created the worker, -1 if none was
// noted (engine/common/deadline_wait.h's noteWorkerCpus).
int32_t timersStarterCpu(TimerPool& pool);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_SHARED_STATE_H_
