// The worker's schedule, driven with a simulated clock.
#include "engine/tikkel/tick_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tikkel {
namespace {

// A tick loop host whose clock only moves when a call runs or a sleep ends.
struct SimHost {
  uint32_t clock = 0;
  int maxCalls = 0;
  // Running time of call k (by index).
  std::function<uint32_t(int)> callTime = [](int) { return 1u; };
  // Runs at the start of each sleep, with the deadline slept toward.
  std::function<void(uint32_t)> duringSleep = [](uint32_t) {};
  // Runs inside call k (by index), after its running time has passed.
  std::function<void(int)> duringCall = [](int) {};
  // A newer start has replaced the worker.
  bool isSuperseded = false;

  std::vector<uint32_t> calls;  // start of each call
  std::vector<bool> behind;     // what each call was told
  std::vector<std::pair<uint32_t, uint32_t>> slowDowns;

  bool running() const { return static_cast<int>(calls.size()) < maxCalls; }
  bool call(bool late) {
    calls.push_back(clock);
    behind.push_back(late);
    clock += callTime(static_cast<int>(calls.size()) - 1);
    duringCall(static_cast<int>(calls.size()) - 1);
    return true;
  }
  bool superseded() const { return isSuperseded; }
  uint32_t now() const { return clock; }
  void sleepUntil(uint32_t deadline) {
    duringSleep(deadline);
    // A real sleep wakes on or after the deadline.
    if (timeLeft(deadline, clock) > 0) clock = deadline;
  }
  void reportSlowDown(uint32_t from, uint32_t to) {
    slowDowns.emplace_back(from, to);
  }
};

std::vector<uint32_t> offsets(const std::vector<uint32_t>& calls,
                              uint32_t start) {
  std::vector<uint32_t> out;
  for (uint32_t c : calls) out.push_back(c - start);
  return out;
}

using SlowDowns = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(TickLoop, CallsOnAbsoluteDeadlinesWithoutDrift) {
  SimHost host;
  host.clock = 500;
  host.maxCalls = 6;
  // Running times that vary: each sleep absorbs them.
  host.callTime = [](int k) { return static_cast<uint32_t>(1 + (k * 7) % 9); };
  std::atomic<uint32_t> msecs{10};
  tickLoop(host, msecs);
  EXPECT_EQ(offsets(host.calls, 500),
            (std::vector<uint32_t>{0, 10, 20, 30, 40, 50}));
  EXPECT_TRUE(host.slowDowns.empty());
  EXPECT_EQ(msecs.load(), 10u);
}

TEST(TickLoop, CallbackSlowerThanIntervalSettlesAfterTwoDoublings) {
  SimHost host;
  host.clock = 1000;  // T
  host.maxCalls = 6;
  host.callTime = [](int) { return 30u; };
  std::atomic<uint32_t> msecs{20};
  tickLoop(host, msecs);
  EXPECT_EQ(offsets(host.calls, 1000),
            (std::vector<uint32_t>{0, 30, 60, 140, 220, 300}));
  EXPECT_EQ(host.slowDowns, (SlowDowns{{20, 40}, {40, 80}}));
  EXPECT_EQ(msecs.load(), 80u);
}

TEST(TickLoop, SingleStallDoublesThreeTimesThenKeepsTheSlowerPeriod) {
  SimHost host;
  host.maxCalls = 8;
  host.callTime = [](int k) { return k == 2 ? 100u : 1u; };
  std::atomic<uint32_t> msecs{10};
  tickLoop(host, msecs);
  EXPECT_EQ(offsets(host.calls, 0),
            (std::vector<uint32_t>{0, 10, 20, 120, 121, 122, 170, 250}));
  EXPECT_EQ(host.slowDowns, (SlowDowns{{10, 20}, {20, 40}, {40, 80}}));
}

TEST(TickLoop, IntervalChangedDuringASleepAppliesFromTheNextAdvance) {
  SimHost host;
  host.clock = 7;
  host.maxCalls = 7;
  std::atomic<uint32_t> msecs{100};
  host.duringSleep = [&](uint32_t deadline) {
    if (deadline == 7 + 300) msecs.store(40);
  };
  tickLoop(host, msecs);
  EXPECT_EQ(offsets(host.calls, 7),
            (std::vector<uint32_t>{0, 100, 200, 300, 340, 380, 420}));
  EXPECT_TRUE(host.slowDowns.empty());
}

TEST(TickLoop, KeepsItsScheduleAcrossTheClockWrap) {
  SimHost host;
  const uint32_t start = 0xFFFFFFFFu - 45;
  host.clock = start;
  host.maxCalls = 6;
  std::atomic<uint32_t> msecs{20};
  tickLoop(host, msecs);
  EXPECT_EQ(offsets(host.calls, start),
            (std::vector<uint32_t>{0, 20, 40, 60, 80, 100}));
  EXPECT_LT(host.calls.back(), start);  // the clock did wrap
  EXPECT_TRUE(host.slowDowns.empty());
}

TEST(TickLoop, IntervalZeroSlowsDownEveryTickWithoutPause) {
  SimHost host;
  host.maxCalls = 4;
  host.callTime = [](int) { return 0u; };
  std::atomic<uint32_t> msecs{0};
  tickLoop(host, msecs);
  EXPECT_EQ(host.calls, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(host.slowDowns, (SlowDowns(4, {0, 0})));
  EXPECT_EQ(msecs.load(), 0u);
}

TEST(TickLoop, ALateCallEndsInASlowDownUnlessANewStartSupersededIt) {
  // A 20 ms timer whose first call takes 50 ms, during which the timer is
  // stopped (the state is tested false after that call), or stopped and
  // started again with a new interval (the worker is superseded, and the
  // new start has stored its interval). A stopped worker still slows down
  // before it ends; a superseded one leaves the interval, the new timer's
  // now, alone, even where it equals the one it had.
  struct Case {
    const char* what;
    bool superseded;
    uint32_t newInterval;  // stored during the call, 0 for none
    SlowDowns slowDowns;
    uint32_t after;
  };
  const Case cases[] = {
      {"stopped", false, 0, {{20, 40}}, 40},
      {"superseded at 10 ms", true, 10, {}, 10},
      {"superseded at 20 ms", true, 20, {}, 20},
  };
  for (const Case& c : cases) {
    SimHost host;
    host.maxCalls = 1;
    host.callTime = [](int) { return 50u; };
    std::atomic<uint32_t> msecs{20};
    host.duringCall = [&](int) {
      host.isSuperseded = c.superseded;
      if (c.newInterval != 0) msecs.store(c.newInterval);
    };
    tickLoop(host, msecs);
    EXPECT_EQ(host.calls.size(), 1u) << c.what;
    EXPECT_EQ(host.slowDowns, c.slowDowns) << c.what;
    EXPECT_EQ(msecs.load(), c.after) << c.what;
  }
}

TEST(TickLoop, DeclinedCallEndsTheLoopAtOnce) {
  struct Declining : SimHost {
    bool call(bool) { return false; }
  } host;
  host.maxCalls = 100;
  std::atomic<uint32_t> msecs{10};
  tickLoop(host, msecs);
  EXPECT_EQ(host.clock, 0u);  // no sleep, no slow-down
  EXPECT_TRUE(host.slowDowns.empty());
}

TEST(TickLoop, DoublingSaturatesAtTheLongestInterval) {
  SimHost host;
  host.maxCalls = 2;
  host.callTime = [](int) { return 1073741825u; };  // 2^30 + 1 ms
  std::atomic<uint32_t> msecs{1073741824u};
  tickLoop(host, msecs);
  EXPECT_EQ(host.slowDowns,
            (SlowDowns{{1073741824u, kMaxInterval}}));
  EXPECT_EQ(msecs.load(), kMaxInterval);
}

TEST(SlowedInterval, DoublesUpToTheLongestIntervalAndStaysThere) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},
      {1, 2},
      {20, 40},
      {1073741823u, 2147483646u},
      {1073741824u, kMaxInterval},
      {kMaxInterval, kMaxInterval},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(slowedInterval(in), out) << "from " << in;
  }
}

TEST(SlowDown, ReportsThePairItApplied) {
  std::atomic<uint32_t> msecs{20};
  msecs.store(300);  // a timeout_add just before the doubling
  const SlowDown applied = slowDown(msecs);
  EXPECT_EQ(msecs.load(), 600u);
  EXPECT_EQ(applied.from, 300u);
  EXPECT_EQ(applied.to, 600u);
}

TEST(TickLoop, TellsEachCallWhetherTheTickBeforeItEndedInASlowDown) {
  // The single stall again: the calls after the three slow-downs are told
  // that the worker is behind; the first call, and every call after a
  // sleep, are not.
  SimHost host;
  host.maxCalls = 8;
  host.callTime = [](int k) { return k == 2 ? 100u : 1u; };
  std::atomic<uint32_t> msecs{10};
  tickLoop(host, msecs);
  EXPECT_EQ(host.behind, (std::vector<bool>{false, false, false, true, true,
                                            true, false, false}));
}

}  // namespace
}  // namespace tikkel
