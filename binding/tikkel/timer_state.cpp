#include "binding/tikkel/timer_state.h"

#include <sched.h>

#include "engine/tikkel/host.h"
#include "engine/common/realtime.h"
#include "engine/common/wait.h"
#include "engine/tikkel/periodic_timer.h"

namespace tikkel {

std::atomic<int32_t> tikkelState{0};
std::atomic<int32_t> callbackSet{0};
std::atomic<uint32_t> tikkelMSecs{1000};
std::atomic<uint32_t> workerGeneration{0};
std::atomic<bool> hostFinalizing{false};
std::atomic<int32_t> workersAlive{0};
pthread_t thread;

namespace {

// The processor of the thread in the last startWorker. Written there, read
// by the worker it created, as a hint only: no ordering is needed.
std::atomic<int32_t> starterCpu{-1};

void newGeneration() {
  uint32_t generation = workerGeneration.load() + 1;
  if (generation == 0) generation = 1;  // 0 never names a worker
  workerGeneration.store(generation);
}

}  // namespace

int startWorker(uint32_t msecs, bool offStarterCpu) {
  // The generation first: a superseded worker about to double the interval
  // either finds it new, or doubles the old interval before this store
  // overwrites it (engine/tikkel/tick_loop.h).
  newGeneration();
  tikkelMSecs.store(msecs);
  tikkelState.store(1);
  // A previous worker still waiting out its interval ends now.
  wakeWaiters();

  workersAlive.fetch_add(1);
  const int32_t cpu = offStarterCpu ? sched_getcpu() : -1;
  starterCpu.store(cpu);
  const int err = createWorkerThread(&thread, periodicTimer,
                                     workerArgument(workerGeneration.load()), cpu);
  if (err != 0) {
    tikkelState.store(0);
    workersAlive.fetch_sub(1);
  }
  return err;
}

void workerFinished() { workersAlive.fetch_sub(1); }

void stopTimer() {
  tikkelState.store(0);
  wakeWaiters();
}

void markHostFinalizing() {
  hostFinalizing.store(true);
  wakeWaiters();
}

void resetTimerAfterFork() {
  tikkelState.store(0);
  // The parent's workers do not exist in the child.
  workersAlive.store(0);
  newGeneration();
}

// The worker's questions to its host (engine/tikkel/host.h) that need no
// interpreter.

bool hostHasCallback() { return callbackSet.load() != 0; }

uint32_t hostCurrentGeneration() { return workerGeneration.load(); }

bool hostMayTick(uint32_t generation) {
  return tikkelState.load() == 1 && workerGeneration.load() == generation &&
         !hostFinalizing.load();
}

bool hostSuperseded(uint32_t generation) {
  return workerGeneration.load() != generation;
}

std::atomic<uint32_t>& hostInterval() { return tikkelMSecs; }

int32_t hostStarterCpu() { return starterCpu.load(); }

}  // namespace tikkel
