// The worker and the binding's start and stop logic, with real threads and
// a stand-in for the interpreter (run under ThreadSanitizer in CI as well).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binding/tikkel/timer_state.h"
#include "engine/tikkel/periodic_timer.h"
#include "tests/cpp/common/eventually.h"
#include "tests/cpp/tikkel/fake_host.h"

namespace tikkel {
namespace {

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeHost().reset();
    callbackSet.store(1);
    tikkelState.store(0);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
      stopTimer();
    }
    // Every worker started here has ended before the next test.
    EXPECT_TRUE(eventually([this] { return fakeHost().ended == started_; }));
  }
  // As timeout_add does, holding the "interpreter lock".
  void start(uint32_t msecs) {
    std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
    if (tikkelState.load() == 0) {
      // As a busy main thread starts it: off this processor.
      ASSERT_EQ(startWorker(msecs, true), 0);
      ++started_;
    } else {
      tikkelMSecs.store(msecs);
    }
  }
  void stop() {
    std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
    stopTimer();
  }
  int started_ = 0;
};

TEST_F(WorkerTest, WithoutACallbackPrintsItsLineAndEnds) {
  callbackSet.store(0);
  started_ = 1;
  std::thread direct([] { periodicTimer(nullptr); });
  direct.join();
  EXPECT_EQ(fakeHost().events, (std::vector<std::string>{"No callback set!"}));
  EXPECT_EQ(fakeHost().ended, 1);
}

TEST_F(WorkerTest, ReportsItsSchedulingBeforeItsFirstCall) {
  start(20);
  ASSERT_TRUE(eventually([] { return fakeHost().calls() >= 1; }));
  stop();
  std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
  const auto& events = fakeHost().events;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].rfind("Reult for setscheduler ", 0), 0u) << events[0];
  EXPECT_NE(events[1], "call");
  EXPECT_EQ(events[2], "call");
}

TEST_F(WorkerTest, AnnouncesEachCallWhoseLockABusyThreadHandsOver) {
  // Where the last call's lock was handed over, the next call is announced
  // before it is made; where it was not, no call is. A call that follows a
  // tick that ended behind comes at once, unannounced.
  for (const bool handsOver : {true, false}) {
    {
      std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
      fakeHost().handsOver = handsOver;
    }
    start(5);
    ASSERT_TRUE(eventually([] { return fakeHost().calls() >= 5; }));
    stop();
    ASSERT_TRUE(eventually([this] { return fakeHost().ended == started_; }));
    std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
    const std::vector<bool>& announced = fakeHost().announcedCalls;
    const std::vector<bool>& behind = fakeHost().behindCalls;
    // The first call comes at once: nothing was handed over before it.
    EXPECT_FALSE(announced[0]);
    for (size_t i = 1; i < announced.size(); ++i) {
      EXPECT_EQ(announced[i], handsOver && !behind[i])
          << "call " << i << ", hands over: " << handsOver;
    }
    fakeHost().callGenerations.clear();
    fakeHost().announcedCalls.clear();
    fakeHost().behindCalls.clear();
  }
}

TEST_F(WorkerTest, StopEndsAWorkerWaitingOutALongIntervalAtOnce) {
  start(60000);
  ASSERT_TRUE(eventually([] { return fakeHost().calls() >= 1; }));
  stop();
  // It ends long before its minute is up (microseconds, in fact), without
  // another call.
  EXPECT_TRUE(eventually([] { return fakeHost().ended == 1; }));
  EXPECT_EQ(fakeHost().calls(), 1u);
}

TEST_F(WorkerTest, StopAndStartAtOnceLeaveOnlyTheNewWorkerTicking) {
  start(5);
  ASSERT_TRUE(eventually([] { return fakeHost().calls() >= 2; }));
  size_t restartedAt = 0;
  uint32_t newGeneration = 0;
  {
    // One host call after the other while the first worker may be
    // anywhere in its tick.
    std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
    stopTimer();
    ASSERT_EQ(startWorker(5, false), 0);
    ++started_;
    restartedAt = fakeHost().callGenerations.size();
    newGeneration = workerGeneration.load();
  }
  EXPECT_TRUE(eventually([] { return fakeHost().ended == 1; }));
  ASSERT_TRUE(eventually(
      [&] { return fakeHost().calls() >= restartedAt + 3; }));
  stop();
  std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
  const auto& generations = fakeHost().callGenerations;
  for (size_t i = restartedAt; i < generations.size(); ++i) {
    EXPECT_EQ(generations[i], newGeneration) << "call " << i;
  }
}

// Set by the first call that restarts the timer (below), in the worker;
// reset by the test before it starts one. Calls never overlap.
std::atomic<bool> restartedInCall{false};

TEST_F(WorkerTest, AWorkerSupersededDuringALateCallLeavesTheNewInterval) {
  // The first call outlasts its 5 ms interval and, as a callback may,
  // stops the timer and starts it anew at 1000 ms. The old worker ends
  // without its slow-down: the new timer keeps 1000 ms, and no line says
  // otherwise.
  restartedInCall = false;
  {
    std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
    fakeHost().duringCall = [] {
      if (restartedInCall.exchange(true)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stopTimer();
      ASSERT_EQ(startWorker(1000, false), 0);
    };
  }
  start(5);
  ++started_;  // the worker that the call starts
  ASSERT_TRUE(eventually([] { return fakeHost().ended == 1; }));
  // The new worker's first call comes at once.
  ASSERT_TRUE(eventually([] { return fakeHost().calls() >= 2; }));
  EXPECT_EQ(tikkelMSecs.load(), 1000u);
  std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
  for (const std::string& line : fakeHost().events) {
    EXPECT_NE(line.rfind("TIKKEL:", 0), 0u) << line;
  }
}

TEST_F(WorkerTest, StartsAndStopsFromManyThreadsLeaveNoWorkerBehind) {
  // Host threads take turns under the stand-in interpreter lock, as Python
  // threads do; workers tick at 0 to 2 ms meanwhile.
  std::mutex counting;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 150; ++i) {
        std::lock_guard<std::mutex> guard(fakeHost().interpreterLock);
        if (random() % 2 == 0) {
          stopTimer();
        } else {
          const uint32_t msecs = random() % 3;
          if (tikkelState.load() != 0) {
            tikkelMSecs.store(msecs);
          } else if (startWorker(msecs, false) == 0) {
            std::lock_guard<std::mutex> count(counting);
            ++started_;
          }
        }
      }
    });
  }
  for (auto& h : hosts) h.join();
  // TearDown stops the timer and waits for every worker to end.
}

}  // namespace
}  // namespace tikkel
