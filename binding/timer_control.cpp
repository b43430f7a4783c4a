#include "binding/timer_control.h"

#include <errno.h>
#include <sched.h>

#include "engine/host.h"
#include "engine/realtime.h"
#include "engine/wait.h"
#include "engine/worker.h"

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

// Creates the worker thread, detached (nothing joins a worker: its
// resources go back when it ends), and off the creating thread's processor
// (creatorCpu, -1 for anywhere) where it may run elsewhere.
//
// Where the process may, the thread starts under the worker's real-time
// policy already: under the creator's normal policy it would first wait for
// a processor behind the threads that run there, which beside a busy main
// thread took 2 to 4 ms here, before it could ask for its policy itself.
// Where that is refused, it starts under the creator's scheduling, and its
// own request decides as before. Started on the creator's processor, at
// real-time priority, it would take that processor from a creator that is
// about to hand it the lock until it moved itself elsewhere, and moving a
// running thread to an idle processor took up to 2.6 ms here.
int createWorker(void* arg, int32_t creatorCpu) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setschedpolicy(&attr, kWorkerPolicy);
  sched_param param = {};
  param.sched_priority = kWorkerPriority;
  pthread_attr_setschedparam(&attr, &param);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  bool placed = false;
  if (creatorCpu >= 0 && creatorCpu < CPU_SETSIZE &&
      pthread_getaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0 &&
      CPU_COUNT(&cpus) >= 2 && CPU_ISSET(creatorCpu, &cpus)) {
    CPU_CLR(creatorCpu, &cpus);
    placed = pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus) == 0;
  }
  int err = pthread_create(&thread, &attr, periodicTimer, arg);
  if (err == EPERM) {
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    err = pthread_create(&thread, &attr, periodicTimer, arg);
  }
  if (err == EINVAL && placed) {
    // Processors that the creator may use but the new thread may not (a
    // cpuset changed meanwhile, say): anywhere, then.
    pthread_attr_destroy(&attr);
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    err = pthread_create(&thread, &attr, periodicTimer, arg);
  }
  pthread_attr_destroy(&attr);
  return err;
}

}  // namespace

int startWorker(bool offStarterCpu) {
  newGeneration();
  tikkelState.store(1);
  // A previous worker still waiting out its interval ends now.
  wakeWaiters();

  workersAlive.fetch_add(1);
  const int32_t cpu = offStarterCpu ? sched_getcpu() : -1;
  starterCpu.store(cpu);
  const int err = createWorker(workerArgument(workerGeneration.load()), cpu);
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

// The worker's questions to its host (engine/host.h) that need no
// interpreter.

bool hostHasCallback() { return callbackSet.load() != 0; }

uint32_t hostCurrentGeneration() { return workerGeneration.load(); }

bool hostMayTick(uint32_t generation) {
  return tikkelState.load() == 1 && workerGeneration.load() == generation &&
         !hostFinalizing.load();
}

std::atomic<uint32_t>& hostInterval() { return tikkelMSecs; }

int32_t hostStarterCpu() { return starterCpu.load(); }

}  // namespace tikkel
