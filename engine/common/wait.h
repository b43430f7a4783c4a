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

// A wake-up word: every wakeWaiters() on it changes it, and a waiter reads
// it before it tests whether it may still wait; its wait ends as soon as
// the word differs from what it read. Each worker waits on one: those that
// share the interpreter lock's hand-over (tikkel's and the Python timers'
// workers) on the default word, which the hand-over wakes too; the native
// timers' worker on a word of its own, so that nothing of the others'
// wakes it.
using WakeWord = std::atomic<uint32_t>;
WakeWord& defaultWakeWord();

// The word's sequence now.
uint32_t wakeSequence(WakeWord& word = defaultWakeWord());

// Ends the wait of every worker waiting on the word, which then tests its
// state again. Called by the host after it has stored the state change (a
// stop, a start that supersedes a worker, the interpreter shutting down, a
// fork).
void wakeWaiters(WakeWord& word = defaultWakeWord());

// Waits until the monotonic instant deadlineNs, and never returns before
// it, unless the wake-up word differs from `sequence` (read by the caller
// before it last tested its state): then it returns false at once.
// Returns true at the deadline. Sleeps until spinMargin() before the
// deadline and spins the rest; each sleep that ends by its timeout is
// recorded in `history`. A signal does not end the wait.
bool waitUntil(int64_t deadlineNs, uint32_t sequence, int64_t intervalNs,
               WakeHistory& history, WakeWord& word = defaultWakeWord());

// Sleeps, without a margin, until the monotonic instant untilNs or until the
// wake-up word differs from `sequence`, whichever comes first: a wait
// for something that another thread wakes it for, bounded by the deadline.
// Returns true once the instant has come, false when the sequence changed.
// A signal does not end the sleep. Records nothing: a sleep that another
// thread ends says nothing of how late the kernel wakes a sleep at its
// timeout.
bool sleepUntilWoken(int64_t untilNs, uint32_t sequence,
                     WakeWord& word = defaultWakeWord());

// Spins until the monotonic instant deadlineNs. Returns true then, false at
// once when the wake-up word differs from `sequence`.
bool spinUntil(int64_t deadlineNs, uint32_t sequence,
               WakeWord& word = defaultWakeWord());

// A futex wait on a word of the caller's: sleeps while `word` holds
// `expected`, until the monotonic instant untilNs at the latest.
enum class FutexWait { kWoken, kTimedOut, kInterrupted };
FutexWait futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected,
                         int64_t untilNs);
// Wakes every thread waiting on `word` (after the caller changed it).
void futexWakeAll(std::atomic<uint32_t>& word);

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_WAIT_H_
