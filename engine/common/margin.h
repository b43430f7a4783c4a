// How long before a deadline the worker stops sleeping and spins the rest of
// the way: the margin, learnt from its own recent wake-up lateness.
//
// A sleep on Linux ends some tens of microseconds after the instant asked
// for, more when the processor was idle, and on a virtual machine whose host
// is busy often more than a hundred after a sleep of some milliseconds. The
// worker therefore asks to wake a margin before the deadline and spins until
// the deadline itself, so that the call neither comes early nor pays the
// wake-up delay. The margin is a high percentile of the lateness of the
// worker's last wake-ups, bounded so that the spin's cost stays small at
// every interval: never more than 1/25 of the interval, and no more than
// 100 us unless the recent wake-ups say that a longer margin costs, on
// average, at most 1/500 of the interval in spin (a wake-up that comes late
// spends the margin asleep, not spinning).
#ifndef TIKKEL_ENGINE_COMMON_MARGIN_H_
#define TIKKEL_ENGINE_COMMON_MARGIN_H_

#include <cstdint>

#include "engine/common/clock.h"

namespace tikkel {

// Wake-ups remembered.
constexpr uint32_t kWakeSamples = 32;
// Added to the percentile: the wake-up path itself varies a little.
constexpr int64_t kMarginPadNs = 5 * kNanosPerMicro;
// Bounds. The margin is at most 1/kMarginShareDivisor of the interval, so
// that the spin costs at most a few percent of a core at short intervals.
// Up to kMaxMarginNs it is bounded by that share only; beyond it, up to
// kMaxExtendedMarginNs, only as far as the spin it costs on the recent
// wake-ups averages at most 1/kSpinBudgetDivisor of the interval.
constexpr int64_t kMinMarginNs = 5 * kNanosPerMicro;
constexpr int64_t kMaxMarginNs = 100 * kNanosPerMicro;
constexpr int64_t kMaxExtendedMarginNs = 500 * kNanosPerMicro;
constexpr int64_t kMarginShareDivisor = 25;
constexpr int64_t kSpinBudgetDivisor = 500;
// The percentile of recent lateness that the margin covers.
constexpr uint32_t kMarginPercentile = 90;
// The tail beyond it: a wake-up later than the percentile is late by the
// rest, and the recent ones show such wake-ups too rarely for a percentile
// of them to cover. So the margin reaches further, as long as its spin,
// averaged over the recent wake-ups, stays within 1/kTailSpinDivisor of the
// interval and kMaxTailSpinNs: the tail is covered where its cost is small,
// and 1 % of a core (at most 40 us a wake-up) is all it may take.
constexpr int64_t kTailSpinDivisor = 100;
constexpr int64_t kMaxTailSpinNs = 40 * kNanosPerMicro;

// The lateness of the worker's last wake-ups from sleep, in nanoseconds: a
// ring of the newest kWakeSamples.
struct WakeHistory {
  int64_t lateNs[kWakeSamples] = {};
  uint32_t count = 0;  // samples held, up to kWakeSamples
  uint32_t next = 0;   // where the next one goes
  // Does the margin reach for the tail beyond the percentile? Not where the
  // wake-ups come quickly and another thread pays for the spin (on the busy
  // thread's processor, engine/common/placement.h).
  bool coverTail = true;
};

// Remembers one wake-up that came lateNs after the instant asked for
// (negative lateness, which a correct sleep never shows, counts as 0).
inline void recordWake(WakeHistory& history, int64_t lateNs) {
  history.lateNs[history.next] = lateNs > 0 ? lateNs : 0;
  history.next = (history.next + 1) % kWakeSamples;
  if (history.count < kWakeSamples) ++history.count;
}

// Copies the samples held into `sorted` (room for kWakeSamples), ascending.
inline void sortSamples(const WakeHistory& history, int64_t* sorted) {
  for (uint32_t i = 0; i < history.count; ++i) {
    int64_t v = history.lateNs[i];
    uint32_t j = i;
    for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
}

// The largest margin allowed for an interval of intervalNs, whatever the
// wake-ups.
inline int64_t marginBound(int64_t intervalNs) {
  const int64_t share = intervalNs / kMarginShareDivisor;
  return share < kMaxMarginNs ? share : kMaxMarginNs;
}

// The largest margin whose spin, averaged over the `count` wake-up
// lateness samples in `sorted` (ascending), stays within budgetNs. A wake-up
// late by L spins max(0, margin - L); the average is piecewise linear in the
// margin, so the answer is found segment by segment.
inline int64_t budgetedMargin(const int64_t* sorted, uint32_t count,
                              int64_t budgetNs) {
  int64_t below = 0;  // the sum of the samples below the segment
  for (uint32_t k = 1; k <= count; ++k) {
    below += sorted[k - 1];
    // With k samples below it, the average spin is (k * m - below) / count.
    const int64_t m = (budgetNs * count + below) / k;
    if (k == count || m <= sorted[k]) return m;
  }
  return 0;
}

// The margin for the next sleep of a worker whose interval is intervalNs.
inline int64_t spinMargin(const WakeHistory& history, int64_t intervalNs) {
  // Before any wake-up has been seen, the plain bound: the first calls
  // come on time on a host that wakes its threads late, at the cost of one
  // longer spin.
  int64_t upper = marginBound(intervalNs);
  int64_t margin = upper;
  if (history.count > 0) {
    // The percentile by rank among the samples held.
    int64_t sorted[kWakeSamples];
    sortSamples(history, sorted);
    const uint32_t rank = (history.count - 1) * kMarginPercentile / 100;
    margin = sorted[rank] + kMarginPadNs;
    if (history.coverTail) {
      int64_t tailBudget = intervalNs / kTailSpinDivisor;
      if (tailBudget > kMaxTailSpinNs) tailBudget = kMaxTailSpinNs;
      const int64_t tail = budgetedMargin(sorted, history.count, tailBudget);
      if (tail > margin) margin = tail;
    }
    if (margin > upper && upper == kMaxMarginNs) {
      // Wake-ups late beyond the plain bound: a longer margin, as far as
      // its average spin stays within the budget.
      int64_t extended = budgetedMargin(sorted, history.count,
                                        intervalNs / kSpinBudgetDivisor);
      const int64_t share = intervalNs / kMarginShareDivisor;
      if (extended > share) extended = share;
      if (extended > kMaxExtendedMarginNs) extended = kMaxExtendedMarginNs;
      if (extended > upper) upper = extended;
    }
  }
  if (margin > upper) margin = upper;
  if (margin < kMinMarginNs) margin = kMinMarginNs;
  // An interval shorter than the smallest margin: no spin beyond the
  // interval itself.
  if (margin > intervalNs) margin = intervalNs;
  return margin;
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_MARGIN_H_
