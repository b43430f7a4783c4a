// How long before a deadline the worker stops sleeping and spins the rest of
// the way: the margin, learnt from its own recent wake-up lateness.
//
// A sleep on Linux ends some tens of microseconds after the instant asked
// for, more when the processor was idle. The worker therefore asks to wake a
// margin before the deadline and spins until the deadline itself, so that
// the call neither comes early nor pays the wake-up delay. The margin is a
// high percentile of the lateness of the worker's last wake-ups, bounded in
// microseconds and as a share of the interval, so that the spin's cost stays
// small and bounded at every interval.
#ifndef TIKKEL_ENGINE_MARGIN_H_
#define TIKKEL_ENGINE_MARGIN_H_

#include <cstdint>

#include "engine/clock.h"

namespace tikkel {

// Wake-ups remembered.
constexpr uint32_t kWakeSamples = 32;
// The margin before any wake-up has been seen.
constexpr int64_t kInitialMarginNs = 50 * kNanosPerMicro;
// Added to the percentile: the wake-up path itself varies a little.
constexpr int64_t kMarginPadNs = 5 * kNanosPerMicro;
// Bounds. The upper bound is the smaller of an absolute one and a share of
// the interval (1/kMarginShareDivisor), so that the spin costs at most a few
// percent of a core at short intervals and at most about 1 % at 10 ms.
constexpr int64_t kMinMarginNs = 5 * kNanosPerMicro;
constexpr int64_t kMaxMarginNs = 100 * kNanosPerMicro;
constexpr int64_t kMarginShareDivisor = 25;
// The percentile of recent lateness that the margin covers.
constexpr uint32_t kMarginPercentile = 90;

// The lateness of the worker's last wake-ups from sleep, in nanoseconds: a
// ring of the newest kWakeSamples.
struct WakeHistory {
  int64_t lateNs[kWakeSamples] = {};
  uint32_t count = 0;  // samples held, up to kWakeSamples
  uint32_t next = 0;   // where the next one goes
};

// Remembers one wake-up that came lateNs after the instant asked for
// (negative lateness, which a correct sleep never shows, counts as 0).
inline void recordWake(WakeHistory& history, int64_t lateNs) {
  history.lateNs[history.next] = lateNs > 0 ? lateNs : 0;
  history.next = (history.next + 1) % kWakeSamples;
  if (history.count < kWakeSamples) ++history.count;
}

// The largest margin allowed for an interval of intervalNs.
inline int64_t marginBound(int64_t intervalNs) {
  const int64_t share = intervalNs / kMarginShareDivisor;
  return share < kMaxMarginNs ? share : kMaxMarginNs;
}

// The margin for the next sleep of a worker whose interval is intervalNs.
inline int64_t spinMargin(const WakeHistory& history, int64_t intervalNs) {
  int64_t margin = kInitialMarginNs;
  if (history.count > 0) {
    // The percentile by rank among the samples held (a sorted copy; at most
    // kWakeSamples of them).
    int64_t sorted[kWakeSamples];
    for (uint32_t i = 0; i < history.count; ++i) {
      int64_t v = history.lateNs[i];
      uint32_t j = i;
      for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
      sorted[j] = v;
    }
    const uint32_t rank = (history.count - 1) * kMarginPercentile / 100;
    margin = sorted[rank] + kMarginPadNs;
  }
  const int64_t upper = marginBound(intervalNs);
  if (margin > upper) margin = upper;
  if (margin < kMinMarginNs) margin = kMinMarginNs;
  // An interval shorter than the smallest margin: no spin beyond the
  // interval itself.
  if (margin > intervalNs) margin = intervalNs;
  return margin;
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_MARGIN_H_
