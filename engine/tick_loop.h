// The worker's schedule: one callback call per tick on absolute deadlines,
// and the slow-down when a call ends on or after its deadline.
//
// The loop is a template over its host so that the same code runs in the
// worker thread (real clock, real callback, real wait) and in tests that
// drive it with simulated times.
#ifndef TIKKEL_ENGINE_TICK_LOOP_H_
#define TIKKEL_ENGINE_TICK_LOOP_H_

#include <atomic>
#include <cstdint>

#include "engine/clock.h"

namespace tikkel {

// The longest interval: the largest time left that the signed 32-bit
// difference of two readings can express.
constexpr uint32_t kMaxInterval = 2147483647u;

// The interval after a slow-down: doubled, but never past kMaxInterval, so
// that a deadline can never lie so far ahead that it reads as passed.
inline uint32_t slowedInterval(uint32_t msecs) {
  return msecs > kMaxInterval / 2 ? kMaxInterval : msecs * 2;
}

// A slow-down as applied: the interval it doubled and the result.
struct SlowDown {
  uint32_t from;
  uint32_t to;
};

// Doubles the interval that `msecs` holds, in one read-modify-write, so that
// an interval stored by another thread meanwhile is doubled, not lost, and
// returns the pair applied. `between` runs once between the first read and
// the exchange (tests use it to store an interval there).
template <class Between>
SlowDown slowDownWith(std::atomic<uint32_t>& msecs, Between between) {
  uint32_t current = msecs.load();
  between();
  // On failure compare_exchange reloads `current` with the stored value.
  while (!msecs.compare_exchange_weak(current, slowedInterval(current))) {
  }
  return {current, slowedInterval(current)};
}

inline SlowDown slowDown(std::atomic<uint32_t>& msecs) {
  return slowDownWith(msecs, [] {});
}

// Runs ticks until host.running() turns false or host.call() declines.
//
// The host provides:
//   bool running();          may the next tick start?
//   bool call(bool behind);  calls the callback (behind: the last tick ended
//                            in a slow-down); false if it may not be called
//                            any more (the worker is superseded or the host
//                            is shutting down), which ends the loop at once
//   uint32_t now();          a clock reading
//   void sleepUntil(uint32_t deadline);   may return early once running()
//                                         has turned false
//   void reportSlowDown(uint32_t from, uint32_t to);
//
// The first call comes at once; call k then starts at start + k * interval
// while every call ends before its deadline. A tick that ends on or after
// its deadline does not sleep: it doubles the interval, and the next call
// follows at once. Missed calls are never made up.
template <class Host>
void tickLoop(Host& host, std::atomic<uint32_t>& msecs) {
  const uint32_t starttime = host.now();
  uint32_t nexttime = starttime + msecs.load();
  bool behind = false;
  while (host.running()) {
    if (!host.call(behind)) return;
    const int32_t sleeptime = timeLeft(nexttime, host.now());
    behind = sleeptime <= 0;
    if (!behind) {
      host.sleepUntil(nexttime);
    } else {
      const SlowDown applied = slowDown(msecs);
      host.reportSlowDown(applied.from, applied.to);
    }
    // After a slow-down this is the doubled interval; after a timeout_add
    // on a running timer, the new one.
    nexttime += msecs.load();
  }
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TICK_LOOP_H_
