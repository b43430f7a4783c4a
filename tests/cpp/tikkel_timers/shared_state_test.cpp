// The state of timer objects with real threads: host threads starting and
// stopping timers while the worker serves them through the dispatch loop,
// with a stand-in for the interpreter (run under ThreadSanitizer in CI as
// well).
#include "binding/tikkel_timers/shared_state.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/common/clock.h"
#include "engine/tikkel_timers/dispatch_loop.h"
#include "engine/tikkel_timers/timer_stats.h"
#include "engine/common/wait.h"
#include "tests/cpp/common/eventually.h"

namespace tikkel {
namespace {

// A mutex stands for the interpreter lock: host operations hold it, as the
// module's functions hold the interpreter lock, and so does the worker
// around its calls.
std::mutex interpreterLock;

// The pool under test, set up by the first timer made (makeTimer).
TimerPool pool;
void* testWorkerMain(void* unused);

struct TestTimer {
  TimerCore core;
  TimerStats stats;
  // Under interpreterLock: set once stop() has returned, cleared before a
  // start; a call that begins while it is set is one that stop() let
  // through.
  bool stopReturned = true;
  std::atomic<int> inCall{0};
  // The worker's references (retain, given back after each call).
  std::atomic<int> retained{0};
  // While set, a call of it waits (callBegun once it does).
  std::atomic<bool> blockCall{false};
  std::atomic<bool> callBegun{false};
  std::atomic<int> callsMade{0};
  // Its calls ask to stop it, as a native function's non-zero return does.
  std::atomic<bool> stopOnCall{false};
};

std::atomic<int> callsAfterStop{0};
std::atomic<int> overlaps{0};
std::atomic<int> calls{0};
std::atomic<int> workersEnded{0};

// The worker's host, as the binding's, with a call that only counts.
struct FakeWorker {
  bool mayRun() const { return !timersFinalizing(pool); }
  bool earliest(DueTimer* due) const { return earliestDue(pool, due); }
  int64_t now() const { return monotonicNanos(); }
  int64_t waitingFor = 0;
  void waitFor(int64_t deadlineNs, int64_t /*spanNs*/) {
    for (;;) {
      const uint32_t sequence = wakeSequence();
      DueTimer due;
      if (!mayRun() || !earliestDue(pool, &due) || due.deadlineNs != deadlineNs) {
        return;
      }
      if (sleepUntilWoken(deadlineNs, sequence)) return;
    }
  }
  uint64_t holds = 0;
  int64_t callDue(bool /*stepAside*/) {
    std::lock_guard<std::mutex> lock(interpreterLock);
    const int64_t taken = monotonicNanos();
    const uint64_t hold = ++holds;
    CallTicket ticket;
    while (takeDue(pool, monotonicNanos(), hold, &ticket, retain)) {
      TestTimer* timer = static_cast<TestTimer*>(ticket.timer->object);
      if (!ticketCurrent(ticket)) {
        callCalledOff(ticket);
      } else {
        if (timer->stopReturned) ++callsAfterStop;
        if (timer->inCall.fetch_add(1) != 0) ++overlaps;
        ++calls;
        ++timer->callsMade;
        const int64_t start = monotonicNanos();
        if (timer->blockCall) {
          // Stands for a callback that lets go of the lock while it runs:
          // the host thread goes on while the call is under way.
          interpreterLock.unlock();
          timer->callBegun = true;
          while (timer->blockCall) std::this_thread::yield();
          interpreterLock.lock();
        }
        timer->inCall.fetch_sub(1);
        callEnded(ticket, start, monotonicNanos(), false,
                  timer->stopOnCall.load());
      }
      --timer->retained;
      callReleased(pool);
    }
    return taken;
  }
  static void retain(void* object) { ++static_cast<TestTimer*>(object)->retained; }
  bool idle() { return awaitTimerOrEnd(pool); }
};

void makeTimer(TestTimer& timer, int64_t intervalNs) {
  if (pool.workerMain == nullptr) {
    initTimerPool(pool, testWorkerMain, defaultWakeWord(), false);
  }
  timer.core.object = &timer;
  timer.core.pool = &pool;
  timer.core.stats = &timer.stats;
  timer.core.intervalNs.store(intervalNs);
}

void start(TestTimer& timer) {
  std::lock_guard<std::mutex> lock(interpreterLock);
  const int err = startTimerCore(&timer.core, false);
  if (err == 0 || err == kAlreadyRunning) timer.stopReturned = false;
}

void stop(TestTimer& timer) {
  std::lock_guard<std::mutex> lock(interpreterLock);
  stopTimerCore(&timer.core);
  timer.stopReturned = true;
}

TEST(TimersControl, StormsOfStartsAndStopsLetNoCallThroughAndEndTheWorker) {
  // 16 timers at 0 to 300 us, started, stopped and retuned at random by 8
  // host threads.
  std::vector<TestTimer> timers(16);
  for (size_t i = 0; i < timers.size(); ++i) {
    makeTimer(timers[i], static_cast<int64_t>(i % 4) * 100 * kNanosPerMicro);
  }
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 2000; ++i) {
        TestTimer& timer = timers[random() % timers.size()];
        switch (random() % 3) {
          case 0:
            start(timer);
            break;
          case 1:
            stop(timer);
            break;
          default:
            timer.core.intervalNs.store((random() % 4) * 100 * kNanosPerMicro);
        }
      }
    });
  }
  for (std::thread& h : hosts) h.join();
  EXPECT_GT(calls.load(), 0);
  for (TestTimer& timer : timers) stop(timer);
  // Nothing is under way once every timer is stopped, and the worker ends
  // after its linger.
  for (TestTimer& timer : timers) {
    EXPECT_TRUE(eventually([&] { return !timerBusy(&timer.core); }));
  }
  EXPECT_TRUE(eventually([] { return workersEnded.load() >= 1; }));
  EXPECT_EQ(callsAfterStop.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // A start after the worker ended makes a new one, which calls.
  const int before = calls.load();
  start(timers[0]);
  EXPECT_TRUE(eventually([&] { return calls.load() > before; }));
  stop(timers[0]);
}

// An allocator that refuses while `refuseMemory` is set.
std::atomic<bool> refuseMemory{false};
void* refusingRealloc(void* p, size_t size) {
  return refuseMemory.load() ? nullptr : realloc(p, size);
}

TEST(TimersControl, ATimerPutBackAfterItsCallNeedsNoMemory) {
  // Timers started while another one's call is under way take the room
  // that it goes back into after the call: the queue keeps room for every
  // running timer, and a start that cannot have it is refused, so the one
  // in its call is never left running but not queued.
  setQueueAllocatorForTests(pool, refusingRealloc);
  std::vector<TestTimer> timers(40);
  for (TestTimer& timer : timers) makeTimer(timer, 50 * kNanosPerMilli);
  TestTimer& first = timers[0];
  first.blockCall = true;
  start(first);
  ASSERT_TRUE(eventually([&] { return first.callBegun.load(); }));
  // Started until the queue would have to grow, then refused.
  refuseMemory = true;
  size_t started = 1;
  int refused = 0;
  for (size_t i = 1; i < timers.size(); ++i) {
    std::lock_guard<std::mutex> lock(interpreterLock);
    const int err = startTimerCore(&timers[i].core, false);
    if (err == 0) {
      timers[i].stopReturned = false;
      ++started;
    } else {
      EXPECT_EQ(err, ENOMEM);
      EXPECT_FALSE(timers[i].core.running.load());
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(started, timers.size());
  // Its call ends; it is queued again and called at its next deadline.
  first.blockCall = false;
  EXPECT_TRUE(eventually([&] { return first.callsMade.load() >= 2; }));
  refuseMemory = false;
  for (TestTimer& timer : timers) stop(timer);
  for (TestTimer& timer : timers) {
    EXPECT_TRUE(eventually([&] { return !timerBusy(&timer.core); }));
    EXPECT_EQ(timer.retained.load(), 0);
  }
  setQueueAllocatorForTests(pool, nullptr);
}

TEST(TimersControl, ACallThatAsksToStopStopsItsTimerAndSaysSo) {
  // Stopped as stop() stops it: not running, never queued again, join no
  // longer waits; and the host is told once, to give back what it holds.
  TestTimer timer;
  makeTimer(timer, 1 * kNanosPerMilli);
  timer.stopOnCall = true;
  EXPECT_FALSE(takeStoppedByCall(pool));
  start(timer);
  ASSERT_TRUE(eventually([&] { return timer.callsMade.load() >= 1; }));
  awaitNoCallOf(pool, &timer.core);
  EXPECT_FALSE(timer.core.running.load());
  EXPECT_FALSE(timerBusy(&timer.core));
  EXPECT_TRUE(takeStoppedByCall(pool));
  EXPECT_FALSE(takeStoppedByCall(pool));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(timer.callsMade.load(), 1);
  // It starts again, and stops itself again.
  start(timer);
  ASSERT_TRUE(eventually([&] { return timer.callsMade.load() >= 2; }));
  awaitNoCallOf(pool, &timer.core);
  EXPECT_FALSE(timer.core.running.load());
  EXPECT_TRUE(takeStoppedByCall(pool));
  EXPECT_EQ(timer.retained.load(), 0);
}

// The worker's start routine, as the binding's: the dispatch loop until it
// may end.
void* testWorkerMain(void* /*unused*/) {
  noteWorkerThread(pool);
  FakeWorker worker;
  for (;;) {
    dispatchLoop(worker);
    if (workerEnds(pool)) break;
  }
  ++workersEnded;
  return nullptr;
}

}  // namespace
}  // namespace tikkel
