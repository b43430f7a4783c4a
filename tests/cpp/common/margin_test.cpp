// The learnt margin and lead, driven with simulated wake-ups and preparations.
#include "engine/common/margin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/common/lead.h"

namespace tikkel {
namespace {

constexpr int64_t us(int64_t n) { return n * kNanosPerMicro; }
constexpr int64_t ms(int64_t n) { return n * kNanosPerMilli; }

// A history of these wake-ups; by default one whose margin is the
// percentile alone, as on the busy thread's processor.
WakeHistory historyOf(const std::vector<int64_t>& lateness,
                      bool coverTail = false) {
  WakeHistory h;
  h.coverTail = coverTail;
  for (int64_t late : lateness) recordWake(h, late);
  return h;
}

// A case of the tables below: samples held, the interval, what comes out.
struct Case {
  const char* what;
  std::vector<int64_t> samples;
  int64_t interval;
  int64_t expected;
};

TEST(SpinMargin, FollowsAHighPercentileOfRecentLatenessWithinItsBounds) {
  std::vector<int64_t> tail(30, us(20));  // 30 of 20 us, then 2 of 90 us
  tail.push_back(us(90));
  tail.push_back(us(90));
  // A busy host's sleeps: most 120 us late, a quarter 300 us.
  std::vector<int64_t> slow(24, us(120));
  slow.insert(slow.end(), 8, us(300));
  // Half the wake-ups quick, half 200 us late.
  std::vector<int64_t> mixed(16, us(10));
  mixed.insert(mixed.end(), 16, us(200));
  const Case cases[] = {
      {"no wake-up seen yet: the plain bound", {}, ms(10), kMaxMarginNs},
      {"no wake-up seen yet, a short interval", {}, ms(2),
       ms(2) / kMarginShareDivisor},
      {"steady lateness", std::vector<int64_t>(32, us(30)), ms(10),
       us(30) + kMarginPadNs},
      // The 90th percentile of 32 samples is the 28th smallest: the two
      // outliers do not set it.
      {"rare outliers", tail, ms(10), us(20) + kMarginPadNs},
      {"bounded in microseconds", std::vector<int64_t>(32, us(900)), ms(100),
       kMaxExtendedMarginNs},
      // Every wake-up 150 us late: a margin past 100 us spins little.
      {"steadily late beyond 100 us", std::vector<int64_t>(32, us(150)), ms(10),
       us(150) + kMarginPadNs},
      // The budget, 20 us at 10 ms, sets it: (24 * 120 + 32 * 20) / 24 us.
      {"beyond 100 us only within the spin budget", slow, ms(10),
       (us(120) * 24 + us(20) * 32) / 24},
      // A longer margin would spin most of itself on the quick half.
      {"quick wake-ups keep it at 100 us", mixed, ms(10), kMaxMarginNs},
      {"bounded as a share of the interval", std::vector<int64_t>(32, us(80)),
       ms(1), ms(1) / kMarginShareDivisor},
      {"never below the least margin", std::vector<int64_t>(32, 0), ms(10),
       kMinMarginNs},
      {"negative lateness counts as none", std::vector<int64_t>(32, -us(50)),
       ms(10), kMinMarginNs},
      {"never more than the interval", {}, us(3), us(3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spinMargin(historyOf(c.samples), c.interval), c.expected)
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

TEST(SpinMargin, ReachesForTheTailAsFarAsItsSpinBudget) {
  std::vector<int64_t> tail(30, us(20));  // 30 of 20 us, then 2 of 90 us
  tail.push_back(us(90));
  tail.push_back(us(90));
  const Case cases[] = {
      {"no wake-up seen yet: the plain bound", {}, ms(10), kMaxMarginNs},
      // The spin on the 30 quick wake-ups, averaged over all 32, is the
      // budget, 20 us at 2 ms: (32 * 20 + 30 * 20) / 30 us.
      {"rare outliers, as far as 1/100 of the interval", tail, ms(2),
       (us(20) * 32 + us(20) * 30) / 30},
      {"a budget of at most 40 us", tail, ms(10),
       (us(40) * 32 + us(20) * 30) / 30},
      // 45 us would spin the budget, 10 us at 1 ms; 40 us is the bound.
      {"never past the plain bound", std::vector<int64_t>(32, us(35)), ms(1),
       ms(1) / kMarginShareDivisor},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spinMargin(historyOf(c.samples, true), c.interval), c.expected)
        << c.what;
  }
  // Off: the percentile alone.
  EXPECT_EQ(spinMargin(historyOf(tail, false), ms(2)), us(20) + kMarginPadNs);
}

TEST(MarginBound, KeepsTheSpinASmallShareOfEachInterval) {
  // Whatever the wake-ups, at most 1/25 of the interval; beyond 100 us only
  // where the recent wake-ups' average spin stays within 1/500 of it, the
  // reach for the tail included.
  const int64_t intervals[] = {ms(1), ms(2), ms(5), ms(10), ms(20), ms(1000)};
  const int64_t lates[] = {0, us(30), us(90), us(150), us(250), us(600)};
  for (int64_t interval : intervals) {
    for (int64_t quick : lates) {
      for (int64_t late : lates) {
        // 20 quick wake-ups and 12 late ones.
        std::vector<int64_t> samples(20, quick);
        samples.insert(samples.end(), 12, late);
        const int64_t m = spinMargin(historyOf(samples, true), interval);
        EXPECT_LE(m, interval / kMarginShareDivisor) << interval << " " << late;
        if (m > kMaxMarginNs) {
          int64_t spin = 0;
          for (int64_t l : samples) spin += m > l ? m - l : 0;
          EXPECT_LE(spin / static_cast<int64_t>(samples.size()),
                    interval / kSpinBudgetDivisor)
              << interval << " " << quick << " " << late;
        }
      }
    }
  }
  EXPECT_LE(marginBound(ms(1)) * 100, ms(1) * 4);
  EXPECT_EQ(marginBound(ms(1000)), kMaxMarginNs);
}

TEST(AnnounceLead, FollowsTheMedianPreparationWithinItsBounds) {
  std::vector<int64_t> spread;  // 1, 2, ... 31 us: the median is 16 us
  for (int64_t i = 1; i <= 31; ++i) spread.push_back(us(i));
  const Case cases[] = {
      {"nothing prepared yet: no announcement", {}, ms(10), 0},
      {"the median, not the slowest", spread, ms(10), us(16) + kLeadPadNs},
      {"at most 1/200 of the interval", spread, ms(2), ms(2) / 200},
      {"at most 100 us", std::vector<int64_t>(32, us(400)), ms(1000),
       kMaxLeadNs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(announceLead(historyOf(c.samples), c.interval), c.expected)
        << c.what;
  }
}

TEST(SameCpuLead, FollowsASlowReturnWithinItsBounds) {
  std::vector<int64_t> spread;  // 1, 2, ... 31 us: the 97th percentile is 30
  for (int64_t i = 1; i <= 31; ++i) spread.push_back(us(i));
  const WakeHistory prepared = historyOf({us(3)});
  struct LeadCase {
    const char* what;
    std::vector<int64_t> returned;
    int64_t interval;
    int64_t expected;
  };
  const LeadCase cases[] = {
      {"no return seen yet: the preparations' lead, not too short to yield",
       {}, ms(10), kFirstReturnNs},
      {"a high percentile of the returns, not their median", spread, ms(10),
       us(30) + kReturnPadNs},
      {"at most 1/100 of the interval", spread, ms(2), ms(2) / 100},
      {"at most 100 us", std::vector<int64_t>(32, us(400)), ms(1000),
       kMaxLeadNs},
  };
  for (const LeadCase& c : cases) {
    EXPECT_EQ(sameCpuLead(historyOf(c.returned), prepared, c.interval),
              c.expected)
        << c.what;
  }
  // A longer preparation sets it; before anything at all was prepared, no
  // announcement.
  EXPECT_EQ(sameCpuLead(WakeHistory{}, historyOf({us(40)}), ms(10)),
            us(40) + kLeadPadNs);
  EXPECT_EQ(sameCpuLead(WakeHistory{}, WakeHistory{}, ms(10)), 0);
}

}  // namespace
}  // namespace tikkel
