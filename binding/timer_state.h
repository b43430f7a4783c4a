// The timer state shared by the module functions and the worker.
//
// The scalar words are atomics: host threads write them holding the
// interpreter lock, the worker reads them without it. No ordering between
// them is needed beyond each store becoming visible, so every access is
// sequentially consistent and nothing depends on more than that.
#ifndef TIKKEL_BINDING_TIMER_STATE_H_
#define TIKKEL_BINDING_TIMER_STATE_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace tikkel {

// 0 stopped, 1 running. Written by timeout_add (1 before it creates a worker,
// 0 again if the creation fails) and by stop (0); read by the worker before
// every tick. The worker never writes it.
extern std::atomic<int32_t> tikkelState;

// 1 once timeout_add has accepted a callback; never cleared. Read by the
// worker when it starts.
extern std::atomic<int32_t> callbackSet;

// The interval in milliseconds, initially 1000. Written by every accepted
// timeout_add; doubled by the worker's slow-down in one read-modify-write.
extern std::atomic<uint32_t> tikkelMSecs;

// The generation of the worker that may tick: timeout_add gives each worker
// it creates a new one. A worker whose generation is no longer current (a
// stop followed at once by a start) makes no further call and ends.
// Written by host threads under the interpreter lock; read by workers.
extern std::atomic<uint32_t> workerGeneration;

// Set by the exit hook once the interpreter has begun to shut down; never
// cleared. From then on no callback call starts.
extern std::atomic<bool> hostFinalizing;

// The handle of the most recently created worker (created detached).
extern pthread_t thread;

// May the worker of this generation start another tick?
inline bool workerCurrent(uint32_t generation) {
  return tikkelState.load() == 1 && workerGeneration.load() == generation &&
         !hostFinalizing.load();
}

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIMER_STATE_H_
