// The worker's real-time scheduling set-up.
#ifndef TIKKEL_ENGINE_REALTIME_H_
#define TIKKEL_ENGINE_REALTIME_H_

#include <sched.h>

#include "engine/host.h"

namespace tikkel {

// The policy and priority the worker asks for.
constexpr int kWorkerPolicy = SCHED_RR;
constexpr int kWorkerPriority = 50;

// Asks for round-robin real-time scheduling at priority 50 for the calling
// thread alone and prints what the request returned and which policy the
// thread runs under. Nothing is retried; the thread keeps whatever policy it
// ends up with. A thread left without a real-time policy asks for the
// smallest timer slack instead, since the default slack of a normal thread
// (50 us) would be most of its lateness.
void setUpRealtimeScheduling(WorkerContext& context);

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_REALTIME_H_
