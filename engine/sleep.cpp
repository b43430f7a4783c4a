#include "engine/sleep.h"

#include <errno.h>
#include <time.h>

#include "engine/clock.h"

namespace tikkel {

void millisleep(uint32_t deadline) {
  const int64_t epoch = clockEpoch();
  const int64_t wake = instantOf(epoch, monotonicNanos(), deadline);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(wake / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(wake % kNanosPerSecond);
  // clock_nanosleep returns the error number itself. EINTR is the only one
  // that a valid absolute request on this clock can give, and the same
  // request simply resumes.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
         EINTR) {
  }
}

}  // namespace tikkel
