// The deadlines of a timer object: a grid start + k * interval, and what a
// call that overruns it does to the next deadline.
//
// Times are nanoseconds on the monotonic clock. A new interval counts from
// the next deadline on: the one a timer is queued for stays, and the one
// after it is that deadline plus the interval as it is then.
#ifndef TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_GRID_H_
#define TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_GRID_H_

#include <atomic>
#include <cstdint>

#include "engine/common/clock.h"

namespace tikkel {

// What a call that ends after the next deadline does.
enum class Overrun : uint8_t {
  // Keeps the grid: the next call comes at the first grid point not yet
  // passed, and the points passed over are counted as missed. Never a burst
  // of calls, never a change of rate.
  kSkip,
  // Doubles the interval, as the one-timer worker's slow-down does: the
  // next call follows at once, and the deadline after it lies one doubled
  // interval later.
  kDouble,
};

// The longest interval, in microseconds: 2147483.647 s, the one-timer
// worker's 2147483647 ms.
constexpr int64_t kMaxIntervalMicros = 2147483647000;
constexpr int64_t kMaxIntervalNs = kMaxIntervalMicros * kNanosPerMicro;

// The deadline that follows a call.
struct NextDeadline {
  int64_t deadlineNs;
  // Grid points passed over ("skip").
  uint64_t missed;
  // The interval is to be doubled ("double").
  bool slowDown;
  // The next call follows at once: it is due before the call ended (an
  // interval of 0, a slow-down).
  bool backToBack;
};

// The deadline after a call that was due at deadlineNs and ended at endNs.
// The deadline that follows it was fixed as the call began, at deadlineNs
// plus the interval then (startIntervalNs), as the one-timer worker fixes
// its next deadline before each call; an interval set since (intervalNs
// now) counts from that deadline on.
inline NextDeadline nextDeadline(int64_t deadlineNs, int64_t startIntervalNs,
                                 int64_t intervalNs, int64_t endNs,
                                 Overrun overrun) {
  // Interval 0: back to back; there is no deadline to pass over, and
  // nothing to double.
  if (startIntervalNs <= 0) return {endNs, 0, false, true};
  const int64_t next = deadlineNs + startIntervalNs;
  if (overrun == Overrun::kDouble) {
    // As the one-timer worker: a call that ends on or after the next
    // deadline slows the timer down, and that deadline's call follows at
    // once.
    if (endNs >= next) return {next, 0, true, true};
    return {next, 0, false, false};
  }
  if (endNs <= next) return {next, 0, false, false};
  if (intervalNs <= 0) return {endNs, 0, false, true};
  // The first grid point at or after the end: k intervals after the next
  // deadline, k >= 1, which passes over that deadline and k - 1 more.
  const int64_t k = (endNs - next + intervalNs - 1) / intervalNs;
  return {next + k * intervalNs, static_cast<uint64_t>(k), false, false};
}

// The interval after a slow-down: doubled, but never past the longest.
inline int64_t slowedIntervalNs(int64_t intervalNs) {
  return intervalNs > kMaxIntervalNs / 2 ? kMaxIntervalNs : intervalNs * 2;
}

// Doubles the interval that `intervalNs` holds in one read-modify-write, so
// that an interval stored by another thread meanwhile is doubled, not lost.
// Returns the interval it applied. `between` runs once between the first
// read and the exchange (tests use it to store an interval there).
template <class Between>
int64_t slowDownIntervalWith(std::atomic<int64_t>& intervalNs,
                             Between between) {
  int64_t current = intervalNs.load();
  between();
  // On failure compare_exchange reloads `current` with the stored value.
  while (!intervalNs.compare_exchange_weak(current,
                                           slowedIntervalNs(current))) {
  }
  return slowedIntervalNs(current);
}

inline int64_t slowDownInterval(std::atomic<int64_t>& intervalNs) {
  return slowDownIntervalWith(intervalNs, [] {});
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_GRID_H_
