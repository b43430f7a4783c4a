#include "engine/worker.h"

#include <stdio.h>

#include "binding/callback_call.h"
#include "binding/timer_state.h"
#include "engine/clock.h"
#include "engine/realtime.h"
#include "engine/sleep.h"
#include "engine/tick_loop.h"

namespace tikkel {
namespace {

// The tick loop's host in the worker thread: the real clock, the real
// callback and the real sleep.
struct WorkerHost {
  uint32_t generation;
  WorkerSession session;

  bool running() const { return workerCurrent(generation); }
  bool call() { return callCallback(generation, session); }
  uint32_t now() const { return timestamp(); }
  void sleepUntil(uint32_t deadline) const { millisleep(deadline); }
  void reportSlowDown(uint32_t from, uint32_t to) const {
    printf("TIKKEL: Cannot keep up. Slowing timer from %li to %li\n",
           static_cast<long>(from), static_cast<long>(to));
  }
};

}  // namespace
}  // namespace tikkel

void* periodicTimer(void* arg) {
  using namespace tikkel;
  if (callbackSet.load() == 0) {
    puts("No callback set!");
    return nullptr;
  }
  const uint32_t generation =
      arg != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))
                     : workerGeneration.load();
  // Before the first clock reading, so that the set-up's time does not count
  // against the first interval.
  setUpRealtimeScheduling();
  WorkerHost host{generation, {}};
  tickLoop(host, tikkelMSecs);
  workerEnded(host.session);
  return nullptr;
}
