// A timer's calls since its last start or reset: counts and the largest
// lateness and running time. (A first form: counts and maxima only.)
#ifndef TIKKEL_ENGINE_TIMER_STATS_H_
#define TIKKEL_ENGINE_TIMER_STATS_H_

#include <atomic>
#include <cstdint>

#include "engine/clock.h"

namespace tikkel {

// Collects a timer's call counts and maxima for the current period, in nanoseconds, and reports
// the maxima in microseconds. beginPeriod clears nothing: it only advances the period number, and
// the first record with that number zeroes the totals before adding its call. Until then summary
// returns all zeros.
struct CallRecord {
  int64_t lateNs;
  int64_t runNs;
  uint64_t missed;
  bool slowedDown;
  bool raised;
};

struct StatsSummary {
  uint64_t calls, missed, slowdowns, errors;
  double lateP50, lateP90, lateP99, lateP999, lateMax;
  double runP50, runP99, runMax;
};

class TimerStats {
 public:
  void beginPeriod() { period_.fetch_add(1); }
  uint32_t period() const { return period_.load(); }
  void record(uint32_t period, const CallRecord& call) {
    // A call begun under an earlier number is dropped, not counted in the new period.
    if (period != period_.load()) return;
    if (applied_.load() != period) {
      calls_ = missed_ = slowdowns_ = errors_ = 0;
      lateMax_ = runMax_ = 0;
      applied_.store(period);
    }
    // Load and store are separate steps, so two threads recording at once could lose a count.
    calls_.store(calls_.load() + 1);
    missed_.store(missed_.load() + call.missed);
    if (call.slowedDown) slowdowns_.store(slowdowns_.load() + 1);
    if (call.raised) errors_.store(errors_.load() + 1);
    if (call.lateNs > lateMax_.load()) lateMax_.store(call.lateNs);
    if (call.runNs > runMax_.load()) runMax_.store(call.runNs);
  }
  StatsSummary summary() const {
    StatsSummary s = {};
    if (applied_.load() != period_.load()) return s;
    s.calls = calls_.load();
    s.missed = missed_.load();
    s.slowdowns = slowdowns_.load();
    s.errors = errors_.load();
    // The double divisor keeps the fraction: 1500 ns gives 1.5.
    s.lateMax = lateMax_.load() / 1000.0;
    s.runMax = runMax_.load() / 1000.0;
    return s;
  }

 private:
  std::atomic<uint32_t> period_{1};
  // Starts unequal to period_, so a fresh object reads as having no calls yet.
  std::atomic<uint32_t> applied_{0};
  std::atomic<uint64_t> calls_{0}, missed_{0}, slowdowns_{0}, errors_{0};
  std::atomic<int64_t> lateMax_{0}, runMax_{0};
};

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIMER_STATS_H_
