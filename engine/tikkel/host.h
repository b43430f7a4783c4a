// What the worker asks of its host: the seam between the worker and the
// module binding. The binding defines these functions; the C++ tests define
// stand-ins, so that the worker runs without an interpreter.
#ifndef TIKKEL_ENGINE_TIKKEL_HOST_H_
#define TIKKEL_ENGINE_TIKKEL_HOST_H_

#include <atomic>
#include <cstdint>

#include "engine/common/worker_context.h"

namespace tikkel {

// Has a callback ever been accepted? Read once, when a worker starts.
bool hostHasCallback();

// The generation current now, for a worker started without one.
uint32_t hostCurrentGeneration();

// May the worker of this generation start another tick (the timer runs,
// the worker is not superseded, the host is not shutting down)?
bool hostMayTick(uint32_t generation);

// Has a newer start replaced the worker of this generation? A worker that
// was only stopped is not superseded. Asked before each doubling of the
// interval (engine/tikkel/tick_loop.h): a superseded worker leaves it to the new one.
bool hostSuperseded(uint32_t generation);

// The interval in milliseconds: the host stores it, the worker's slow-down
// doubles it.
std::atomic<uint32_t>& hostInterval();

// The processor that the thread which started the worker ran on, -1 if
// unknown. The host starts the worker off that processor where the worker
// may run elsewhere (it may still use it), and until a call tells it
// otherwise, the worker takes that thread for the busy one that it will take
// the lock from (engine/common/placement.h).
int32_t hostStarterCpu();

// Calls the callback once. `behind` says that the worker's last tick ended
// on or after its deadline, so it should not hurry other threads for the
// lock. Returns false, without calling, when the worker may no longer tick;
// the worker then ends.
bool hostCall(WorkerContext& context, bool behind);

// The next call is due soon (engine/common/lead.h): the host may begin to prepare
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

#endif  // TIKKEL_ENGINE_TIKKEL_HOST_H_
