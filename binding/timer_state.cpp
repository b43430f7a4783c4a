/*
 * Defines the timer's shared state, constant-initialized to stopped with no callback.
 */
#include "binding/timer_state.h"

namespace tikkel {

std::atomic<int32_t> tikkelState{0};
std::atomic<int32_t> callbackSet{0};
std::atomic<uint32_t> tikkelMSecs{1000};
std::atomic<uint32_t> workerGeneration{0};
std::atomic<bool> hostFinalizing{false};
// Holds no valid handle before the first worker.
pthread_t thread;

}  // namespace tikkel
