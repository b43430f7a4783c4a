// The learnt margin, driven with simulated wake-ups.
#include "engine/margin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tikkel {
namespace {

constexpr int64_t us(int64_t n) { return n * kNanosPerMicro; }
constexpr int64_t ms(int64_t n) { return n * kNanosPerMilli; }

WakeHistory historyOf(const std::vector<int64_t>& lateness) {
  WakeHistory h;
  for (int64_t late : lateness) recordWake(h, late);
  return h;
}

TEST(SpinMargin, FollowsAHighPercentileOfRecentLatenessWithinItsBounds) {
  struct Case {
    const char* what;
    std::vector<int64_t> lateness;
    int64_t interval;
    int64_t expected;
  };
  std::vector<int64_t> tail(30, us(20));  // 30 of 20 us, then 2 of 90 us
  tail.push_back(us(90));
  tail.push_back(us(90));
  const Case cases[] = {
      {"no wake-up seen yet", {}, ms(10), kInitialMarginNs},
      {"steady lateness", std::vector<int64_t>(32, us(30)), ms(10),
       us(30) + kMarginPadNs},
      // The 90th percentile of 32 samples is the 28th smallest: the two
      // outliers do not set it.
      {"rare outliers", tail, ms(10), us(20) + kMarginPadNs},
      {"bounded in microseconds", std::vector<int64_t>(32, us(900)), ms(100),
       kMaxMarginNs},
      {"bounded as a share of the interval", std::vector<int64_t>(32, us(80)),
       ms(1), ms(1) / kMarginShareDivisor},
      {"never below the least margin", std::vector<int64_t>(32, 0), ms(10),
       kMinMarginNs},
      {"negative lateness counts as none", std::vector<int64_t>(32, -us(50)),
       ms(10), kMinMarginNs},
      {"never more than the interval", {}, us(3), us(3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spinMargin(historyOf(c.lateness), c.interval), c.expected)
        << c.what;
  }
}

TEST(SpinMargin, ForgetsWakeUpsOlderThanItsWindow) {
  // A burst of late wake-ups, then a full window of quick ones: the margin
  // comes back down.
  WakeHistory h = historyOf(std::vector<int64_t>(kWakeSamples, us(80)));
  EXPECT_EQ(spinMargin(h, ms(10)), us(80) + kMarginPadNs);
  for (uint32_t i = 0; i < kWakeSamples; ++i) recordWake(h, us(10));
  EXPECT_EQ(h.count, kWakeSamples);
  EXPECT_EQ(spinMargin(h, ms(10)), us(10) + kMarginPadNs);
}

TEST(MarginBound, KeepsTheSpinASmallShareOfEachInterval) {
  // At most 4 % of a 1 ms interval and 1 % of a 10 ms one.
  EXPECT_LE(marginBound(ms(1)) * 100, ms(1) * 4);
  EXPECT_LE(marginBound(ms(10)) * 100, ms(10) * 1);
  EXPECT_EQ(marginBound(ms(1000)), kMaxMarginNs);
}

}  // namespace
}  // namespace tikkel
