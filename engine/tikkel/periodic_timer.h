// The timer's worker thread.
#ifndef TIKKEL_ENGINE_TIKKEL_PERIODIC_TIMER_H_
#define TIKKEL_ENGINE_TIKKEL_PERIODIC_TIMER_H_

#include <cstdint>

// The worker's start routine, exported under its plain name. `arg` carries
// the worker's generation (see hostMayTick) as an integer; null means the
// generation current when the worker starts, for a start from elsewhere
// than timeout_add.
extern "C" __attribute__((visibility("default"))) void* periodicTimer(
    void* arg);

namespace tikkel {

// The argument that gives a worker its generation.
inline void* workerArgument(uint32_t generation) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(generation));
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIKKEL_PERIODIC_TIMER_H_
