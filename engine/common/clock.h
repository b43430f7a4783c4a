// The timer's clock: whole milliseconds since the first reading in the
// process, on the monotonic clock, as unsigned 32-bit counts that wrap after
// about 49.7 days. Two readings are compared through their difference read
// as a signed 32-bit number, so the wrap does no harm.
#ifndef TIKKEL_ENGINE_COMMON_CLOCK_H_
#define TIKKEL_ENGINE_COMMON_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace tikkel {

constexpr int64_t kNanosPerMicro = 1000;
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kMillisPerSecond = 1000;
constexpr int64_t kNanosPerSecond = 1000000000;

// An epoch word that holds no epoch yet.
constexpr int64_t kNoEpoch = INT64_MIN;

// Clock milliseconds of an instant nowNs, with the epoch at epochNs (both
// nanoseconds on one clock, nowNs not before epochNs): the floor of the
// elapsed milliseconds, modulo 2^32.
inline uint32_t clockMillis(int64_t epochNs, int64_t nowNs) {
  return static_cast<uint32_t>(
      static_cast<uint64_t>((nowNs - epochNs) / kNanosPerMilli));
}

// Milliseconds from reading `now` to `deadline`: positive while the
// deadline lies ahead, zero or negative once it has been reached.
inline int32_t timeLeft(uint32_t deadline, uint32_t now) {
  return static_cast<int32_t>(deadline - now);
}

// The instant, in nanoseconds on the clock of epochNs, at which the clock
// first reads `deadline`, taking the occurrence of that reading nearest to
// nowNs (within 2^31 ms either way), so that readings past a wrap resolve to
// the right instant.
inline int64_t instantOf(int64_t epochNs, int64_t nowNs, uint32_t deadline) {
  const int64_t elapsedMs = (nowNs - epochNs) / kNanosPerMilli;
  const int32_t left = timeLeft(deadline, static_cast<uint32_t>(elapsedMs));
  return epochNs + (elapsedMs + left) * kNanosPerMilli;
}

// The epoch held in `epoch`, fixing it at nowNs if it holds none yet. Set by
// compare-and-swap, since two workers may take their first readings at the
// same moment (a stop followed at once by a start): the loser keeps the
// winner's epoch.
inline int64_t fixEpoch(std::atomic<int64_t>& epoch, int64_t nowNs) {
  int64_t current = epoch.load();
  if (current != kNoEpoch) return current;
  if (epoch.compare_exchange_strong(current, nowNs)) return nowNs;
  return current;
}

// Nanoseconds on CLOCK_MONOTONIC.
int64_t monotonicNanos();

// The process's epoch: the monotonic instant of its first reading. Fixed by
// the first call and never reset.
int64_t clockEpoch();

// Clock milliseconds now. The first call in the process returns 0.
uint32_t timestamp();

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_CLOCK_H_
