// The real wait: it never ends before its deadline, signals or not, and a
// wake-up ends it at once; on the busy thread's processor, a wake-up after
// the announcement does not end it early.
#include "engine/common/wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/common/clock.h"
#include "engine/common/deadline_wait.h"

namespace tikkel {
namespace {

constexpr int64_t kMs = kNanosPerMilli;

// The three ways to wait for an instant: the precise wait, the sleep that
// another thread may end early, and the spin.
struct Waiter {
  const char* what;
  bool (*wait)(int64_t instant, uint32_t sequence, WakeHistory& history);
};
const Waiter kWaiters[] = {
    {"waitUntil",
     [](int64_t instant, uint32_t sequence, WakeHistory& history) {
       return waitUntil(instant, sequence, 10 * kMs, history);
     }},
    {"sleepUntilWoken",
     [](int64_t instant, uint32_t sequence, WakeHistory&) {
       return sleepUntilWoken(instant, sequence);
     }},
    {"spinUntil",
     [](int64_t instant, uint32_t sequence, WakeHistory&) {
       return spinUntil(instant, sequence);
     }},
};

TEST(WaitUntil, NeverEndsBeforeTheDeadline) {
  WakeHistory history;
  for (int64_t interval : {1 * kMs, 2 * kMs, 10 * kMs}) {
    for (int64_t ahead : {int64_t{0}, 30 * kNanosPerMicro, interval}) {
      for (int i = 0; i < 5; ++i) {
        const int64_t deadline = monotonicNanos() + ahead;
        ASSERT_TRUE(waitUntil(deadline, wakeSequence(), interval, history));
        EXPECT_GE(monotonicNanos(), deadline) << "ahead " << ahead;
      }
    }
  }
  // Sleeps that ended by their timeout were recorded for the margin.
  EXPECT_GT(history.count, 0u);
}

TEST(WaitUntil, TheSleepAndTheSpinNeverEndBeforeTheirInstant) {
  for (const Waiter& w : {kWaiters[1], kWaiters[2]}) {
    WakeHistory history;
    for (int64_t ahead : {int64_t{0}, 30 * kNanosPerMicro, 2 * kMs}) {
      const int64_t instant = monotonicNanos() + ahead;
      ASSERT_TRUE(w.wait(instant, wakeSequence(), history)) << w.what;
      EXPECT_GE(monotonicNanos(), instant) << w.what << ", ahead " << ahead;
    }
    // Only the precise wait learns from its sleeps.
    EXPECT_EQ(history.count, 0u) << w.what;
  }
}

// The wait sleeps most of the way: a sleep that ended early would leave the
// rest to the spin (as the plain futex call did on a 32-bit system built
// with a 64-bit time_t, which dropped the timeout's nanoseconds). The
// thread's own CPU time, which a loaded host does not add to.
TEST(WaitUntil, SleepsMostOfALongWait) {
  WakeHistory history;
  timespec before, after;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  const int64_t deadline = monotonicNanos() + 300 * kMs + 500 * kNanosPerMicro;
  ASSERT_TRUE(waitUntil(deadline, wakeSequence(), 300 * kMs, history));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  const int64_t cpu = (after.tv_sec - before.tv_sec) * kNanosPerSecond +
                      (after.tv_nsec - before.tv_nsec);
  EXPECT_LT(cpu, 100 * kMs);
}

TEST(WaitUntil, ReturnsAtOnceForAPassedDeadline) {
  WakeHistory history;
  const int64_t before = monotonicNanos();
  EXPECT_TRUE(waitUntil(before - 1000 * kMs, wakeSequence(), 10 * kMs,
                        history));
  EXPECT_LT(monotonicNanos() - before, 500 * kMs);
}

TEST(WaitUntil, AWakeUpEndsALongWaitAtOnce) {
  for (const Waiter& w : kWaiters) {
    WakeHistory history;
    std::atomic<bool> result{true};
    std::atomic<bool> started{false};
    const uint32_t sequence = wakeSequence();
    std::thread waiter([&] {
      started = true;
      result = w.wait(monotonicNanos() + 60000 * kMs, sequence, history);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto woken = std::chrono::steady_clock::now();
    wakeWaiters();
    waiter.join();
    EXPECT_FALSE(result) << w.what;
    // Generous: the wait is for a minute, the wake-up ends it in
    // microseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - woken, std::chrono::seconds(5))
        << w.what;
  }
}

TEST(WaitUntil, AWakeUpBeforeTheWaitBeginsIsNotMissed) {
  for (const Waiter& w : kWaiters) {
    WakeHistory history;
    const uint32_t sequence = wakeSequence();
    wakeWaiters();  // between the caller's test of its state and the wait
    EXPECT_FALSE(w.wait(monotonicNanos() + 60000 * kMs, sequence, history))
        << w.what;
  }
}

// The waiter's host for a worker whose busy thread shares its processor:
// it announces, and its let-go wakes the worker at once (or never).
struct SameCpuHost {
  bool letGo;
  int announcements = 0;
  bool mayWait() const { return true; }
  void announce(WorkerContext& context) {
    ++announcements;
    context.announced = true;
    if (letGo) wakeWaiters();
  }
};

TEST(DeadlineWaiter, OnTheBusyProcessorAWakeAfterTheAskDoesNotEndTheWaitEarly) {
  cpu_set_t all;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: no busy one";
  for (bool letGo : {true, false}) {
    WorkerContext context;
    context.allowedCpus = all;
    context.busyCpu = sched_getcpu();
    DeadlineWaiter waiter;
    // A preparation seen: the first lead on the busy processor.
    context.preparedNs = 30 * kNanosPerMicro;
    waiter.notePrepared(context);
    SameCpuHost host{letGo};
    for (int i = 0; i < 3; ++i) {
      // A long span: whatever the wake-ups, a wait on the busy processor
      // stays within its share.
      const int64_t instant = monotonicNanos() + 3 * kMs;
      context.announced = false;
      waiter.waitFor(context, instant, 100 * kMs, host);
      EXPECT_GE(monotonicNanos(), instant) << "let go: " << letGo;
      EXPECT_EQ(context.placement, WaitPlace::kOnBusyCpu);
    }
    EXPECT_EQ(host.announcements, 3);
    // Each return after the ask was recorded for the next lead.
    EXPECT_EQ(waiter.returned.count, 3u) << "let go: " << letGo;
  }
  pthread_setaffinity_np(pthread_self(), sizeof all, &all);
}

void onSignal(int) {}

TEST(WaitUntil, ResumesAfterSignalsAndStillDoesNotEndEarly) {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the sleep sees EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

  std::atomic<bool> done{false};
  std::atomic<bool> early{false};
  std::atomic<bool> ready{false};
  pthread_t waiterId;
  std::thread waiter([&] {
    waiterId = pthread_self();
    ready = true;
    WakeHistory history;
    for (int i = 0; i < 20; ++i) {
      const int64_t deadline = monotonicNanos() + 5 * kMs;
      if (!waitUntil(deadline, wakeSequence(), 5 * kMs, history) ||
          monotonicNanos() < deadline) {
        early = true;
      }
    }
    done = true;
  });
  while (!ready) std::this_thread::yield();
  int sent = 0;
  while (!done) {
    pthread_kill(waiterId, SIGUSR1);
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  waiter.join();
  EXPECT_FALSE(early);
  EXPECT_GT(sent, 20);
}

}  // namespace
}  // namespace tikkel
