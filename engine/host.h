// What the worker asks of its host: the seam between the worker and the
// module binding. The binding defines these functions; the C++ tests define
// stand-ins, so that the worker runs without an interpreter.
#ifndef TIKKEL_ENGINE_HOST_H_
#define TIKKEL_ENGINE_HOST_H_

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "engine/placement.h"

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
  // Where the worker waits now (engine/placement.h), and the busy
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

// Has a callback ever been accepted? Read once, when a worker starts.
bool hostHasCallback();

// The generation current now, for a worker started without one.
uint32_t hostCurrentGeneration();

// May the worker of this generation start another tick (the timer runs,
// the worker is not superseded, the host is not shutting down)?
bool hostMayTick(uint32_t generation);

// Has a newer start replaced the worker of this generation? A worker that
// was only stopped is not superseded. Asked before each doubling of the
// interval (engine/tick_loop.h): a superseded worker leaves it to the new one.
bool hostSuperseded(uint32_t generation);

// The interval in milliseconds: the host stores it, the worker's slow-down
// doubles it.
std::atomic<uint32_t>& hostInterval();

// The processor that the thread which started the worker ran on, -1 if
// unknown. The host starts the worker off that processor where the worker
// may run elsewhere (it may still use it), and until a call tells it
// otherwise, the worker takes that thread for the busy one that it will take
// the lock from (engine/placement.h).
int32_t hostStarterCpu();

// Calls the callback once. `behind` says that the worker's last tick ended
// on or after its deadline, so it should not hurry other threads for the
// lock. Returns false, without calling, when the worker may no longer tick;
// the worker then ends.
bool hostCall(WorkerContext& context, bool behind);

// The next call is due soon (engine/lead.h): the host may begin to prepare
// it (ask a busy thread for the lock, say). The worker then calls hostCall,
// or ends.
void hostAnnounceCall(WorkerContext& context);

// Prints one line (text without its newline) on the host's standard output.
void hostPrint(WorkerContext& context, const char* line);

// The worker's set-up is done: its first clock reading follows, and its
// first call at once. The host writes the lines printed so far that it still
// keeps and makes ready what the calls need (waiting, bounded, for what it
// set up at the start to be done), so that none of it costs the first call;
// it may begin to prepare that call (sets context.announced, as
// hostAnnounceCall does).
void hostWorkerReady(WorkerContext& context);

// The worker ends: the host gives back what it kept for it.
void hostWorkerEnded(WorkerContext& context);

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_HOST_H_
