#include "engine/tikkel/periodic_timer.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>

#include "engine/common/clock.h"
#include "engine/common/deadline_wait.h"
#include "engine/tikkel/host.h"
#include "engine/common/realtime.h"
#include "engine/tikkel/tick_loop.h"

namespace tikkel {
namespace {

// The tick loop's host in the worker thread: the real clock, the host's
// callback and the precise wait.
struct WorkerLoop {
  WorkerContext context;
  DeadlineWaiter waiter;

  bool running() const { return hostMayTick(context.generation); }
  bool superseded() const { return hostSuperseded(context.generation); }
  bool call(bool behind) {
    const bool called = hostCall(context, behind);
    waiter.notePrepared(context);
    return called;
  }
  uint32_t now() const { return timestamp(); }

  void sleepUntil(uint32_t deadline) {
    // The epoch first: a reading taken before another thread fixed it
    // could lie before it.
    const int64_t epoch = clockEpoch();
    const int64_t instant = instantOf(epoch, monotonicNanos(), deadline);
    const int64_t intervalNs =
        static_cast<int64_t>(hostInterval().load()) * kNanosPerMilli;
    waiter.waitFor(context, instant, intervalNs, *this);
  }

  // The waiter's host (engine/common/deadline_wait.h).
  bool mayWait() const { return running(); }
  void announce(WorkerContext& c) { hostAnnounceCall(c); }

  void reportSlowDown(uint32_t from, uint32_t to) {
    char line[96];
    snprintf(line, sizeof line,
             "TIKKEL: Cannot keep up. Slowing timer from %li to %li",
             static_cast<long>(from), static_cast<long>(to));
    hostPrint(context, line);
  }
};

// Asks for real-time scheduling and prints what the request returned and
// which policy the worker runs under.
void setUpRealtimeScheduling(WorkerContext& context) {
  const RealtimeOutcome outcome = requestRealtimeScheduling();
  char line[64];
  snprintf(line, sizeof line, "Reult for setscheduler %i", outcome.result);
  hostPrint(context, line);
  // The report rests on the policy read back, not on the request's result.
  if (outcome.policy == SCHED_RR) {
    hostPrint(context, " RR scheduler loaded ");
  } else if (outcome.policy == SCHED_FIFO) {
    hostPrint(context, " FIFO scheudler loaded");
  } else {
    snprintf(line, sizeof line, " priority =  %d ", outcome.policy);
    hostPrint(context, line);
  }
}

}  // namespace
}  // namespace tikkel

void* periodicTimer(void* arg) {
  using namespace tikkel;
  WorkerLoop loop;
  loop.context.startedByHost = arg != nullptr;
  if (!hostHasCallback()) {
    hostPrint(loop.context, "No callback set!");
    hostWorkerEnded(loop.context);
    return nullptr;
  }
  loop.context.generation =
      arg != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))
                     : hostCurrentGeneration();
  // The host starts the worker off its starter's processor (engine/tikkel/host.h),
  // which the worker may use all the same.
  noteWorkerCpus(loop.context,
                 loop.context.startedByHost ? hostStarterCpu() : -1);
  // Before the first clock reading, so that the set-up's time does not count
  // against the first interval.
  setUpRealtimeScheduling(loop.context);
  hostWorkerReady(loop.context);
  // Its preparation is the first the lead learns from.
  loop.waiter.notePrepared(loop.context);
  tickLoop(loop, hostInterval());
  hostWorkerEnded(loop.context);
  return nullptr;
}
