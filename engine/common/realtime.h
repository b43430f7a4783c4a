// The workers' real-time scheduling: the request each worker makes for
// itself, and the creation of a worker thread at that policy.
#ifndef TIKKEL_ENGINE_COMMON_REALTIME_H_
#define TIKKEL_ENGINE_COMMON_REALTIME_H_

#include <pthread.h>
#include <sched.h>

#include <cstdint>

namespace tikkel {

// The policy and priority a worker asks for.
constexpr int kWorkerPolicy = SCHED_RR;
constexpr int kWorkerPriority = 50;

// What a worker's request obtained.
struct RealtimeOutcome {
  int result;    // the request's: 0 granted, -1 refused
  int policy;    // the policy the thread runs under now (-1 if unknown)
  int priority;  // and its priority there
};

// Asks for round-robin real-time scheduling at priority 50 for the calling
// thread alone. Nothing is retried; the thread keeps whatever policy it
// ends up with. A thread left without a real-time policy asks for the
// smallest timer slack instead, since the default slack of a normal thread
// (50 us) would be most of its lateness.
RealtimeOutcome requestRealtimeScheduling();

// Creates a detached worker thread on `routine`, off processor avoidCpu
// (-1 for anywhere) where the creating thread may run elsewhere.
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
// Returns pthread_create's result.
int createWorkerThread(pthread_t* thread, void* (*routine)(void*), void* arg,
                       int32_t avoidCpu);

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_REALTIME_H_
