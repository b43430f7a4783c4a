// The worker's schedule: one callback call per tick on absolute deadlines,
// and the slow-down when a call ends on or after its deadline.
//
// The loop is a template over its host so that the same code runs in the
// worker thread (real clock, real callback, real wait) and in tests that
// drive it with simulated times.
#ifndef TIKKEL_ENGINE_TIKKEL_TICK_LOOP_H_
#define TIKKEL_ENGINE_TIKKEL_TICK_LOOP_H_

#include <atomic>
#include <cstdint>

#include "engine/common/clock.h"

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
// an interval stored by another thread meanwhile is doubled, not lost, while
// `mayDouble()` holds: it is asked after each read of the interval, right
// before the exchange. Returns false, leaving the interval as it is, once it
// does not hold; else true, with the pair applied in `applied`.
//
// The worker asks there whether it is still the current one. A start that
// supersedes it stores a new generation first and the new interval after
// it (binding/tikkel/timer_state.cpp), all accesses sequentially consistent: a
// worker that still finds its own generation read the interval before that
// store, so its exchange either comes first (the store then overwrites the
// doubled value) or finds the interval changed and fails, and the next
// question finds it superseded. What remains: a new interval equal to the
// one the worker read, stored between that read and the exchange, looks
// unchanged to the exchange and is doubled. Two words cannot be exchanged
// in one step, so that window stays; it is a few instructions wide.
template <class MayDouble>
bool slowDownWhile(std::atomic<uint32_t>& msecs, MayDouble mayDouble,
                   SlowDown& applied) {
  uint32_t current = msecs.load();
  while (mayDouble()) {
    // On failure compare_exchange reloads `current` with the stored value.
    if (msecs.compare_exchange_weak(current, slowedInterval(current))) {
      applied = {current, slowedInterval(current)};
      return true;
    }
  }
  return false;
}

// Doubles unconditionally and returns the pair applied. `between` runs once
// between the first read and the exchange (tests use it to store an
// interval there).
template <class Between>
SlowDown slowDownWith(std::atomic<uint32_t>& msecs, Between between) {
  SlowDown applied{};
  bool first = true;
  slowDownWhile(
      msecs,
      [&] {
        if (first) between();
        first = false;
        return true;
      },
      applied);
  return applied;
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
//   bool superseded();       has a newer start replaced this worker (not
//                            merely stopped it)?
//   void reportSlowDown(uint32_t from, uint32_t to);
//
// The first call comes at once; call k then starts at start + k * interval
// while every call ends before its deadline. A tick that ends on or after
// its deadline does not sleep: it doubles the interval, and the next call
// follows at once. Missed calls are never made up. A worker that a stop and
// a new start superseded while its call ran leaves the interval alone, since
// it is the new timer's now, and ends; one that was only stopped still slows
// down (and reports it) before it ends.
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
      SlowDown applied;
      if (!slowDownWhile(msecs, [&host] { return !host.superseded(); },
                         applied)) {
        return;
      }
      host.reportSlowDown(applied.from, applied.to);
    }
    // After a slow-down this is the doubled interval; after a timeout_add
    // on a running timer, the new one.
    nexttime += msecs.load();
  }
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIKKEL_TICK_LOOP_H_
