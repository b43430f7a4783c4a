// A worker's wait for its next deadline, with what it learns between waits:
// where to wait (engine/common/placement.h), how long before the deadline to tell
// its host that the call is near (engine/common/lead.h), and the margin of each
// place's wake-ups (engine/common/margin.h).
//
// Both of the module's workers wait this way: the one-timer worker of
// engine/tikkel/periodic_timer.cpp and the worker that serves timer objects
// (engine/tikkel_timers/dispatch_loop.h).
#ifndef TIKKEL_ENGINE_COMMON_DEADLINE_WAIT_H_
#define TIKKEL_ENGINE_COMMON_DEADLINE_WAIT_H_

#include <pthread.h>
#include <sched.h>

#include <cstdint>

#include "engine/common/worker_context.h"
#include "engine/common/lead.h"
#include "engine/common/margin.h"
#include "engine/common/placement.h"
#include "engine/common/wait.h"

namespace tikkel {

// A history whose margin is its percentile alone (engine/common/margin.h).
inline WakeHistory percentileOnly() {
  WakeHistory history;
  history.coverTail = false;
  return history;
}

static_assert(static_cast<int>(WaitPlace::kAnywhere) == 0 &&
                  static_cast<int>(WaitPlace::kOnBusyCpu) == 1 &&
                  static_cast<int>(WaitPlace::kOffBusyCpu) == 2,
              "DeadlineWaiter::wakes lists the places in this order");

struct DeadlineWaiter {
  // The wake-ups of the waits in each place (engine/common/placement.h), indexed
  // by WaitPlace: a sleep on the busy thread's running processor wakes
  // sooner than one elsewhere, and its margin does not reach for a tail.
  WakeHistory wakes[3] = {WakeHistory{}, percentileOnly(), WakeHistory{}};
  // How long the host's last preparations for a call took.
  WakeHistory prepared;
  // On the busy thread's processor: how long after its announcement the
  // worker ran again (engine/common/lead.h).
  WakeHistory returned;
  // The wake-up word the worker waits on (engine/common/wait.h): the
  // default one unless set.
  WakeWord* word = nullptr;

  WakeWord& wakeWord() { return word != nullptr ? *word : defaultWakeWord(); }

  WakeHistory& wakesAt(WaitPlace place) {
    return wakes[static_cast<int>(place)];
  }

  // Takes in how long the host's last preparation took, if it told.
  void notePrepared(WorkerContext& context) {
    if (context.preparedNs >= 0) recordWake(prepared, context.preparedNs);
    context.preparedNs = -1;
  }

  // Waits until the monotonic instant instantNs. spanNs is what the wait's
  // budgets are shares of: the interval, or the time from the last call to
  // this deadline. The host provides:
  //   bool mayWait();                    false ends the wait at once (a stop)
  //   void announce(WorkerContext&);     the call is near (sets
  //                                      context.announced if it prepares)
  // Returns early only once mayWait() has turned false; a wake-up while it
  // still holds goes back to waiting for the same instant.
  template <class Host>
  void waitFor(WorkerContext& context, int64_t instantNs, int64_t spanNs,
               Host& host) {
    placeForWait(context,
                 busyCpuMargin(wakesAt(WaitPlace::kOnBusyCpu), spanNs),
                 spanNs);
    const bool onBusyCpu = context.placement == WaitPlace::kOnBusyCpu;
    // The call is announced a lead before the deadline where the lock comes
    // from a busy thread. On that thread's processor the worker then gives
    // the processor up, so that the thread gets to its next bytecode and
    // lets go: it sleeps until the host, once prepared, wakes it
    // (wakeWaiters()), or until the deadline, and spins the rest of the way.
    // A spin there, or a sleep to a margin before the deadline, which on a
    // virtual machine spends as long in the kernel arming and taking its
    // timer as it sleeps and so never gives the processor up, would keep the
    // thread from its bytecode until the worker stopped at the deadline.
    int64_t lead = 0;
    if (context.busyCpu >= 0) {
      lead = onBusyCpu ? sameCpuLead(returned, prepared, spanNs)
                       : announceLead(prepared, spanNs);
    }
    bool yieldToHost = false;  // asleep until the host has prepared
    bool spinRest = false;     // woken by the host: spin to the instant
    int64_t announcedAt = 0;
    for (;;) {
      // The sequence before the test: a stop stored after the test also
      // changes the sequence, and so ends the wait.
      const uint32_t sequence = wakeSequence(wakeWord());
      if (!host.mayWait()) return;
      WakeHistory& history = wakesAt(context.placement);
      if (lead > 0 && !context.announced) {
        if (!waitUntil(instantNs - lead, sequence, spanNs, history,
                       wakeWord())) {
          continue;
        }
        announcedAt = monotonicNanos();
        host.announce(context);
        if (!context.announced) lead = 0;
        yieldToHost = context.announced && onBusyCpu;
      }
      if (yieldToHost) {
        yieldToHost = false;
        const bool deadlineCame =
            sleepUntilWoken(instantNs, sequence, wakeWord());
        recordWake(returned, monotonicNanos() - announcedAt);
        if (deadlineCame) return;
        spinRest = true;
        continue;
      }
      if (spinRest ? spinUntil(instantNs, sequence, wakeWord())
                   : waitUntil(instantNs, sequence, spanNs, history,
                               wakeWord())) {
        return;
      }
    }
  }

  // Sets the worker's affinity for the wait, where its place changes.
  // marginNs: the margin of a wait on the busy thread's processor.
  static void placeForWait(WorkerContext& context, int64_t marginNs,
                           int64_t spanNs) {
    const int32_t busy = context.busyCpu;
    const bool busyAllowed = busy >= 0 && busy < CPU_SETSIZE &&
                             CPU_ISSET(busy, &context.allowedCpus);
    const WaitPlace place =
        chooseWaitPlace(busy, CPU_COUNT(&context.allowedCpus), busyAllowed,
                        marginNs, spanNs);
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
};

// Reads the processors that the calling worker may run on into its context
// and, for a worker that its host started off the starter's processor
// (createWorkerThread, engine/common/realtime.h), adds that one back and
// takes the starter for the busy thread until the first call tells
// otherwise.
inline void noteWorkerCpus(WorkerContext& context, int32_t starterCpu) {
  CPU_ZERO(&context.allowedCpus);
  pthread_getaffinity_np(pthread_self(), sizeof context.allowedCpus,
                         &context.allowedCpus);
  context.busyCpu = starterCpu;
  if (starterCpu >= 0 && starterCpu < CPU_SETSIZE &&
      !CPU_ISSET(starterCpu, &context.allowedCpus)) {
    CPU_SET(starterCpu, &context.allowedCpus);
    context.placement = WaitPlace::kOffBusyCpu;
    context.placedCpu = starterCpu;
  }
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_DEADLINE_WAIT_H_
