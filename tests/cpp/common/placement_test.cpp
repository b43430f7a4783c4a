// Where the worker waits, by the busy thread's processor, the margin and
// the interval.
#include "engine/common/placement.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tikkel {
namespace {

constexpr int64_t us(int64_t n) { return n * kNanosPerMicro; }
constexpr int64_t ms(int64_t n) { return n * kNanosPerMilli; }

TEST(WaitPlace, OnTheBusyProcessorOnlyWhereItCostsAtMostOnePercent) {
  struct Case {
    const char* what;
    int32_t busyCpu;
    int32_t allowed;
    bool busyAllowed;
    int64_t margin;
    int64_t interval;
    WaitPlace expected;
  };
  const Case cases[] = {
      {"no busy thread seen", -1, 8, false, us(30), ms(10),
       WaitPlace::kAnywhere},
      {"the busy processor is not ours to use", 3, 8, false, us(30), ms(10),
       WaitPlace::kAnywhere},
      {"one processor: nowhere else", 0, 1, true, us(30), ms(10),
       WaitPlace::kAnywhere},
      // (30 + 30) us is 0.6 % of 10 ms.
      {"long interval", 3, 8, true, us(30), ms(10), WaitPlace::kOnBusyCpu},
      // (70 + 30) us is exactly 1 % of 10 ms.
      {"on the budget", 3, 8, true, us(70), ms(10), WaitPlace::kOnBusyCpu},
      {"just over the budget", 3, 8, true, us(71), ms(10),
       WaitPlace::kOffBusyCpu},
      {"short interval", 3, 8, true, us(30), ms(2), WaitPlace::kOffBusyCpu},
      {"interval 0", 3, 2, true, us(5), 0, WaitPlace::kOffBusyCpu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseWaitPlace(c.busyCpu, c.allowed, c.busyAllowed, c.margin,
                              c.interval),
              c.expected)
        << c.what;
  }
}

TEST(WaitPlace, ReckonsAnUnlearntMarginOnTheBusyProcessorAsShort) {
  // Before any wait there: from 5 ms on the worker tries the busy
  // processor (a first wait's longer margin would keep it off for good), at
  // 2 to 4 ms not.
  const WakeHistory none;
  EXPECT_EQ(busyCpuMargin(none, ms(10)), kUnlearntMarginNs);
  for (int64_t interval : {ms(5), ms(6), ms(8), ms(10)}) {
    EXPECT_EQ(chooseWaitPlace(3, 8, true, busyCpuMargin(none, interval),
                              interval),
              WaitPlace::kOnBusyCpu)
        << interval;
  }
  for (int64_t interval : {ms(2), ms(3), ms(4)}) {
    EXPECT_EQ(chooseWaitPlace(3, 8, true, busyCpuMargin(none, interval),
                              interval),
              WaitPlace::kOffBusyCpu)
        << interval;
  }
  // A few slow wake-ups there do not decide yet; once enough waits there
  // have shown wake-ups 150 us late, it keeps off.
  WakeHistory late;
  for (uint32_t i = 0; i < kPlacementSamples; ++i) {
    EXPECT_EQ(chooseWaitPlace(3, 8, true, busyCpuMargin(late, ms(10)), ms(10)),
              WaitPlace::kOnBusyCpu)
        << i << " wake-ups seen";
    recordWake(late, us(150));
  }
  EXPECT_EQ(chooseWaitPlace(3, 8, true, busyCpuMargin(late, ms(10)), ms(10)),
            WaitPlace::kOffBusyCpu);
}

}  // namespace
}  // namespace tikkel
