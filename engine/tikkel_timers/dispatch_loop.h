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

// The CPU a call of the NativeTimers' worker may cost: 30 % of a core at an
// interval of 100 us, what a sleep, its wake-up and the margin's spin cost
// one timer there on a virtual machine (the sleep and its wake-up alone,
// 15 us). Where the calls come closer together than that on average, a
// sleep between them saves nothing worth having: spinning through the gap
// costs no more per call, and no call pays a late wake-up, which a busy
// host's recurring stalls make 40 to 130 us late once every 10 ms (at
// 100 us, one call in a hundred).
constexpr int64_t kSpinPerCallNs = 30 * kNanosPerMicro;

// The latest calls' start times, newest last: how many calls came in a
// recent stretch of time.
constexpr uint32_t kRecentCalls = 32;
struct RecentCalls {
  int64_t startNs[kRecentCalls] = {};
  uint32_t count = 0;  // calls held, up to kRecentCalls
  uint32_t next = 0;   // where the next one goes
};

inline void noteCall(RecentCalls& recent, int64_t startNs) {
  recent.startNs[recent.next] = startNs;
  recent.next = (recent.next + 1) % kRecentCalls;
  if (recent.count < kRecentCalls) ++recent.count;
}

// Does the worker spin, rather than sleep, through the gapNs from nowNs to
// its next deadline? Where the calls in a stretch as long as the gap right
// before it number at least one for each kSpinPerCallNs of it: spinning
// through it then costs at most kSpinPerCallNs for each call of that
// stretch. A gap longer than kRecentCalls such calls cover is slept. Only
// the NativeTimers' worker asks: it holds no lock that another thread
// waits for, so that its spin keeps nobody from anything but its own
// processor.
inline bool spinsThrough(const RecentCalls& recent, int64_t nowNs,
                         int64_t gapNs) {
  if (gapNs <= 0) return true;
  const int64_t needed = (gapNs + kSpinPerCallNs - 1) / kSpinPerCallNs;
  if (needed > static_cast<int64_t>(recent.count)) return false;
  const uint32_t k = static_cast<uint32_t>(needed);  // the k-th latest call
  const int64_t kth =
      recent.startNs[(recent.next + kRecentCalls - k) % kRecentCalls];
  return nowNs - kth <= gapNs;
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
