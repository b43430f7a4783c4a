// The statistics' readers and the rare steps of the worker: what need not
// be inline in the worker's path (engine/tikkel_timers/timer_stats.h).
#include "engine/tikkel_timers/timer_stats.h"

#include <chrono>
#include <thread>

namespace tikkel {

// A lone value of 1500 ns falls in bucket 1, whose middle is 1536 ns; the clamp to the largest
// value brings that back to 1500, so the result is 1.5 us.
double statsReportedUs(uint32_t bucket, uint64_t lowNs, uint64_t highNs) {
  const double low = static_cast<double>(lowNs);
  const double high = static_cast<double>(highNs);
  double v = high;
  if (bucket != kStatsBuckets - 1) {
    v = statsBucketMiddle(bucket);
    if (v < low) v = low;
    if (v > high) v = high;
  }
  return v / kNanosPerMicro;
}

// Unlike clear(), which marks the groups stale and leaves their counts, this zeroes every word, so
// no group needs a stale mark afterwards.
void StatsHistogram::clearAll() {
  for (StatsWord64& b : buckets) b.write(0);
  for (StatsWord64& g : groups) g.write(0);
  min.write(0);
  max.write(0);
  staleGroups = 0;
  stale.write(0);
}

void StatsHistogram::locate(bool counted, const uint64_t* held,
                            uint32_t heldCount, uint64_t n, const double* ps,
                            uint32_t count, uint32_t* at, uint64_t* lowOut,
                            uint64_t* highOut) const {
  // These starting values lose to whatever is recorded, and the full stale mask keeps the
  // histogram's leftover counts out when only held calls count.
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  uint64_t staleMask = kStatsAllGroups;
  if (counted) {
    low = min.read();
    high = max.read();
    staleMask = stale.read();
  }
  if (heldCount > 0) {
    if (held[0] < low) low = held[0];
    if (held[heldCount - 1] > high) high = held[heldCount - 1];
  }
  *lowOut = low;
  *highOut = high;
  // statsBucketOf() returns at most the last bucket, so even torn values give indexes inside the
  // arrays. If low comes out above high, the scan may not run at all and the fallback at the end
  // fills `at`.
  const uint32_t lowBucket = statsBucketOf(low);
  const uint32_t highBucket = statsBucketOf(high);
  uint32_t next = 0;
  uint64_t rank = statsPercentileRank(n, ps[0]);
  uint64_t seen = 0;  // values before the group or bucket at hand
  uint32_t h = 0;     // held values before it
  for (uint32_t g = lowBucket >> kStatsGroupShift;
       g <= highBucket >> kStatsGroupShift && next < count; ++g) {
    const uint32_t start = g << kStatsGroupShift;
    const uint32_t end = start + (1u << kStatsGroupShift);
    uint32_t heldEnd = h;
    // `held` is ascending, so h and heldEnd only move forward and each held value is passed once.
    while (heldEnd < heldCount && statsBucketOf(held[heldEnd]) < end) {
      ++heldEnd;
    }
    const uint64_t inBuckets =
        counted && ((staleMask >> g) & 1) == 0 ? groups[g].read() : 0;
    const uint64_t inGroup = inBuckets + (heldEnd - h);
    // Ranks count from 0, so a group holds the rank only once the running count exceeds it. With
    // 100 values the 50th percentile has rank 50: groups of 30 and 40 values give 30, which is
    // skipped, then 70, whose buckets are read.
    if (seen + inGroup <= rank) {
      seen += inGroup;
      h = heldEnd;
      continue;
    }
    for (uint32_t b = start > lowBucket ? start : lowBucket;
         b < end && b <= highBucket && next < count; ++b) {
      // A stale group's buckets may still hold an earlier period's counts; its total was taken as
      // 0, so they are not read.
      seen += inBuckets > 0 ? buckets[b].read() : 0;
      for (; h < heldEnd && statsBucketOf(held[h]) <= b; ++h) ++seen;
      // One bucket can answer several percentiles: with a single value every rank is 0, and this
      // loop fills all of `at` there. Ascending ps keep the ranks ascending, so the scan need not
      // go back.
      while (next < count && seen > rank) {
        at[next] = b;
        if (++next < count) rank = statsPercentileRank(n, ps[next]);
      }
    }
    h = heldEnd;
  }
  // Only where torn words did not add up: the largest value.
  for (; next < count; ++next) at[next] = kStatsBuckets - 1;
}

StatsSummary TimerStats::summary() const {
  StatsSummary got;
  bool holding = false;
  uint32_t waits = 0;
  for (;;) {
    const Read read = tryRead(&got);
    if (read == Read::kDone) break;
    // The hold is taken once however many tries follow, to match the single release below.
    if (!holding) {
      holdWrites();
      holding = true;
    }
    if (read == Read::kWriting) {
      pause(waits++);
    } else {
      waits = 0;
      cpuRelax();
    }
  }
  if (holding) releaseWrites();
  return got;
}

bool TimerStats::afterFork() {
  // Dropped even when the record is kept and false is returned.
  holdOff_.store(0, std::memory_order_relaxed);
  const uint32_t s = sequence_.load(std::memory_order_relaxed);
  if ((s & 1) == 0) return false;
  late_.clearAll();
  run_.clearAll();
  // With the count at 0, the next add() treats its call as the first and sets min and max afresh.
  calls_.write(0);
  missed_.write(0);
  slowdowns_.write(0);
  errors_.write(0);
  // The fork may have come while held calls were being folded in, so they are dropped with the
  // rest.
  heldCount_.store(0, std::memory_order_release);
  sequence_.store(s + 1, std::memory_order_release);
  return true;
}

void TimerStats::sortHeld(uint64_t* v, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i) {
    const uint64_t x = v[i];
    uint32_t j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

TimerStats::Read TimerStats::tryRead(StatsSummary* out) const {
  // Loaded once, so that the words' tag and the held calls' tag are compared with the same period.
  const uint32_t current = period_.load(std::memory_order_relaxed);
  const uint32_t s = sequence_.load(std::memory_order_acquire);
  if ((s & 1) != 0) return Read::kWriting;
  // Filled locally, so a failed try leaves `*out` untouched.
  StatsSummary got;
  // The words count the current period, or another that no longer counts.
  if (dataPeriod_.load(std::memory_order_acquire) == current) {
    got.calls = calls_.read();
  }
  const bool counted = got.calls > 0;
  if (counted) {
    got.missed = missed_.read();
    got.slowdowns = slowdowns_.read();
    got.errors = errors_.read();
  }
  uint32_t held = heldCount_.load(std::memory_order_acquire);
  if (held > kStatsHeldCalls) held = kStatsHeldCalls;  // never, but bounded
  if (held > 0 && heldPeriod_.load(std::memory_order_acquire) != current) held = 0;
  uint64_t heldLate[kStatsHeldCalls];
  uint64_t heldRun[kStatsHeldCalls];
  for (uint32_t i = 0; i < held; ++i) {
    const StatsHeldCall& h = held_[i];
    heldLate[i] = h.lateNs.read();
    heldRun[i] = h.runNs.read();
    got.missed = saturatingSum(got.missed, h.missed.read());
    const uint32_t flags = h.flags.load(std::memory_order_acquire);
    if ((flags & StatsHeldCall::kSlowedDown) != 0) ++got.slowdowns;
    if ((flags & StatsHeldCall::kRaised) != 0) ++got.errors;
  }
  // The ranks are taken over both sources together, so the held calls must be in the count before
  // locate() runs.
  got.calls += held;
  static constexpr double kLate[] = {50, 90, 99, 99.9};
  static constexpr double kRun[] = {50, 99};
  uint32_t lateAt[4];
  uint32_t runAt[2];
  uint64_t lateLow = 0, lateHigh = 0, runLow = 0, runHigh = 0;
  if (got.calls > 0) {
    sortHeld(heldLate, held);
    sortHeld(heldRun, held);
    late_.locate(counted, heldLate, held, got.calls, kLate, 4, lateAt,
                 &lateLow, &lateHigh);
    run_.locate(counted, heldRun, held, got.calls, kRun, 2, runAt, &runLow,
                &runHigh);
  }
  // A call appended to the held list during the read does not change this word; it is left out, as
  // `held` was fixed earlier.
  if (sequence_.load(std::memory_order_relaxed) != s) return Read::kWritten;
  // Without calls locate() did not run and the bucket arrays are unset; the times stay 0.
  if (got.calls > 0) {
    got.lateP50 = statsReportedUs(lateAt[0], lateLow, lateHigh);
    got.lateP90 = statsReportedUs(lateAt[1], lateLow, lateHigh);
    got.lateP99 = statsReportedUs(lateAt[2], lateLow, lateHigh);
    got.lateP999 = statsReportedUs(lateAt[3], lateLow, lateHigh);
    got.lateMax = static_cast<double>(lateHigh) / kNanosPerMicro;
    got.runP50 = statsReportedUs(runAt[0], runLow, runHigh);
    got.runP99 = statsReportedUs(runAt[1], runLow, runHigh);
    got.runMax = static_cast<double>(runHigh) / kNanosPerMicro;
  }
  *out = got;
  return Read::kDone;
}

// Waits 0 to 63 spin, 64 to 79 yield, and later ones sleep.
void TimerStats::pause(uint32_t waits) {
  if (waits < 64) {
    cpuRelax();
  } else if (waits < 80) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace tikkel
