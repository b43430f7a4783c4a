#include "engine/common/realtime.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>

namespace tikkel {

RealtimeOutcome requestRealtimeScheduling() {
  sched_param param = {};
  param.sched_priority = kWorkerPriority;
  // On Linux, process id 0 names the calling thread: only the worker
  // changes its policy, the host's threads keep theirs.
  RealtimeOutcome outcome;
  outcome.result = sched_setscheduler(0, kWorkerPolicy, &param);
  // The policy read back, not the request's result: a refused request
  // leaves the policy inherited from the creating thread.
  outcome.policy = sched_getscheduler(0);
  sched_param now = {};
  outcome.priority = sched_getparam(0, &now) == 0 ? now.sched_priority : 0;
  if (outcome.policy != SCHED_RR && outcome.policy != SCHED_FIFO) {
    // Real-time threads have no slack; a normal one gets the least there is
    // (1 ns; 0 would mean "back to the default").
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  return outcome;
}

int createWorkerThread(pthread_t* thread, void* (*routine)(void*), void* arg,
                       int32_t avoidCpu) {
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
  if (avoidCpu >= 0 && avoidCpu < CPU_SETSIZE &&
      pthread_getaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0 &&
      CPU_COUNT(&cpus) >= 2 && CPU_ISSET(avoidCpu, &cpus)) {
    CPU_CLR(avoidCpu, &cpus);
    placed = pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus) == 0;
  }
  int err = pthread_create(thread, &attr, routine, arg);
  if (err == EPERM) {
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    err = pthread_create(thread, &attr, routine, arg);
  }
  if (err == EINVAL && placed) {
    // Processors that the creator may use but the new thread may not (a
    // cpuset changed meanwhile, say): anywhere, then.
    pthread_attr_destroy(&attr);
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    err = pthread_create(thread, &attr, routine, arg);
  }
  pthread_attr_destroy(&attr);
  return err;
}

}  // namespace tikkel
