#include "engine/common/wait.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "engine/common/clock.h"
#include "engine/common/cpu_relax.h"

namespace tikkel {
namespace {

// The default wake-up word. Every wake-up word is changed by each
// wakeWaiters() on it, and waiters sleep on it as a futex word.
// Sequentially consistent: a host stores its state change, then bumps the
// word; a waiter reads the word, then tests the state. Either the waiter
// sees the new state, or its futex wait finds the word changed.
WakeWord defaultWord{0};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

// The futex call whose timeout is this build's timespec: a 32-bit system
// built with a 64-bit time_t (_TIME_BITS=64) has the time64 call for it;
// the plain one there reads a 32-bit timespec, would drop the
// nanoseconds and end each sleep up to a second early.
#if defined(SYS_futex_time64)
constexpr long kFutexCall =
    sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long kFutexCall = SYS_futex;
#endif

timespec toTimespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
  return ts;
}

uint32_t* futexWord(std::atomic<uint32_t>& word) {
  return reinterpret_cast<uint32_t*>(&word);
}

// Sleeps until the monotonic instant wakeNs, or until the word no longer
// holds `sequence`. Returns 0 when the instant came, -1 otherwise. A signal
// resumes the sleep toward the same instant.
int sleepUntil(int64_t wakeNs, uint32_t sequence, WakeWord& word) {
  for (;;) {
    if (word.load() != sequence) return -1;
    const FutexWait r = futexWaitUntil(word, sequence, wakeNs);
    if (r == FutexWait::kTimedOut) return 0;
    // Woken, the word changed or a signal: test again.
    if (monotonicNanos() >= wakeNs && word.load() == sequence) return 0;
  }
}

}  // namespace

FutexWait futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected,
                         int64_t untilNs) {
  const timespec until = toTimespec(untilNs);
  // FUTEX_WAIT_BITSET takes an absolute timeout on CLOCK_MONOTONIC.
  const long r = syscall(kFutexCall, futexWord(word),
                         FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                         &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (r == 0) return FutexWait::kWoken;
  if (errno == ETIMEDOUT) return FutexWait::kTimedOut;
  if (errno == EINTR) return FutexWait::kInterrupted;
  return FutexWait::kWoken;  // EAGAIN: the word held another value already
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, futexWord(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
          INT_MAX, nullptr, nullptr, 0);
}

WakeWord& defaultWakeWord() { return defaultWord; }

uint32_t wakeSequence(WakeWord& word) { return word.load(); }

void wakeWaiters(WakeWord& word) {
  word.fetch_add(1);
  futexWakeAll(word);
}

bool waitUntil(int64_t deadlineNs, uint32_t sequence, int64_t intervalNs,
               WakeHistory& history, WakeWord& word) {
  const int64_t wakeNs = deadlineNs - spinMargin(history, intervalNs);
  int64_t now = monotonicNanos();
  if (now < wakeNs) {
    if (sleepUntil(wakeNs, sequence, word) != 0) return false;
    now = monotonicNanos();
    recordWake(history, now - wakeNs);
  }
  return spinUntil(deadlineNs, sequence, word);
}

bool sleepUntilWoken(int64_t untilNs, uint32_t sequence, WakeWord& word) {
  if (monotonicNanos() >= untilNs) return true;
  return sleepUntil(untilNs, sequence, word) == 0;
}

bool spinUntil(int64_t deadlineNs, uint32_t sequence, WakeWord& word) {
  while (monotonicNanos() < deadlineNs) {
    if (word.load(std::memory_order_relaxed) != sequence) return false;
    cpuRelax();
  }
  return true;
}

}  // namespace tikkel
