// Where the worker waits for its next deadline: on the processor of the
// thread it takes the lock from, off it, or anywhere.
//
// A thread asleep on an idle processor wakes late when the machine (a
// virtual machine's host, say) is busy: the processor itself has to be woken
// first. One asleep on a processor that is running wakes sooner. So where a
// busy thread hands the lock over (the main thread in a Python loop), the
// worker could wait on that thread's processor; but there its wake-up, the
// spin of its margin and its call each take the processor from that thread.
// It waits there only where that costs the thread at most 1 % of an
// interval, and keeps off it otherwise, so that its wake-ups do not pre-empt
// the thread it is about to take the lock from.
#ifndef TIKKEL_ENGINE_COMMON_PLACEMENT_H_
#define TIKKEL_ENGINE_COMMON_PLACEMENT_H_

#include <cstdint>

#include "engine/common/clock.h"
#include "engine/common/margin.h"

namespace tikkel {

enum class WaitPlace {
  kAnywhere,   // no busy thread known, or nowhere else to go
  kOnBusyCpu,  // on the busy thread's processor, and only there
  kOffBusyCpu  // on any allowed processor but the busy thread's
};

// What waking and handing over on the busy thread's processor costs that
// thread besides the margin: the switches of the processor (the worker's
// wake-up, its sleep after the ask, its return at the let-go, its sleep
// after the call), the ask and the lock's way there and back. Measured
// on a virtual machine as a busy Python loop's slow-down, in segments with
// and without the timer: 2.0 to 2.7 % at 2 ms, 0.9 to 1.1 % at 4 ms and
// 0.4 to 0.6 % at 10 ms with margins of 16 to 19 us, about 45 us a call.
constexpr int64_t kSameCpuSwitchCostNs = 30 * kNanosPerMicro;
// The share of an interval that the worker may take from the busy thread,
// as a divisor: 1 %.
constexpr int64_t kSameCpuBudgetDivisor = 100;

// The margin that the placement reckons a wait on the busy thread's
// processor with, before any wait there has shown one: the worker's first
// wait in a place takes a longer one (the plain bound, engine/common/margin.h),
// which reckoned here would keep it off that processor for good, and so from
// ever learning how quickly it wakes there. 20 us, what waits there showed
// on a virtual machine (wake-ups 9 to 14 us late, margins of 15 to 19 us):
// the worker tries that processor from 5 ms on. Reckoned at 50 us it kept
// off it up to 6 ms, where its wake-ups on an idle processor made its p99
// four to six times setitimer's.
constexpr int64_t kUnlearntMarginNs = 20 * kNanosPerMicro;

// The waits there that the placement judges that processor by: before as
// many, a single slow wake-up (the first after the worker moved there, say)
// would set the margin it reckons with and keep the worker off that
// processor for good.
constexpr uint32_t kPlacementSamples = 8;

// The margin of the waits on the busy thread's processor, for the
// placement: what they have shown, or kUnlearntMarginNs before
// kPlacementSamples of them.
inline int64_t busyCpuMargin(const WakeHistory& onBusyCpu, int64_t intervalNs) {
  return onBusyCpu.count >= kPlacementSamples
             ? spinMargin(onBusyCpu, intervalNs)
             : kUnlearntMarginNs;
}

// busyCpu: the processor the worker last took the lock from, -1 if none;
// allowed: how many processors the worker may run on; busyAllowed: is
// busyCpu among them; marginNs: the spin before the deadline that waits on
// busyCpu have shown.
inline WaitPlace chooseWaitPlace(int32_t busyCpu, int32_t allowed,
                                 bool busyAllowed, int64_t marginNs,
                                 int64_t intervalNs) {
  if (busyCpu < 0 || !busyAllowed || allowed < 2) return WaitPlace::kAnywhere;
  if ((marginNs + kSameCpuSwitchCostNs) * kSameCpuBudgetDivisor <= intervalNs) {
    return WaitPlace::kOnBusyCpu;
  }
  return WaitPlace::kOffBusyCpu;
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_PLACEMENT_H_
