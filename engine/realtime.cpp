#include "engine/realtime.h"

#include <sched.h>
#include <stdio.h>

namespace tikkel {

constexpr int kWorkerPriority = 50;

void setUpRealtimeScheduling() {
  sched_param param = {};
  param.sched_priority = kWorkerPriority;
  // On Linux, process id 0 names the calling thread: only the worker
  // changes its policy, the host's threads keep theirs.
  const int sresult = sched_setscheduler(0, SCHED_RR, &param);
  printf("Reult for setscheduler %i\n", sresult);
  // The report rests on the policy read back, not on the request's result:
  // a refused request leaves the policy inherited from the creating thread.
  const int sched = sched_getscheduler(0);
  if (sched == SCHED_RR) {
    puts(" RR scheduler loaded ");
  } else if (sched == SCHED_FIFO) {
    puts(" FIFO scheudler loaded");
  } else {
    printf(" priority =  %d \n", sched);
  }
}

}  // namespace tikkel
