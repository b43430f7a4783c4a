// How long before a deadline the worker tells its host that the call is
// near: the lead, learnt from how long the host's preparation took.
//
// Taking the lock from a busy main thread takes some microseconds after the
// worker asks for it (the main thread reaches its next bytecode and lets go)
// and, after a long sleep, more: the code and data on that path have gone
// cold. Asked that long before the deadline, the main thread lets go as the
// deadline comes, and the call starts at once. The lead is the median of
// the last preparations, so that the main thread waits, let go, at most
// briefly for a call that is not due yet; it is bounded as a share of the
// interval, since the main thread spends that wait.
#ifndef TIKKEL_ENGINE_LEAD_H_
#define TIKKEL_ENGINE_LEAD_H_

#include <cstdint>

#include "engine/clock.h"
#include "engine/margin.h"

namespace tikkel {

// Added to the median: what the announcement itself takes varies a little.
constexpr int64_t kLeadPadNs = 1 * kNanosPerMicro;
// Bounds: at most 1/kLeadShareDivisor of the interval (0.5 %), and at most
// kMaxLeadNs.
constexpr int64_t kLeadShareDivisor = 200;
constexpr int64_t kMaxLeadNs = 100 * kNanosPerMicro;

// The lead for an interval of intervalNs, given the durations of the
// host's last preparations (the same ring as the wake-ups'): 0, no
// announcement, before any has been seen.
inline int64_t announceLead(const WakeHistory& prepared, int64_t intervalNs) {
  if (prepared.count == 0) return 0;
  int64_t sorted[kWakeSamples];
  sortSamples(prepared, sorted);
  int64_t lead = sorted[(prepared.count - 1) / 2] + kLeadPadNs;
  const int64_t share = intervalNs / kLeadShareDivisor;
  if (lead > share) lead = share;
  if (lead > kMaxLeadNs) lead = kMaxLeadNs;
  return lead;
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_LEAD_H_
