// The loop of the worker that serves timer objects, driven with a simulated
// clock: grids, overruns, the order of due timers, stepping aside.
#include "engine/tikkel_timers/dispatch_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/tikkel_timers/timer_grid.h"
#include "engine/tikkel_timers/timer_queue.h"

namespace tikkel {
namespace {

constexpr int64_t us(int64_t n) { return n * kNanosPerMicro; }
constexpr int64_t ms(int64_t n) { return n * kNanosPerMilli; }

struct SimTimer {
  explicit SimTimer(int64_t interval) : intervalNs(interval) {}
  int64_t intervalNs;
  Overrun overrun = Overrun::kSkip;
  // Running time of its call k.
  std::function<int64_t(int)> callTime = [](int) { return us(10); };
  TimerSlot slot;
  bool backToBack = false;
  std::vector<int64_t> calls;  // the start of each call
  uint64_t missed = 0;
  uint64_t slowdowns = 0;
};

// A dispatch loop host whose clock moves only as calls run and waits end;
// the queue and the grid are the engine's own.
struct SimHost {
  int64_t clock = ms(1000);
  int maxCalls = 0;
  std::vector<SimTimer>& timers;
  TimerQueue queue;
  uint64_t holds = 0;
  std::vector<uint64_t> lastHold;
  // What each take of the lock was told, and the waits' spans.
  std::vector<bool> stepAside;
  std::vector<int64_t> spans;
  // The timers called, in order, by index.
  std::vector<int> order;
  int calls = 0;

  explicit SimHost(std::vector<SimTimer>& t) : timers(t), lastHold(t.size()) {
    // Started one after another at the same moment, in index order.
    for (SimTimer& timer : timers) {
      timer.slot.deadlineNs = clock;
      timer.slot.owner = &timer;
      queue.push(&timer.slot);
    }
  }
  ~SimHost() { free(queue.items); }

  bool mayRun() const { return calls < maxCalls; }
  int64_t now() const { return clock; }
  bool earliest(DueTimer* due) const {
    const TimerSlot* slot = queue.top();
    if (slot == nullptr) return false;
    const SimTimer* timer = static_cast<const SimTimer*>(slot->owner);
    due->deadlineNs = slot->deadlineNs;
    due->intervalNs = timer->intervalNs;
    due->backToBack = timer->backToBack;
    return true;
  }
  void waitFor(int64_t deadlineNs, int64_t spanNs) {
    spans.push_back(spanNs);
    if (clock < deadlineNs) clock = deadlineNs;
  }
  int64_t callDue(bool aside) {
    stepAside.push_back(aside);
    const int64_t taken = clock;
    const uint64_t hold = ++holds;
    while (mayRun()) {
      TimerSlot* slot = queue.top();
      if (slot == nullptr || slot->deadlineNs > clock) break;
      SimTimer* timer = static_cast<SimTimer*>(slot->owner);
      const int index = static_cast<int>(timer - &timers[0]);
      if (lastHold[index] == hold) break;
      lastHold[index] = hold;
      queue.remove(slot);
      const int64_t deadline = slot->deadlineNs;
      const int64_t startInterval = timer->intervalNs;
      timer->calls.push_back(clock);
      order.push_back(index);
      clock += timer->callTime(static_cast<int>(timer->calls.size()) - 1);
      ++calls;
      const NextDeadline next =
          nextDeadline(deadline, startInterval, timer->intervalNs, clock,
                       timer->overrun);
      if (next.slowDown) {
        timer->intervalNs = slowedIntervalNs(timer->intervalNs);
        ++timer->slowdowns;
      }
      timer->missed += next.missed;
      timer->backToBack = next.backToBack;
      slot->deadlineNs = next.deadlineNs;
      queue.push(slot);
    }
    return taken;
  }
  bool idle() { return false; }
};

std::vector<int64_t> offsets(const SimTimer& timer, int64_t start) {
  std::vector<int64_t> out;
  for (int64_t c : timer.calls) out.push_back((c - start) / kNanosPerMilli);
  return out;
}

TEST(DispatchLoop, DoubleIsTheOneTimerSlowDown) {
  // The one-timer worker's worked example: 20 ms, a callback of 30 ms.
  std::vector<SimTimer> timers(1, SimTimer(ms(20)));
  timers[0].overrun = Overrun::kDouble;
  timers[0].callTime = [](int) { return ms(30); };
  SimHost host(timers);
  host.maxCalls = 6;
  const int64_t start = host.clock;
  dispatchLoop(host);
  EXPECT_EQ(offsets(timers[0], start),
            (std::vector<int64_t>{0, 30, 60, 140, 220, 300}));
  EXPECT_EQ(timers[0].slowdowns, 2u);
  EXPECT_EQ(timers[0].intervalNs, ms(80));
  // The calls that followed a slow-down at once stepped aside first.
  EXPECT_EQ(host.stepAside,
            (std::vector<bool>{false, true, true, false, false, false}));
}

TEST(DispatchLoop, SkipKeepsTheGridThroughAnOverrun) {
  // 10 ms; the third call runs 2.5 intervals: 30 and 40 are passed over,
  // the next call comes on the grid at 50, with no burst and no change of
  // rate.
  std::vector<SimTimer> timers(1, SimTimer(ms(10)));
  timers[0].callTime = [](int k) { return k == 2 ? us(25000) : us(100); };
  SimHost host(timers);
  host.maxCalls = 6;
  const int64_t start = host.clock;
  dispatchLoop(host);
  EXPECT_EQ(offsets(timers[0], start),
            (std::vector<int64_t>{0, 10, 20, 50, 60, 70}));
  EXPECT_EQ(timers[0].missed, 2u);
  EXPECT_EQ(timers[0].intervalNs, ms(10));
  for (bool aside : host.stepAside) EXPECT_FALSE(aside);
}

TEST(DispatchLoop, DueTimersAreCalledEarliestDeadlineFirstInOneHold) {
  // 1, 2 and 5 ms from one start, 100 us calls: those due together share a
  // hold, in the order they were queued; each stays on its own grid.
  std::vector<SimTimer> timers = {SimTimer(ms(1)), SimTimer(ms(2)),
                                  SimTimer(ms(5))};
  for (SimTimer& t : timers) t.callTime = [](int) { return us(100); };
  SimHost host(timers);
  host.maxCalls = 17;  // up to 10 ms
  const int64_t start = host.clock;
  dispatchLoop(host);
  // At 0: all three; at 1: the 1 ms one; at 2: the 2 ms one, queued at
  // 0.2 ms, before the 1 ms one, queued at 1.1 ms; and so on.
  EXPECT_EQ(host.order, (std::vector<int>{0, 1, 2, 0, 1, 0, 0, 1, 0, 2, 0, 1,
                                          0, 0, 1, 0, 0}));
  // Each call on its grid, late only by the calls before it in its hold.
  for (size_t i = 0; i < timers.size(); ++i) {
    for (size_t k = 0; k < timers[i].calls.size(); ++k) {
      const int64_t late =
          timers[i].calls[k] - start - static_cast<int64_t>(k) * timers[i].intervalNs;
      EXPECT_GE(late, 0);
      EXPECT_LE(late, us(200)) << "timer " << i << " call " << k;
    }
  }
  // One wait per distinct deadline, its budget a share of the time since
  // the last one (or, first, of the interval).
  EXPECT_EQ(host.spans.front(), ms(1));
  for (size_t k = 1; k < host.spans.size(); ++k) EXPECT_EQ(host.spans[k], ms(1));
}

TEST(WaitSpan, TheTimeSinceTheLastDeadlineWaitedForAtLeastAMillisecond) {
  struct Case {
    const char* what;
    int64_t deadline, interval;
    bool waitedBefore;
    int64_t lastDeadline, expected;
  };
  const Case cases[] = {
      {"the first wait: the interval", ms(50), ms(10), false, 0, ms(10)},
      {"one timer: its interval", ms(50), ms(10), true, ms(40), ms(10)},
      {"another timer's deadline between", ms(50), ms(10), true, ms(47),
       ms(3)},
      {"a sub-millisecond interval", ms(50), us(250), true, ms(50) - us(250),
       ms(1)},
      {"two deadlines 20 us apart", ms(50), ms(5), true, ms(50) - us(20),
       ms(1)},
  };
  for (const Case& c : cases) {
    DueTimer due;
    due.deadlineNs = c.deadline;
    due.intervalNs = c.interval;
    EXPECT_EQ(waitSpan(due, c.waitedBefore, c.lastDeadline), c.expected)
        << c.what;
  }
}

TEST(SpinsThrough, OnlyWhereTheCallsComeCloserThanTheirShareOfCpu) {
  struct Case {
    const char* what;
    // The timers, each first called at `at` and then every `interval`,
    // until now.
    std::vector<std::pair<int64_t, int64_t>> timers;
    int64_t now, next;
    bool expected;
  };
  const Case cases[] = {
      {"one timer at 100 us: sleeps", {{0, us(100)}}, us(1000) + 300,
       us(1100), false},
      {"three timers due together at 100 us: sleep",
       {{0, us(100)}, {100, us(100)}, {200, us(100)}}, us(1000) + 500,
       us(1100), false},
      {"four timers due together at 100 us: spin",
       {{0, us(100)}, {100, us(100)}, {200, us(100)}, {300, us(100)}},
       us(1000) + 500, us(1100), true},
      {"four timers due together at 200 us: sleep",
       {{0, us(200)}, {100, us(200)}, {200, us(200)}, {300, us(200)}},
       us(1000) + 500, us(1200), false},
      {"four at 100 us a few microseconds apart, within their cluster",
       {{0, us(100)}, {us(3), us(100)}, {us(6), us(100)}, {us(9), us(100)}},
       us(1003) + 300, us(1006), true},
      {"the same after the cluster", {{0, us(100)}, {us(3), us(100)},
                                      {us(6), us(100)}, {us(9), us(100)}},
       us(1009) + 300, us(1100), true},
      {"two timers at 20 us: spin", {{0, us(20)}, {us(10), us(20)}},
       us(1010) + 300, us(1020), true},
      {"sixteen timers due together at 1 ms: sleep",
       std::vector<std::pair<int64_t, int64_t>>(16, {0, ms(1)}),
       ms(10) + us(5), ms(11), false},
      {"a timer's first call: sleeps", {{us(1000), ms(1)}}, us(1000) + 300,
       us(2000), false},
      {"no call yet", {}, 0, us(10), false},
      {"a deadline already passed: nothing to sleep through",
       {{0, ms(10)}}, ms(10), ms(10) - us(1), true},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> starts;
    for (const auto& timer : c.timers) {
      for (int64_t t = timer.first; t <= c.now; t += timer.second) {
        starts.push_back(t);
      }
    }
    std::sort(starts.begin(), starts.end());
    RecentCalls recent;
    for (int64_t t : starts) noteCall(recent, t);
    EXPECT_EQ(spinsThrough(recent, c.now, c.next - c.now), c.expected)
        << c.what;
  }
}

TEST(SpinsThrough, StopsOnceTheCallsThinOut) {
  // Four timers due together every 100 us spin through; once three of
  // them have stopped, the one left sleeps again.
  RecentCalls recent;
  int64_t t = 0;
  for (; t < ms(1); t += us(100)) {
    for (int k = 0; k < 4; ++k) noteCall(recent, t + k * 200);
  }
  EXPECT_TRUE(spinsThrough(recent, t - us(99), us(99)));
  for (int k = 0; k < 4; ++k, t += us(100)) noteCall(recent, t);
  EXPECT_FALSE(spinsThrough(recent, t - us(99), us(99)));
}

TEST(DispatchLoop, StepsAsideOnlyBackToBackOrAfterAMillisecondOfCalls) {
  struct Case {
    const char* what;
    int64_t interval;
    int64_t callTime;
    int timers;
    // Which of the first takes of the lock step aside.
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"interval 0: every call after the first", 0, us(50), 1,
       {false, true, true, true}},
      {"on time: never", ms(2), us(50), 1, {false, false, false, false}},
      // Four timers due together, each 400 us: a hold calls all four (the
      // hold's bound comes after the call that passes it), and they are
      // due again before the calls end. The worker has called for 1.6 ms
      // without a wait by the second take.
      {"a backlog of calls", us(500), us(400), 4, {false, true, true, true}},
  };
  for (const Case& c : cases) {
    std::vector<SimTimer> timers(c.timers, SimTimer(c.interval));
    for (SimTimer& t : timers) {
      const int64_t run = c.callTime;
      t.callTime = [run](int) { return run; };
    }
    SimHost host(timers);
    host.maxCalls = 4 * c.timers;
    dispatchLoop(host);
    host.stepAside.resize(c.expected.size());
    EXPECT_EQ(host.stepAside, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tikkel
