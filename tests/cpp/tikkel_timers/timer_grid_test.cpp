// A timer object's next deadline after a call, by overrun policy.
#include "engine/tikkel_timers/timer_grid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace tikkel {
namespace {

constexpr int64_t us(int64_t n) { return n * kNanosPerMicro; }

TEST(NextDeadline, KeepsTheGridOrDoublesByPolicy) {
  struct Case {
    const char* what;
    Overrun overrun;
    // The interval as the call began, and now.
    int64_t deadline, interval, now, end;
    NextDeadline expected;
  };
  const int64_t d = us(5000);
  const int64_t i = us(1000);
  const Case cases[] = {
      {"on time", Overrun::kSkip, d, i, i, d + us(10), {d + i, 0, false, false}},
      {"ends on the next deadline: not an overrun", Overrun::kSkip, d, i, i,
       d + i, {d + i, 0, false, false}},
      {"2.5 intervals: two grid points passed over", Overrun::kSkip, d, i, i,
       d + us(2500), {d + 3 * i, 2, false, false}},
      {"just past the next deadline", Overrun::kSkip, d, i, i, d + i + 1,
       {d + 2 * i, 1, false, false}},
      {"a stall of 50 intervals, then a call", Overrun::kSkip, d, i, i,
       d + us(50010), {d + 51 * i, 50, false, false}},
      {"interval 0: back to back, nothing missed", Overrun::kSkip, d, 0, 0,
       d + us(3), {d + us(3), 0, false, true}},
      {"set during the call: counts from the next deadline on",
       Overrun::kSkip, d, i, 3 * i, d + us(10), {d + i, 0, false, false}},
      {"set during a call that overran: the grid goes on at the new one",
       Overrun::kSkip, d, i, 3 * i, d + us(2500), {d + 4 * i, 1, false, false}},
      {"double, on time", Overrun::kDouble, d, i, i, d + us(999),
       {d + i, 0, false, false}},
      {"double, ends on the next deadline: slows down", Overrun::kDouble, d,
       i, i, d + i, {d + i, 0, true, true}},
      {"double, 2.5 intervals: the next call at once", Overrun::kDouble, d, i,
       i, d + us(2500), {d + i, 0, true, true}},
      {"double, set longer during a call that overran: it slows down",
       Overrun::kDouble, d, i, 1000 * i, d + us(2500), {d + i, 0, true, true}},
      {"double, interval 0: nothing to double", Overrun::kDouble, d, 0, 0,
       d + us(3), {d + us(3), 0, false, true}},
  };
  for (const Case& c : cases) {
    const NextDeadline n =
        nextDeadline(c.deadline, c.interval, c.now, c.end, c.overrun);
    EXPECT_EQ(n.deadlineNs, c.expected.deadlineNs) << c.what;
    EXPECT_EQ(n.missed, c.expected.missed) << c.what;
    EXPECT_EQ(n.slowDown, c.expected.slowDown) << c.what;
    EXPECT_EQ(n.backToBack, c.expected.backToBack) << c.what;
  }
}

TEST(SlowDownInterval, DoublesUpToTheLongestAndLosesNoStore) {
  EXPECT_EQ(slowedIntervalNs(us(20)), us(40));
  EXPECT_EQ(slowedIntervalNs(kMaxIntervalNs / 2), kMaxIntervalNs);
  EXPECT_EQ(slowedIntervalNs(kMaxIntervalNs / 2 + 1), kMaxIntervalNs);
  EXPECT_EQ(slowedIntervalNs(kMaxIntervalNs), kMaxIntervalNs);
  // An interval stored by another thread between the read and the exchange
  // is the one doubled.
  std::atomic<int64_t> interval{us(1000)};
  const int64_t applied =
      slowDownIntervalWith(interval, [&] { interval.store(us(40)); });
  EXPECT_EQ(applied, us(80));
  EXPECT_EQ(interval.load(), us(80));
}

}  // namespace
}  // namespace tikkel
