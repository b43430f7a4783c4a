// The worker's wait for its next deadline: a sleep that ends a learnt margin
// before the deadline, a spin for the rest, and a wake-up that stop and
// timeout_add can send so that a worker that may no longer tick ends at once
// instead of sleeping out its interval.
#ifndef TIKKEL_ENGINE_COMMON_WAIT_H_
#define TIKKEL_ENGINE_COMMON_WAIT_H_

#include <atomic>
#include <cstdint>

#include "engine/common/margin.h"

namespace tikkel {

// The wake-up sequence: a word that every wakeWaiters() changes. A waiter
// reads it before it tests whether it may still wait, and its wait ends as
// soon as the word differs from what it read.
uint32_t wakeSequence();

// Ends the wait of every waiting worker, which then tests its state again.
// Called by the host after it has stored the state change (a stop, a start
// that supersedes a worker, the interpreter shutting down, a fork).
void wakeWaiters();

// Waits until the monotonic instant deadlineNs, and never returns before
// it, unless the wake-up sequence differs from `sequence` (read by the
// caller before it last tested its state): then it returns false at once.
// Returns true at the deadline. Sleeps until spinMargin() before the
// deadline and spins the rest; each sleep that ends by its timeout is
// recorded in `history`. A signal does not end the wait.
bool waitUntil(int64_t deadlineNs, uint32_t sequence, int64_t intervalNs,
               WakeHistory& history);

// Sleeps, without a margin, until the monotonic instant untilNs or until the
// wake-up sequence differs from `sequence`, whichever comes first: a wait
// for something that another thread wakes it for, bounded by the deadline.
// Returns true once the instant has come, false when the sequence changed.
// A signal does not end the sleep. Records nothing: a sleep that another
// thread ends says nothing of how late the kernel wakes a sleep at its
// timeout.
bool sleepUntilWoken(int64_t untilNs, uint32_t sequence);

// Spins until the monotonic instant deadlineNs. Returns true then, false at
// once when the wake-up sequence differs from `sequence`.
bool spinUntil(int64_t deadlineNs, uint32_t sequence);

// A futex wait on a word of the caller's: sleeps while `word` holds
// `expected`, until the monotonic instant untilNs at the latest.
enum class FutexWait { kWoken, kTimedOut, kInterrupted };
FutexWait futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected,
                         int64_t untilNs);
// Wakes every thread waiting on `word` (after the caller changed it).
void futexWakeAll(std::atomic<uint32_t>& word);

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_WAIT_H_
