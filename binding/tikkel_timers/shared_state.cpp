#include "binding/tikkel_timers/shared_state.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>

#include "engine/common/clock.h"
#include "engine/common/realtime.h"
#include "engine/tikkel_timers/timer_stats.h"

namespace tikkel {
namespace {

class StateLock {
 public:
  explicit StateLock(TimerPool& pool) : lock_(&pool.stateLock) {
    pthread_mutex_lock(lock_);
  }
  ~StateLock() { pthread_mutex_unlock(lock_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  pthread_mutex_t* lock_;
};

void wakeJoiners(TimerPool& pool) {
  if (pool.joinWaiters.load() == 0) return;
  pool.joinWord.fetch_add(1);
  futexWakeAll(pool.joinWord);
}

// The pool's state lock, made anew: with priority inheritance where the
// pool asks for it (a host thread that holds it while the real-time worker
// waits for it then runs at the worker's priority until it lets go, so
// that normal threads beside it cannot keep the worker waiting), else as
// a default mutex.
void makeStateLock(TimerPool& pool) {
  pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  pool.stateLock = fresh;
  if (!pool.priorityInheritance) return;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return;
  if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0) {
    pthread_mutex_init(&pool.stateLock, &attributes);
  }
  pthread_mutexattr_destroy(&attributes);
}

}  // namespace

void initTimerPool(TimerPool& pool, void* (*workerMain)(void*),
                   WakeWord& wakeWord, bool priorityInheritance) {
  pool.workerMain = workerMain;
  pool.wakeWord = &wakeWord;
  pool.priorityInheritance = priorityInheritance;
  makeStateLock(pool);
}

int32_t timersStarterCpu(TimerPool& pool) { return pool.starterCpu.load(); }

int startTimerCore(TimerCore* timer, bool onMainThread) {
  TimerPool& pool = *timer->pool;
  {
    StateLock lock(pool);
    if (timer->running.load()) return kAlreadyRunning;
    if (pool.finalizing.load()) return kRefusedAtExit;
    // Every step that can refuse comes first, so that a refused start
    // leaves the timer, its statistics and the queue as they were.
    if (!pool.queue.reserve(pool.runningCount + 1)) return ENOMEM;
    if (pool.worker == PoolWorker::kNone) {
      const int32_t cpu = onMainThread ? sched_getcpu() : -1;
      pool.starterCpu.store(cpu);
      pthread_t thread;
      const int err = createWorkerThread(&thread, pool.workerMain, nullptr, cpu);
      if (err != 0) return err;
      // It waits for the state lock before it looks at the queue.
      pool.worker = PoolWorker::kRunning;
    }
    ++timer->run;
    timer->stats->beginPeriod();
    timer->slot.deadlineNs = monotonicNanos();
    timer->slot.owner = timer;
    timer->backToBack = false;
    pool.queue.push(&timer->slot);  // room reserved above
    ++pool.runningCount;
    // An ending worker finds the timer queued as it looks once more.
    timer->running.store(true);
  }
  // A worker waiting for a later deadline looks at the queue again.
  wakeWaiters(*pool.wakeWord);
  return 0;
}

bool stopTimerCore(TimerCore* timer) {
  TimerPool& pool = *timer->pool;
  {
    StateLock lock(pool);
    if (!timer->running.load()) return false;
    timer->running.store(false);
    --pool.runningCount;
    pool.queue.remove(&timer->slot);
  }
  wakeJoiners(pool);
  // A worker waiting for its deadline waits for the next one instead.
  wakeWaiters(*pool.wakeWord);
  return true;
}

bool timerBusy(TimerCore* timer) {
  TimerPool& pool = *timer->pool;
  StateLock lock(pool);
  return timer->running.load() || timer->inCall ||
         pool.calling.load() == timer;
}

bool insideCallOf(TimerCore* timer) {
  TimerPool& pool = *timer->pool;
  return pool.calling.load() == timer &&
         pthread_equal(pool.workerThread.load(), pthread_self());
}

void joinBegins(TimerPool& pool) { pool.joinWaiters.fetch_add(1); }

void joinEnds(TimerPool& pool) { pool.joinWaiters.fetch_sub(1); }

uint32_t joinSequence(TimerPool& pool) { return pool.joinWord.load(); }

void awaitJoinChange(TimerPool& pool, uint32_t sequence, int64_t untilNs) {
  futexWaitUntil(pool.joinWord, sequence, untilNs);
}

bool callUnderWay(TimerPool& pool, TimerCore* timer) {
  StateLock lock(pool);
  TimerCore* called = pool.calling.load();
  return called != nullptr && (timer == nullptr || called == timer);
}

void awaitNoCallOf(TimerPool& pool, TimerCore* timer) {
  joinBegins(pool);
  for (;;) {
    const uint32_t sequence = joinSequence(pool);
    if (!callUnderWay(pool, timer)) break;
    awaitJoinChange(pool, sequence, INT64_MAX);
  }
  joinEnds(pool);
}

bool takeStoppedByCall(TimerPool& pool) {
  return pool.stoppedByCall.load() && pool.stoppedByCall.exchange(false);
}

void markTimersFinalizing(TimerPool& pool) {
  pool.finalizing.store(true);
  wakeWaiters(*pool.wakeWord);
}

bool timersFinalizing(TimerPool& pool) { return pool.finalizing.load(); }

void resetTimersAfterFork(TimerPool& pool) {
  // The parent's worker, which may have held the state lock, is not in the
  // child.
  makeStateLock(pool);
  for (uint32_t i = 0; i < pool.queue.size; ++i) {
    static_cast<TimerCore*>(pool.queue.items[i]->owner)->running.store(false);
  }
  pool.queue.clear();
  pool.runningCount = 0;
  TimerCore* called = pool.calling.load();
  if (called != nullptr) {
    called->running.store(false);
    called->inCall = false;
    // The parent's worker may have been recording its call: a record left
    // half written would keep every reader in the child waiting.
    called->stats->afterFork();
  }
  pool.calling.store(nullptr);
  pool.worker = PoolWorker::kNone;
  pool.workerThread.store(pthread_t{});
  pool.joinWaiters.store(0);
}

void setQueueAllocatorForTests(TimerPool& pool,
                               void* (*reallocate)(void*, size_t)) {
  StateLock lock(pool);
  pool.queue.reallocate = reallocate != nullptr ? reallocate : realloc;
}

void noteWorkerThread(TimerPool& pool) {
  pool.workerThread.store(pthread_self());
}

bool earliestDue(TimerPool& pool, DueTimer* due) {
  StateLock lock(pool);
  const TimerSlot* slot = pool.queue.top();
  if (slot == nullptr) return false;
  const TimerCore* timer = static_cast<const TimerCore*>(slot->owner);
  due->deadlineNs = slot->deadlineNs;
  due->intervalNs = timer->intervalNs.load();
  due->backToBack = timer->backToBack;
  return true;
}

bool takeDue(TimerPool& pool, int64_t nowNs, uint64_t hold,
             CallTicket* ticket, void (*retain)(void* object)) {
  StateLock lock(pool);
  TimerSlot* slot = pool.queue.top();
  if (slot == nullptr || slot->deadlineNs > nowNs || pool.finalizing.load()) {
    return false;
  }
  TimerCore* timer = static_cast<TimerCore*>(slot->owner);
  if (timer->lastHold == hold) return false;
  pool.queue.remove(slot);
  // Queued, so running, so the list's reference still holds it: a stop
  // takes it out of the queue, under this lock, before it gives that back.
  if (retain != nullptr) retain(timer->object);
  timer->lastHold = hold;
  timer->inCall = true;
  pool.calling.store(timer);
  ticket->timer = timer;
  ticket->deadlineNs = slot->deadlineNs;
  ticket->intervalNs = timer->intervalNs.load();
  ticket->run = timer->run;
  ticket->period = timer->stats->period();
  return true;
}

bool ticketCurrent(const CallTicket& ticket) {
  StateLock lock(*ticket.timer->pool);
  return ticket.timer->running.load() && ticket.timer->run == ticket.run;
}

void callEnded(const CallTicket& ticket, int64_t startNs, int64_t endNs,
               bool raised, bool stop) {
  TimerCore* timer = ticket.timer;
  TimerPool& pool = *timer->pool;
  bool stopped = false;
  {
    StateLock lock(pool);
    NextDeadline next = {0, 0, false, false};
    // Not once it was stopped, nor started anew meanwhile (it is queued for
    // its new run's first call then).
    if (timer->running.load() && timer->run == ticket.run &&
        timer->slot.index < 0) {
      if (stop) {
        timer->running.store(false);
        --pool.runningCount;
        stopped = true;
      } else {
        next = nextDeadline(ticket.deadlineNs, ticket.intervalNs,
                            timer->intervalNs.load(), endNs, timer->overrun);
        if (next.slowDown) slowDownInterval(timer->intervalNs);
        timer->slot.deadlineNs = next.deadlineNs;
        timer->backToBack = next.backToBack;
        // Room for every running timer is reserved: this needs no memory.
        pool.queue.push(&timer->slot);
      }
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
  if (stopped) pool.stoppedByCall.store(true);
}

void callCalledOff(const CallTicket& ticket) {
  StateLock lock(*ticket.timer->pool);
  ticket.timer->inCall = false;
  // A start since the ticket was taken queued the new run's first call,
  // which may come in this hold still.
  ticket.timer->lastHold = 0;
}

void callReleased(TimerPool& pool) {
  {
    StateLock lock(pool);
    pool.calling.store(nullptr);
  }
  wakeJoiners(pool);
}

bool awaitTimerOrEnd(TimerPool& pool) {
  const int64_t until = monotonicNanos() + kIdleLingerNs;
  for (;;) {
    // The sequence before the look: a start after it also changes the
    // sequence, and so ends the sleep.
    const uint32_t sequence = wakeSequence(*pool.wakeWord);
    {
      StateLock lock(pool);
      if (pool.finalizing.load()) return false;
      if (!pool.queue.empty()) return true;
      if (monotonicNanos() >= until) {
        pool.worker = PoolWorker::kEnding;
        return false;
      }
    }
    sleepUntilWoken(until, sequence, *pool.wakeWord);
  }
}

bool workerEnds(TimerPool& pool) {
  StateLock lock(pool);
  if (!pool.queue.empty() && !pool.finalizing.load()) {
    pool.worker = PoolWorker::kRunning;
    return false;
  }
  pool.worker = PoolWorker::kNone;
  return true;
}

}  // namespace tikkel
