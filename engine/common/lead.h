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
#ifndef TIKKEL_ENGINE_COMMON_LEAD_H_
#define TIKKEL_ENGINE_COMMON_LEAD_H_

#include <cstdint>

#include "engine/common/clock.h"
#include "engine/common/margin.h"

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

// Where the worker waits on the busy thread's own processor, it gives that
// processor up once it has asked, so that the thread can get to its next
// bytecode and let go, and the let-go wakes it. The lead there covers the
// whole way from the ask until the worker runs again: the 97th percentile of
// the last such ways (`returned`, the second slowest of 32), so that the
// worker is back before the deadline even when the way is slower than usual
// (on a virtual machine, 15 to 22 us, the let-go's wake-up alone 8 to 13
// us), and one outlier does not set it; plus a pad of its own for the tail
// beyond it. Before any, the lead of the preparations, but at least
// kFirstReturnNs. It is bounded by 1/100 of the interval (the busy thread's
// share that a wait on its processor may take, engine/common/placement.h) and
// kMaxLeadNs.
//
// The way may be longer than the lead, and is then recorded as such: the
// worker asked too late for the thread to let go before the deadline (or,
// on a virtual machine, its sleep was too short to give the processor up
// at all), and the next lead grows.
constexpr uint32_t kReturnPercentile = 97;
// Added to it, in place of kLeadPadNs: the returns' own tail, which the
// second slowest of 32 leaves out (here 16 to 17 us at the 97th percentile,
// 21 us at the 99th).
constexpr int64_t kReturnPadNs = 5 * kNanosPerMicro;
constexpr int64_t kSameCpuLeadShareDivisor = 100;

// Before any return has been seen, the lead is at least this: the
// preparations' lead was learnt off that processor, where the worker spins
// for the let-go, and is a few microseconds, while a sleep that short does
// not give the processor up here, and the first call there came 28 to 40 us
// late. The returns here took 15 to 22 us.
constexpr int64_t kFirstReturnNs = 25 * kNanosPerMicro;

inline int64_t sameCpuLead(const WakeHistory& returned,
                           const WakeHistory& prepared, int64_t intervalNs) {
  int64_t lead = 0;
  if (returned.count == 0) {
    // No announcement before anything was prepared: no hand-over seen.
    if (prepared.count == 0) return 0;
    lead = announceLead(prepared, intervalNs);
    if (lead < kFirstReturnNs) lead = kFirstReturnNs;
  } else {
    int64_t sorted[kWakeSamples];
    sortSamples(returned, sorted);
    lead = sorted[(returned.count - 1) * kReturnPercentile / 100] + kReturnPadNs;
  }
  const int64_t share = intervalNs / kSameCpuLeadShareDivisor;
  if (lead > share) lead = share;
  if (lead > kMaxLeadNs) lead = kMaxLeadNs;
  return lead;
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_LEAD_H_
