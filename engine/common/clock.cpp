#include "engine/common/clock.h"

#include <time.h>

namespace tikkel {
namespace {

// Monotonic instant of the process's first reading, or kNoEpoch before it.
// Written once (fixEpoch); read by every worker.
std::atomic<int64_t> processEpoch{kNoEpoch};

}  // namespace

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

int64_t clockEpoch() { return fixEpoch(processEpoch, monotonicNanos()); }

uint32_t timestamp() {
  // The epoch first: a reading taken before another thread fixed it could
  // lie before it.
  const int64_t epoch = clockEpoch();
  return clockMillis(epoch, monotonicNanos());
}

}  // namespace tikkel
