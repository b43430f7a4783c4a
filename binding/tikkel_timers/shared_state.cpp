#include "binding/tikkel_timers/shared_state.h"

#include <errno.h>
#include <sched.h>

#include "engine/common/clock.h"
#include "engine/common/realtime.h"
#include "engine/tikkel_timers/timer_stats.h"
#include "engine/common/wait.h"

namespace tikkel {
namespace {

// Guards the queue, every TimerCore's fields marked "under the state lock"
// and `worker`. See timers_control.h for what may be done holding it.
pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;

class StateLock {
 public:
  StateLock() { pthread_mutex_lock(&stateLock); }
  ~StateLock() { pthread_mutex_unlock(&stateLock); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

// The timers waiting for a call, under the state lock. Every running timer
// is either in it or in a call, and the queue keeps room for all of them
// (`runningCount`), so that a timer put back after its call never needs
// memory: a start reserves it, or is refused.
TimerQueue queue;
uint32_t runningCount = 0;  // under the state lock

enum class Worker : uint8_t {
  kNone,     // no worker thread
  kRunning,  // it serves the queue
  kEnding,   // it is giving back what it holds before it ends, and looks at
             // the queue once more before it does
};
Worker worker = Worker::kNone;  // under the state lock

// The worker's thread, once it runs; read by any thread to tell whether it
// is the worker. Written by the worker as it starts, before it takes the
// state lock; a thread comparing with it only cares whether it is itself.
std::atomic<pthread_t> workerThread{};
// The timer the worker has claimed for a call, from takeDue until
// callReleased, null between calls; after callEnded its object may be gone
// (the worker gave back its reference), so it is only compared, never
// followed, but by a fork's child (inside fork(), where the worker cannot
// have given it back yet: see resetTimersAfterFork). Written under the
// state lock by the worker (and a fork's child); read under it by join
// (timerBusy) and without it by a thread that asks whether it is inside
// that call (only the worker itself can then find its own timer here).
std::atomic<TimerCore*> calling{nullptr};

// Set once the interpreter shuts down (the exit hook); never cleared.
std::atomic<bool> finalizing{false};

// For join: changed when a call ends or a timer stops, where somebody
// waits (joinWaiters, counted by each waiting thread from before it first
// looks at the timer until it is done). Each side stores its word, then
// loads the other's (the state change under the lock, then joinWaiters;
// joinWaiters, then the state under the lock): sequentially consistent, so
// that a waiter either is seen, and the word changes after its look, or
// sees the change.
std::atomic<uint32_t> joinWord{0};
std::atomic<int32_t> joinWaiters{0};

// The processor of the thread that created the worker, for the worker to
// start with (engine/common/deadline_wait.h). Written under the state lock before
// the worker is created; read by the worker.
std::atomic<int32_t> starterCpu{-1};

void wakeJoiners() {
  if (joinWaiters.load() == 0) return;
  joinWord.fetch_add(1);
  futexWakeAll(joinWord);
}

}  // namespace

int32_t timersStarterCpu() { return starterCpu.load(); }

int startTimerCore(TimerCore* timer, bool onMainThread) {
  {
    StateLock lock;
    if (timer->running.load()) return kAlreadyRunning;
    if (finalizing.load()) return kRefusedAtExit;
    // Every step that can refuse comes first, so that a refused start
    // leaves the timer, its statistics and the queue as they were.
    if (!queue.reserve(runningCount + 1)) return ENOMEM;
    if (worker == Worker::kNone) {
      const int32_t cpu = onMainThread ? sched_getcpu() : -1;
      starterCpu.store(cpu);
      pthread_t thread;
      const int err = createWorkerThread(&thread, timersWorkerMain, nullptr, cpu);
      if (err != 0) return err;
      // It waits for the state lock before it looks at the queue.
      worker = Worker::kRunning;
    }
    ++timer->run;
    timer->stats->beginPeriod();
    timer->slot.deadlineNs = monotonicNanos();
    timer->slot.owner = timer;
    timer->backToBack = false;
    queue.push(&timer->slot);  // room reserved above
    ++runningCount;
    // An ending worker finds the timer queued as it looks once more.
    timer->running.store(true);
  }
  // A worker waiting for a later deadline looks at the queue again.
  wakeWaiters();
  return 0;
}

bool stopTimerCore(TimerCore* timer) {
  {
    StateLock lock;
    if (!timer->running.load()) return false;
    timer->running.store(false);
    --runningCount;
    queue.remove(&timer->slot);
  }
  wakeJoiners();
  // A worker waiting for its deadline waits for the next one instead.
  wakeWaiters();
  return true;
}

bool timerBusy(TimerCore* timer) {
  StateLock lock;
  return timer->running.load() || timer->inCall || calling.load() == timer;
}

bool insideCallOf(TimerCore* timer) {
  return calling.load() == timer &&
         pthread_equal(workerThread.load(), pthread_self());
}

void joinBegins() { joinWaiters.fetch_add(1); }

void joinEnds() { joinWaiters.fetch_sub(1); }

uint32_t joinSequence() { return joinWord.load(); }

void awaitJoinChange(uint32_t sequence, int64_t untilNs) {
  futexWaitUntil(joinWord, sequence, untilNs);
}

void markTimersFinalizing() {
  finalizing.store(true);
  wakeWaiters();
}

bool timersFinalizing() { return finalizing.load(); }

void resetTimersAfterFork() {
  // The parent's worker, which may have held the state lock, is not in the
  // child.
  pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
  stateLock = unlocked;
  for (uint32_t i = 0; i < queue.size; ++i) {
    static_cast<TimerCore*>(queue.items[i]->owner)->running.store(false);
  }
  queue.clear();
  runningCount = 0;
  TimerCore* called = calling.load();
  if (called != nullptr) {
    called->running.store(false);
    called->inCall = false;
    // The parent's worker may have been recording its call: a record left
    // half written would keep every reader in the child waiting.
    called->stats->afterFork();
  }
  calling.store(nullptr);
  worker = Worker::kNone;
  workerThread.store(pthread_t{});
  joinWaiters.store(0);
}

void setQueueAllocatorForTests(void* (*reallocate)(void*, size_t)) {
  StateLock lock;
  queue.reallocate = reallocate != nullptr ? reallocate : realloc;
}

void noteWorkerThread() { workerThread.store(pthread_self()); }

bool earliestDue(DueTimer* due) {
  StateLock lock;
  const TimerSlot* slot = queue.top();
  if (slot == nullptr) return false;
  const TimerCore* timer = static_cast<const TimerCore*>(slot->owner);
  due->deadlineNs = slot->deadlineNs;
  due->intervalNs = timer->intervalNs.load();
  due->backToBack = timer->backToBack;
  return true;
}

bool takeDue(int64_t nowNs, uint64_t hold, CallTicket* ticket,
             void (*retain)(void* object)) {
  StateLock lock;
  TimerSlot* slot = queue.top();
  if (slot == nullptr || slot->deadlineNs > nowNs || finalizing.load()) {
    return false;
  }
  TimerCore* timer = static_cast<TimerCore*>(slot->owner);
  if (timer->lastHold == hold) return false;
  queue.remove(slot);
  // Queued, so running, so the list's reference still holds it: a stop
  // takes it out of the queue, under this lock, before it gives that back.
  retain(timer->object);
  timer->lastHold = hold;
  timer->inCall = true;
  calling.store(timer);
  ticket->timer = timer;
  ticket->deadlineNs = slot->deadlineNs;
  ticket->intervalNs = timer->intervalNs.load();
  ticket->run = timer->run;
  ticket->period = timer->stats->period();
  return true;
}

bool ticketCurrent(const CallTicket& ticket) {
  StateLock lock;
  return ticket.timer->running.load() && ticket.timer->run == ticket.run;
}

void callEnded(const CallTicket& ticket, int64_t startNs, int64_t endNs,
               bool raised) {
  TimerCore* timer = ticket.timer;
  StateLock lock;
  NextDeadline next = {0, 0, false, false};
  // Not once it was stopped, nor started anew meanwhile (it is queued for
  // its new run's first call then).
  if (timer->running.load() && timer->run == ticket.run &&
      timer->slot.index < 0) {
    next = nextDeadline(ticket.deadlineNs, ticket.intervalNs,
                        timer->intervalNs.load(), endNs, timer->overrun);
    if (next.slowDown) slowDownInterval(timer->intervalNs);
    timer->slot.deadlineNs = next.deadlineNs;
    timer->backToBack = next.backToBack;
    // Room for every running timer is reserved: this needs no memory.
    queue.push(&timer->slot);
  }
  CallRecord record;
  record.lateNs = startNs - ticket.deadlineNs;
  record.runNs = endNs - startNs;
  record.missed = next.missed;
  record.slowedDown = next.slowDown;
  record.raised = raised;
  timer->stats->record(ticket.period, record);
  timer->inCall = false;
}

void callCalledOff(const CallTicket& ticket) {
  StateLock lock;
  ticket.timer->inCall = false;
  // A start since the ticket was taken queued the new run's first call,
  // which may come in this hold still.
  ticket.timer->lastHold = 0;
}

void callReleased() {
  {
    StateLock lock;
    calling.store(nullptr);
  }
  wakeJoiners();
}

bool awaitTimerOrEnd() {
  const int64_t until = monotonicNanos() + kIdleLingerNs;
  for (;;) {
    // The sequence before the look: a start after it also changes the
    // sequence, and so ends the sleep.
    const uint32_t sequence = wakeSequence();
    {
      StateLock lock;
      if (finalizing.load()) return false;
      if (!queue.empty()) return true;
      if (monotonicNanos() >= until) {
        worker = Worker::kEnding;
        return false;
      }
    }
    sleepUntilWoken(until, sequence);
  }
}

bool workerEnds() {
  StateLock lock;
  if (!queue.empty() && !finalizing.load()) {
    worker = Worker::kRunning;
    return false;
  }
  worker = Worker::kNone;
  return true;
}

}  // namespace tikkel
