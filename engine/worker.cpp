#include "engine/worker.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>

#include "engine/clock.h"
#include "engine/host.h"
#include "engine/lead.h"
#include "engine/margin.h"
#include "engine/realtime.h"
#include "engine/tick_loop.h"
#include "engine/wait.h"

namespace tikkel {
namespace {

// The tick loop's host in the worker thread: the real clock, the host's
// callback and the precise wait.
struct WorkerLoop {
  WorkerContext context;
  // The wake-ups of the waits in each place (engine/placement.h): a sleep on
  // the busy thread's running processor wakes sooner than one elsewhere.
  WakeHistory wakes[3];
  // How long the host's last preparations for a call took.
  WakeHistory prepared;

  bool running() const { return hostMayTick(context.generation); }
  bool call(bool behind) {
    const bool called = hostCall(context, behind);
    notePrepared();
    return called;
  }

  void notePrepared() {
    if (context.preparedNs >= 0) recordWake(prepared, context.preparedNs);
    context.preparedNs = -1;
  }
  uint32_t now() const { return timestamp(); }

  WakeHistory& wakesHere() {
    return wakes[static_cast<int>(context.placement)];
  }

  int64_t intervalNs() const {
    return static_cast<int64_t>(hostInterval().load()) * kNanosPerMilli;
  }

  void sleepUntil(uint32_t deadline) {
    const int64_t epoch = clockEpoch();
    const int64_t instant = instantOf(epoch, monotonicNanos(), deadline);
    const int64_t intervalNs = this->intervalNs();
    placeForWait(
        busyCpuMargin(wakes[static_cast<int>(WaitPlace::kOnBusyCpu)], intervalNs),
        intervalNs);
    // The call is announced a lead before the deadline where the lock comes
    // from a busy thread. On that thread's processor the lead also covers
    // the final spin, which keeps the thread off its processor: it has to
    // let go before.
    int64_t lead = 0;
    if (context.busyCpu >= 0) {
      lead = announceLead(prepared, intervalNs);
      if (lead > 0 && context.placement == WaitPlace::kOnBusyCpu) {
        lead += spinMargin(wakesHere(), intervalNs);
      }
    }
    for (;;) {
      // The sequence before the test: a stop stored after the test also
      // changes the sequence, and so ends the wait.
      const uint32_t sequence = wakeSequence();
      if (!running()) return;
      if (lead > 0 && !context.announced) {
        if (!waitUntil(instant - lead, sequence, intervalNs, wakesHere())) {
          continue;
        }
        hostAnnounceCall(context);
        if (!context.announced) lead = 0;
      }
      if (waitUntil(instant, sequence, intervalNs, wakesHere())) return;
    }
  }

  // Sets the worker's affinity for the wait, where its place changes.
  // marginNs: the margin of a wait on the busy thread's processor.
  void placeForWait(int64_t marginNs, int64_t intervalNs) {
    const int32_t busy = context.busyCpu;
    const bool busyAllowed =
        busy >= 0 && busy < CPU_SETSIZE && CPU_ISSET(busy, &context.allowedCpus);
    const WaitPlace place =
        chooseWaitPlace(busy, CPU_COUNT(&context.allowedCpus), busyAllowed,
                        marginNs, intervalNs);
    if (place == context.placement &&
        (place == WaitPlace::kAnywhere || busy == context.placedCpu)) {
      return;
    }
    cpu_set_t cpus = context.allowedCpus;
    if (place == WaitPlace::kOnBusyCpu) {
      CPU_ZERO(&cpus);
      CPU_SET(busy, &cpus);
    } else if (place == WaitPlace::kOffBusyCpu) {
      CPU_CLR(busy, &cpus);
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0) {
      context.placement = place;
      context.placedCpu = busy;
    }
  }

  void reportSlowDown(uint32_t from, uint32_t to) {
    char line[96];
    snprintf(line, sizeof line,
             "TIKKEL: Cannot keep up. Slowing timer from %li to %li",
             static_cast<long>(from), static_cast<long>(to));
    hostPrint(context, line);
  }
};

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
  CPU_ZERO(&loop.context.allowedCpus);
  pthread_getaffinity_np(pthread_self(), sizeof loop.context.allowedCpus,
                         &loop.context.allowedCpus);
  if (loop.context.startedByHost) {
    // The host starts the worker off its starter's processor (engine/host.h),
    // which the worker may use all the same; the starter is taken for the
    // busy thread until the first call tells otherwise.
    const int32_t starter = hostStarterCpu();
    loop.context.busyCpu = starter;
    if (starter >= 0 && starter < CPU_SETSIZE &&
        !CPU_ISSET(starter, &loop.context.allowedCpus)) {
      CPU_SET(starter, &loop.context.allowedCpus);
      loop.context.placement = WaitPlace::kOffBusyCpu;
      loop.context.placedCpu = starter;
    }
  }
  // Before the first clock reading, so that the set-up's time does not count
  // against the first interval.
  setUpRealtimeScheduling(loop.context);
  hostWorkerReady(loop.context);
  // Its preparation is the first the lead learns from.
  loop.notePrepared();
  tickLoop(loop, hostInterval());
  hostWorkerEnded(loop.context);
  return nullptr;
}
