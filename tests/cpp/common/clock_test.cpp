// Clock readings and deadlines, as pure functions of instants.
#include "engine/common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace tikkel {
namespace {

constexpr int64_t ns(int64_t sec, int64_t usec) {
  return sec * kNanosPerSecond + usec * 1000;
}

TEST(ClockMillis, IsTheFloorOfTheElapsedMilliseconds) {
  struct Case {
    int64_t epoch, now;
    uint32_t expected;
  };
  const Case cases[] = {
      {ns(100, 500), ns(100, 500), 0},
      // 999.5 ms have passed: not yet 1000.
      {ns(100, 500), ns(101, 0), 999},
      {ns(100, 500), ns(101, 500), 1000},
      {ns(100, 500), ns(101, 900), 1000},
      {ns(100, 500), ns(101, 1499), 1000},
      {ns(100, 500), ns(101, 1500), 1001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clockMillis(c.epoch, c.now), c.expected) << c.now;
  }
}

TEST(ClockMillis, WrapsAfterTwoToThe32Milliseconds) {
  const int64_t epoch = ns(5, 0);
  const int64_t wrap = int64_t{1} << 32;  // ms
  EXPECT_EQ(clockMillis(epoch, epoch + (wrap - 1) * kNanosPerMilli),
            0xFFFFFFFFu);
  EXPECT_EQ(clockMillis(epoch, epoch + wrap * kNanosPerMilli), 0u);
  EXPECT_EQ(clockMillis(epoch, epoch + (wrap + 7) * kNanosPerMilli), 7u);
}

TEST(TimeLeft, ReadsTheDifferenceAsSigned) {
  EXPECT_EQ(timeLeft(120, 100), 20);
  EXPECT_EQ(timeLeft(100, 100), 0);
  EXPECT_EQ(timeLeft(100, 120), -20);
  // Across the wrap.
  EXPECT_EQ(timeLeft(10, 0xFFFFFFF6u), 20);
  EXPECT_EQ(timeLeft(0xFFFFFFF6u, 10), -20);
}

TEST(InstantOf, FindsTheDeadlineNearestToNowAcrossTheWrap) {
  const int64_t epoch = ns(3, 250);
  const int64_t wrap = int64_t{1} << 32;
  // Ahead of a reading within the same millisecond: starts of the
  // millisecond, never part-way into it.
  EXPECT_EQ(instantOf(epoch, epoch + 1500 * 1000, 20),
            epoch + 20 * kNanosPerMilli);
  // Already passed.
  EXPECT_EQ(instantOf(epoch, epoch + 30 * kNanosPerMilli, 20),
            epoch + 20 * kNanosPerMilli);
  // Now just before the wrap, deadline just after it.
  const int64_t now = epoch + (wrap - 5) * kNanosPerMilli + 300;
  EXPECT_EQ(instantOf(epoch, now, 15), epoch + (wrap + 15) * kNanosPerMilli);
}

TEST(FixEpoch, TheFirstReadingFixesTheEpochAndReadsZero) {
  std::atomic<int64_t> epoch{kNoEpoch};
  const int64_t first = ns(42, 7);
  EXPECT_EQ(fixEpoch(epoch, first), first);
  EXPECT_EQ(clockMillis(fixEpoch(epoch, first), first), 0u);
  // Later readings keep it: it is never reset.
  EXPECT_EQ(fixEpoch(epoch, ns(50, 0)), first);
  EXPECT_EQ(clockMillis(fixEpoch(epoch, ns(50, 0)), ns(50, 0)), 7999u);
}

TEST(Timestamp, NeverGoesBack) {
  uint32_t last = timestamp();
  for (int i = 0; i < 1000; ++i) {
    const uint32_t now = timestamp();
    EXPECT_GE(timeLeft(now, last), 0);
    last = now;
  }
}

}  // namespace
}  // namespace tikkel
