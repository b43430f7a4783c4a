// Sleeping to a deadline of the timer's clock.
#ifndef TIKKEL_ENGINE_SLEEP_H_
#define TIKKEL_ENGINE_SLEEP_H_

#include <cstdint>

namespace tikkel {

// Blocks until the clock reads `deadline` (clock milliseconds), that is
// until the monotonic instant epoch + deadline ms, not a moment before it.
// The sleep aims at that absolute instant, so neither the caller's own delay
// nor an interruption by a signal moves the wake-up: an interrupted sleep
// resumes toward the same instant. Returns at once if the deadline has
// passed.
void millisleep(uint32_t deadline);

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_SLEEP_H_
