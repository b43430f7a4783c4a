// The loop of the worker that serves timer objects: one thread for every
// timer, waiting for the earliest deadline and calling the timers that are
// due, earliest deadline first.
//
// A template over its host, as the one-timer loop is (engine/tikkel/tick_loop.h),
// so that tests drive the very same loop with simulated time.
#ifndef TIKKEL_ENGINE_TIKKEL_TIMERS_DISPATCH_LOOP_H_
#define TIKKEL_ENGINE_TIKKEL_TIMERS_DISPATCH_LOOP_H_

#include <cstdint>

#include "engine/common/clock.h"

namespace tikkel {

// The earliest deadline queued, as the host reports it.
struct DueTimer {
  int64_t deadlineNs = 0;
  // The interval of the timer that is due then.
  int64_t intervalNs = 0;
  // Its call follows its last one at once (an interval of 0, a slow-down).
  bool backToBack = false;
};

// How long the worker may call without waiting for a deadline before it
// steps aside for the program's other threads: timers whose calls together
// take more than the time between their deadlines would otherwise keep the
// interpreter lock from them for good.
constexpr int64_t kMaxBusyNs = 1 * kNanosPerMilli;

// How long the worker stays after the last timer has stopped, so that a
// program that stops and starts timers does not create a thread each time.
constexpr int64_t kIdleLingerNs = 50 * kNanosPerMilli;

// Does the worker step aside before it takes the lock for `due`: a timer
// that calls back to back, as the one-timer worker does after a slow-down,
// or a worker that has called for kMaxBusyNs without waiting.
inline bool stepsAside(const DueTimer& due, int64_t busySinceNs,
                       int64_t nowNs) {
  return due.backToBack || nowNs - busySinceNs >= kMaxBusyNs;
}

// The shortest span the wait's budgets are reckoned on. A wait whose budget
// were a share of a shorter one would sleep until a few microseconds before
// its deadline (4 us at 100 us), and a wake-up is late by more than that as
// a rule: at sub-millisecond intervals the worker spins, for at most as long
// as at 1 ms, rather than miss its deadlines.
constexpr int64_t kMinWaitSpanNs = 1 * kNanosPerMilli;

// What the budgets of the wait for `due` are shares of: the time from the
// last deadline waited for, where that is shorter than the timer's interval
// (several timers: the worker waits once per deadline of any of them), else
// the interval (one timer, or the first wait after an idle spell); at least
// kMinWaitSpanNs.
inline int64_t waitSpan(const DueTimer& due, bool waitedBefore,
                        int64_t lastDeadlineNs) {
  int64_t span = due.intervalNs;
  if (waitedBefore) {
    const int64_t since = due.deadlineNs - lastDeadlineNs;
    if (since >= 0 && since < span) span = since;
  }
  return span < kMinWaitSpanNs ? kMinWaitSpanNs : span;
}

// Runs until host.mayRun() turns false or host.idle() says to end.
//
// The host provides:
//   bool mayRun();                  false once the interpreter shuts down
//   bool earliest(DueTimer* due);   the earliest deadline queued; false if
//                                   no timer is
//   int64_t now();                  the monotonic clock, nanoseconds
//   void waitFor(int64_t deadlineNs, int64_t spanNs);
//                                   waits for the deadline; may return early
//                                   once the queue has changed
//   int64_t callDue(bool stepAside);
//                                   takes the lock (first stepping aside if
//                                   told) and calls the timers that are due,
//                                   earliest deadline first; returns when it
//                                   had the lock
//   bool idle();                    no timer is queued: waits for one a
//                                   while; false ends the loop
template <class Host>
void dispatchLoop(Host& host) {
  bool waitedBefore = false;
  int64_t lastDeadlineNs = 0;
  int64_t busySinceNs = host.now();
  while (host.mayRun()) {
    DueTimer due;
    if (!host.earliest(&due)) {
      if (!host.idle()) return;
      waitedBefore = false;
      busySinceNs = host.now();
      continue;
    }
    const int64_t now = host.now();
    if (due.deadlineNs > now) {
      host.waitFor(due.deadlineNs, waitSpan(due, waitedBefore, lastDeadlineNs));
      waitedBefore = true;
      lastDeadlineNs = due.deadlineNs;
      busySinceNs = host.now();
      continue;
    }
    const bool aside = stepsAside(due, busySinceNs, now);
    const int64_t taken = host.callDue(aside);
    // Busy again from the end of the step aside.
    if (aside) busySinceNs = taken;
  }
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIKKEL_TIMERS_DISPATCH_LOOP_H_
