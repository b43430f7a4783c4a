// What one worker keeps between its calls: its own part and the part its
// host keeps for it (a thread state, lines not written yet, the processors
// it may run on). Every worker has one: the one-timer worker
// (engine/tikkel/), and the timer objects' workers (binding/tikkel_timers/).
#ifndef TIKKEL_ENGINE_COMMON_WORKER_CONTEXT_H_
#define TIKKEL_ENGINE_COMMON_WORKER_CONTEXT_H_

#include <sched.h>

#include <cstdint>

#include "engine/common/placement.h"

namespace tikkel {

// What one worker keeps: its generation, and what the host keeps for it
// between calls. Owned by the worker thread; the host touches it only from
// that thread.
struct WorkerContext {
  uint32_t generation = 0;
  // Started by the host with its generation (not through the exported
  // routine from elsewhere).
  bool startedByHost = false;
  // The host's per-worker state (an interpreter thread state, say), opaque
  // to the engine.
  void* hostState = nullptr;
  int hostToken = 0;
  // Lines printed by the worker that the host has not written yet (a host
  // that writes them only under its lock keeps them here until then).
  char pending[512] = {};
  uint32_t pendingLength = 0;
  // The processors this worker may run on (read when it starts).
  cpu_set_t allowedCpus;
  // The processor of the thread that the worker last took the lock from,
  // -1 if none: written by the host after each call.
  int32_t busyCpu = -1;
  // Where the worker waits now (engine/common/placement.h), and the busy
  // processor that its affinity was set for.
  WaitPlace placement = WaitPlace::kAnywhere;
  int32_t placedCpu = -1;
  // Set by the host when it has begun to prepare the next call
  // (hostAnnounceCall); cleared when the call, or the worker's end, uses or
  // withdraws it.
  bool announced = false;
  // How long the host's preparation for the last call took, from when it
  // began to when the lock was free to take; -1 if it did not prepare, or
  // could not tell. Written by the host in hostCall and hostWorkerReady.
  int64_t preparedNs = -1;
};

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_WORKER_CONTEXT_H_
