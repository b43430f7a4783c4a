#include "engine/clock.h"

#include <time.h>

#include <atomic>

namespace tikkel {
namespace {

// Monotonic instant of the first reading, or kNoEpoch before it. Set once by
// compare-and-swap, since two workers may take their first readings at the
// same moment (a stop followed at once by a start); read by every worker.
constexpr int64_t kNoEpoch = INT64_MIN;
std::atomic<int64_t> startTime{kNoEpoch};

}  // namespace

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

int64_t clockEpoch() {
  int64_t epoch = startTime.load();
  if (epoch != kNoEpoch) return epoch;
  const int64_t now = monotonicNanos();
  // The loser of a race keeps the winner's epoch, which compare_exchange
  // leaves in `epoch`.
  if (startTime.compare_exchange_strong(epoch, now)) return now;
  return epoch;
}

uint32_t timestamp() {
  const int64_t epoch = clockEpoch();
  return clockMillis(epoch, monotonicNanos());
}

}  // namespace tikkel
