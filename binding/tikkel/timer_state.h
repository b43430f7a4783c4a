// The timer state shared by the module functions and the worker, and the
// start and stop of workers. Nothing here touches the interpreter, so the
// C++ tests drive it, worker threads and all, without one.
//
// The words are atomics with sequentially consistent accesses: host threads
// write them (holding the interpreter lock, and on a free-threaded build the
// control lock, which orders their writes among themselves), workers read
// them without it, but for the test before each call, which the worker makes
// under the same locks (binding/tikkel/worker_calls.cpp). Beyond each store becoming
// visible, two orderings matter: a state change is stored before the
// workers are woken (wakeWaiters), so that a woken worker sees it; and a
// start stores its generation before its interval, so that a superseded
// worker does not double the new interval (engine/tikkel/tick_loop.h).
#ifndef TIKKEL_BINDING_TIKKEL_TIMER_STATE_H_
#define TIKKEL_BINDING_TIKKEL_TIMER_STATE_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace tikkel {

// 0 stopped, 1 running. Written by startWorker (1 before it creates a
// worker, 0 again if the creation fails) and by stopTimer (0); read by the
// worker before every tick. The worker never writes it.
extern std::atomic<int32_t> tikkelState;

// 1 once timeout_add has accepted a callback; never cleared. Read by a
// worker when it starts.
extern std::atomic<int32_t> callbackSet;

// The interval in milliseconds, initially 1000. Written by every accepted
// timeout_add (by startWorker on a start, after the new generation); doubled
// by the worker's slow-down in one read-modify-write, which a superseded
// worker does not make. Read by the worker at each deadline.
extern std::atomic<uint32_t> tikkelMSecs;

// The generation of the worker that may tick: startWorker gives each worker
// it creates a new one, stored before the new interval (a worker that still
// finds its own generation before its doubling read the interval before
// that store: engine/tikkel/tick_loop.h). A worker whose generation is no longer
// current (a stop followed at once by a start) makes no further call, leaves
// the interval alone and ends.
extern std::atomic<uint32_t> workerGeneration;

// Set once the interpreter has begun to shut down (the exit hook); never
// cleared. From then on no callback call starts.
extern std::atomic<bool> hostFinalizing;

// The handle of the most recently created worker (created detached).
extern pthread_t thread;

// Workers created by startWorker that have not ended yet: the one ticking
// and those that are still ending. Written by startWorker and by each such
// worker at its very end (workerFinished).
extern std::atomic<int32_t> workersAlive;

// Creates a worker of a new generation that ticks every `msecs`, waking the
// previous one so that it ends at once. The generation is new before the
// interval is stored, and tikkelState is 1 before the thread exists, so that
// the worker finds it 1 at its first test, and 0 again if the creation
// fails (the interval stays stored). offStarterCpu: the starting thread will
// hand the worker the lock (a busy main thread): the worker starts off its
// processor, where it may. Returns pthread_create's result.
int startWorker(uint32_t msecs, bool offStarterCpu);

// The last step of a worker created by startWorker.
void workerFinished();

// Stops the timer: state 0, and the worker woken from its wait to end.
void stopTimer();

// From the exit hook: no callback call starts from now on.
void markHostFinalizing();

// In the child of a fork, which has no worker: a stopped timer.
void resetTimerAfterFork();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMER_STATE_H_
