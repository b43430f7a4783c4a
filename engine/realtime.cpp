#include "engine/realtime.h"

#include <sched.h>
#include <stdio.h>
#include <sys/prctl.h>

namespace tikkel {

void setUpRealtimeScheduling(WorkerContext& context) {
  sched_param param = {};
  param.sched_priority = kWorkerPriority;
  // On Linux, process id 0 names the calling thread: only the worker
  // changes its policy, the host's threads keep theirs.
  const int sresult = sched_setscheduler(0, kWorkerPolicy, &param);
  char line[64];
  snprintf(line, sizeof line, "Reult for setscheduler %i", sresult);
  hostPrint(context, line);
  // The report rests on the policy read back, not on the request's result:
  // a refused request leaves the policy inherited from the creating thread.
  const int sched = sched_getscheduler(0);
  if (sched == SCHED_RR) {
    hostPrint(context, " RR scheduler loaded ");
  } else if (sched == SCHED_FIFO) {
    hostPrint(context, " FIFO scheudler loaded");
  } else {
    snprintf(line, sizeof line, " priority =  %d ", sched);
    hostPrint(context, line);
    // Real-time threads have no slack; a normal one gets the least there is
    // (1 ns; 0 would mean "back to the default").
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
}

}  // namespace tikkel
