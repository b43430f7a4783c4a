#include "binding/common/lock_handoff.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "binding/common/interp_access.h"
#include "engine/common/clock.h"
#include "engine/common/cpu_relax.h"
#include "engine/common/wait.h"

namespace tikkel {
namespace {

// How long the main thread waits, with the lock let go, for the worker to
// take it; past that (another thread took it) it carries on as before.
constexpr int64_t kHandoffWaitNs = 1000 * kNanosPerMicro;
// The same for a worker gone to sleep on the lock, which the let-go wakes:
// on a busy host a sleeping thread can wake milliseconds late, and the
// ordinary way would cost it a switch interval (5 ms) all the same.
constexpr int64_t kSleeperWaitNs = 5000 * kNanosPerMicro;
// How long it then waits for the worker's call to end, so that taking the
// lock back does not mean sleeping on it and waking late; a longer call is
// waited for in the ordinary way.
constexpr int64_t kCallWaitNs = 50 * kNanosPerMicro;
// While the worker writes its lines, which can let go of the lock inside
// the write, or has asked again for a take that follows at once, the main
// thread does not take it back for up to this long: else the worker would
// wait for it a switch interval (5 ms on Python 3).
constexpr int64_t kWriteWaitNs = 2000 * kNanosPerMicro;
// How long the worker spins for the main thread to let go before it waits
// for the lock in the ordinary way (the main thread is in a long call into
// C, say).
constexpr int64_t kLetGoSpinNs = 30 * kNanosPerMicro;
// The takes one let-go serves at most: the worker's start lines, and its
// first call right after them.
constexpr int kMaxTakesPerLetGo = 2;
// How long the worker's start waits for the main thread to note itself.
constexpr int64_t kLearnWaitNs = 1000 * kNanosPerMicro;
// How long a fork waits for the main thread to take the lock back.
constexpr int64_t kForkWaitNs = 100 * kNanosPerMilli;
// How long a worker that is behind waits for another thread to take the
// lock it gave back.
constexpr int64_t kLetInNs = 50 * kNanosPerMicro;
// How long it then steps aside: as long as it was busy, within these.
constexpr int64_t kMinAsideNs = 20 * kNanosPerMicro;
constexpr int64_t kMaxAsideNs = 1000 * kNanosPerMicro;

// The hand-over's words. Every access is sequentially consistent: the
// protocol rests on store-then-load pairs across two words (the worker
// stores workerWaiting, then exchanges handoffQueued, while the handler
// stores handoffQueued, then loads workerWaiting; the handler stores
// mainLetGo, then loads forkPending, while a fork stores forkPending, then
// loads mainLetGo), and only a single total order of those accesses makes
// sure that at least one side of each pair sees the other's store.

// Written by the worker: set before it asks for the lock, cleared once it
// has it. Read by the handler.
std::atomic<bool> workerWaiting{false};
// Written by the worker: set while it holds the lock for a call.
std::atomic<bool> workerHolding{false};
// Written by the worker: counts the takes of the lock that it prepared
// (lockTaken). Read by the handler, which waits for it to change.
std::atomic<uint32_t> workerTakes{0};
// Written by the worker: set when it goes to sleep on the lock, waiting for
// a let-go that has not come yet; cleared once it has the lock, or
// withdraws. Read by the handler.
std::atomic<bool> workerAsleep{false};
// Written by the worker: set while it writes its lines, holding the lock.
std::atomic<bool> workerWriting{false};
// Written by the worker: set when it asks ahead of its deadline from the
// main thread's own processor, where it then sleeps until the let-go wakes
// it (engine/common/deadline_wait.h); cleared once it has the lock, or withdraws.
// Read by the handler, which wakes it after letting go.
std::atomic<bool> workerYields{false};
// Set by the handler once the main thread has let go of the lock, cleared
// before it takes it back: the worker takes the lock from then on without
// having to wait for it.
std::atomic<bool> mainReleased{false};
// A handover is queued among the interpreter's pending calls. At most one
// is, so that the queue (shared with the signal module) never fills. Set by
// the worker, cleared by the handler (and in a fork's child).
std::atomic<bool> handoffQueued{false};
// Set by the handler while the main thread, inside the interpreter's
// pending calls, has let go of the lock. A fork must not happen then: the
// child would inherit the interpreter's mark that pending calls are under
// way, and never run a pending call (or, before 3.8, a Python signal
// handler) again.
std::atomic<bool> mainLetGo{false};
// Set while a fork is being prepared; the handler does not let go then.
std::atomic<bool> forkPending{false};
// Since when a worker that is behind has been busy (see leaveLockToOthers).
// Written and read by the worker only.
std::atomic<int64_t> busySinceNs{0};
// The processor that the main thread ran its last hand-over on (-1 none).
// Written by the handler, read by the worker.
std::atomic<int32_t> busyCpu{-1};
// Did the worker's last call ask the main thread for the lock? Written and
// read by the worker only (under its call lock).
std::atomic<bool> askedMain{false};
// When the main thread last let go of the lock for the worker (written by
// the handler), and when the worker last asked for it (by the worker): the
// worker learns from the two how long before a deadline to ask.
std::atomic<int64_t> releasedAtNs{0};
std::atomic<int64_t> askedAtNs{0};
// Hand-overs in which the worker took the lock that the main thread let go
// of; for the test build's tikkelTestHandoffs().
std::atomic<uint32_t> handoffsDone{0};
// Was the main thread busy in Python at the worker's last take: holding the
// lock as the worker prepared, or letting go of it for the worker? Or did it
// start the worker (for the first take)? Then a lock that looks free may only
// be between two of its own holds (a write to a pipe, say), and the worker
// asks it all the same. Written by the worker (under its call lock) and by
// a start, holding the interpreter lock; read by the worker.
std::atomic<bool> mainWasBusy{false};
// Counts the main thread's let-goes. Written by the handler, read by the
// worker.
std::atomic<uint32_t> letGoes{0};
// For the test build's counts: does the worker's present take for a call
// have to come from the main thread's let-go (set as it prepares: it goes to
// sleep on a lock that the main thread holds, the hand-over available), the
// let-goes as it prepared or asked, and how its take came (set as it has the
// lock). A take that came the ordinary way is
// - a missed let-go if the main thread had let go for it meanwhile and
//   given up waiting: the host did not run the worker for milliseconds;
// - one before the hand-over if the hand-over was still queued: the main
//   thread gave the lock up by itself before it got to it (Python 2's
//   release at every periodic check, a blocking call), and the worker won;
// - else ordinary: the main thread was never asked, or refused.
// The calls made after each kind of take are counted. Written and read by
// the worker only (under its call lock).
std::atomic<bool> handoffExpected{false};
std::atomic<uint32_t> letGoesAtAsk{0};
enum class Take : uint8_t {
  kHandedOver,
  kOrdinary,
  kMissedLetGo,
  kBeforeHandoff
};
std::atomic<Take> lastTake{Take::kHandedOver};
std::atomic<uint32_t> ordinaryTakes{0};
std::atomic<uint32_t> missedLetGoes{0};
std::atomic<uint32_t> takesBeforeHandoff{0};

// A pending call: runs in the main thread, holding the lock, between two
// bytecodes. Lets go of the lock while the worker waits for it.
int handOverLock(void* /*unused*/) {
  handoffQueued.store(false);
  if (!workerWaiting.load()) return 0;
  busyCpu.store(sched_getcpu());
  mainLetGo.store(true);
  if (forkPending.load()) {
    mainLetGo.store(false);
    return 0;
  }
  letGoes.fetch_add(1);
  // Every take from here until the main thread takes the lock back is one
  // from its let-go: counted from before it lets go, since the worker may
  // take the lock the moment it is free.
  const uint32_t before = workerTakes.load();
  // When it lets go, stored before as well: a worker that shares this
  // processor and sleeps on the lock runs at once when it is let go, and
  // takes it before this thread runs again.
  releasedAtNs.store(monotonicNanos());
  PyThreadState* state = PyEval_SaveThread();
  releasedAtNs.store(monotonicNanos());
  mainReleased.store(true);
  // A worker that gave this processor up for the let-go runs again now
  // (for its wait, a wake-up that it spins the rest of the way after).
  if (workerYields.load()) wakeWaiters();
  uint32_t seen = before;
  for (int round = 0; round < kMaxTakesPerLetGo; ++round) {
    const int64_t start = monotonicNanos();
    while (workerTakes.load() == seen && workerWaiting.load() &&
           monotonicNanos() - start <
               (workerAsleep.load() ? kSleeperWaitNs : kHandoffWaitNs)) {
      cpuRelax();
    }
    // Not taken: withdrawn, or another thread has the lock.
    if (workerTakes.load() == seen) break;
    seen = workerTakes.load();
    const int64_t taken = monotonicNanos();
    while (workerHolding.load()) {
      const int64_t waited = monotonicNanos() - taken;
      // Longer while the worker writes its lines or has asked again.
      if (waited >= kCallWaitNs &&
          !((workerWriting.load() || workerWaiting.load()) &&
            waited < kWriteWaitNs)) {
        break;
      }
      cpuRelax();
    }
    // Asked again before it gave the lock back: its next take follows at
    // once (its first call, after its start lines).
    if (workerHolding.load() || !workerWaiting.load()) break;
  }
  handoffsDone.fetch_add(workerTakes.load() - before);
  mainReleased.store(false);
  PyEval_RestoreThread(state);
  mainLetGo.store(false);
  return 0;
}

// Queues the hand-over, or, if it is queued already (the main thread did
// not run Python since), makes the main thread notice it. Signals are
// blocked meanwhile: the signal module queues its own pending calls from
// its handler, and one that ran on this thread while it held the queue's
// lock could not queue its call.
void queueHandoff() {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  if (handoffQueued.exchange(true)) {
    nudgeMainThread();
  } else if (!queueMainThreadCall(handOverLock)) {
    handoffQueued.store(false);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Spins until `letGo()` holds or the bound has passed.
template <class Cond>
void spinFor(Cond letGo, int64_t boundNs) {
  const int64_t start = monotonicNanos();
  while (!letGo() && monotonicNanos() - start < boundNs) cpuRelax();
}

void pauseBriefly() {
  timespec ts = {0, 20 * kNanosPerMicro};
  nanosleep(&ts, nullptr);
}

// A worker that is behind calls back to back (interval 0, a slow-down).
// Asking for the lock again the moment it gave it back, at real-time
// priority, it would win it over a main thread still waking up (Python 2's
// lock goes to whoever asks first), or keep the main thread off a processor
// they share. So it first waits, briefly, until another thread has taken
// the lock, and then steps aside for as long as it was busy itself since it
// last did (its call and the rest of its tick), so that the other threads
// get about half of the lock and of a shared processor. It sleeps rather
// than spins meanwhile.
void leaveLockToOthers() {
  const int64_t busy = monotonicNanos() - busySinceNs.load();
  const int64_t start = monotonicNanos();
#if TIKKEL_KNOWS_LOCK_HOLDER
  while (lockHolder() == nullptr && monotonicNanos() - start < kLetInNs) {
    pauseBriefly();
  }
#else
  while (handoffAvailable() && !mainHoldsLock() &&
         monotonicNanos() - start < kLetInNs) {
    pauseBriefly();
  }
#endif
  const int64_t aside =
      busy < kMinAsideNs ? kMinAsideNs : busy > kMaxAsideNs ? kMaxAsideNs : busy;
  timespec ts = {0, static_cast<long>(aside)};
  nanosleep(&ts, nullptr);
  busySinceNs.store(monotonicNanos());
}

}  // namespace

// Asks the main thread for the lock, whose let-go the worker then spins for
// (not on the main thread's own processor) or waits for.
void askMainThread() {
  askedMain.store(true);
  letGoesAtAsk.store(letGoes.load());
  workerWaiting.store(true);
  askedAtNs.store(monotonicNanos());
  queueHandoff();
}

// Returns whether the main thread still holds the lock, so that the worker
// goes to sleep on it.
bool spinForLetGo(const WorkerContext& context) {
  const auto letGo = [] { return mainReleased.load() || !mainHoldsLock(); };
  if (CPU_COUNT(&context.allowedCpus) >= 2 &&
      context.placement != WaitPlace::kOnBusyCpu &&
      sched_getcpu() != context.busyCpu) {
    spinFor(letGo, kLetGoSpinNs);
  }
  const bool asleep = !letGo();
  workerAsleep.store(asleep);
  return asleep;
}

void announceHandoff(WorkerContext& context) {
  // On one processor the main thread could not let go before the worker
  // gave that processor up at its call.
  if (!handoffAvailable() || !mainHoldsLock() ||
      CPU_COUNT(&context.allowedCpus) < 2) {
    return;
  }
  workerYields.store(context.placement == WaitPlace::kOnBusyCpu);
  askMainThread();
  context.announced = true;
}

void withdrawHandoff(WorkerContext& context) {
  if (!context.announced) return;
  context.announced = false;
  workerYields.store(false);
  // A main thread that let go for this call stops waiting for it.
  workerWaiting.store(false);
  workerAsleep.store(false);
}

void prepareToTakeLock(WorkerContext& context, bool behind, bool forCall) {
  if (behind) {
    leaveLockToOthers();
  } else {
    // On time: the worker has just waited for its deadline, and is busy
    // from now on.
    busySinceNs.store(monotonicNanos());
  }
  if (!context.announced) letGoesAtAsk.store(letGoes.load());
  // The main thread busy in Python holds the lock, or is inside the
  // hand-over about to take it back; or was busy at the last take, and no
  // other thread holds the lock now.
  const bool available = handoffAvailable();
  const bool mainHolds =
      available && (mainHoldsLock() || mainLetGo.load());
  const bool mainBusy = mainHolds || (available && mainWasBusy.load() &&
                                      !otherThreadHoldsLock());
  mainWasBusy.store(mainHolds);
  // For the test build's count: a call that goes to sleep on a lock that
  // the main thread holds has to get it from the main thread's let-go.
  handoffExpected.store(forCall && mainHolds);
  if (context.announced) {
    // Asked before the deadline: the main thread has let go, or will soon
    // (or has blocked, and the lock is free).
    context.announced = false;
    handoffExpected.store(spinForLetGo(context) && forCall);
    return;
  }
  // Free: take it at once. Held by another thread: that thread lets go on
  // its own, and the main thread (blocked, perhaps) could not help; a
  // pending call left queued meanwhile would make other threads look at it
  // at every bytecode (before 3.9, where the flag is shared). Without the
  // hand-over (the main thread not known yet, or its words refused), the
  // lock is waited for in the ordinary way.
  askedMain.store(false);
  if (!mainBusy) return;
  // A worker confined to one processor shares it with the main thread: there
  // each hand-over costs the main thread several switches, so a worker that
  // is behind waits for the lock in the ordinary way. One that shares the
  // main thread's processor, confined or placed there for its wake-up,
  // does not spin (that would only keep the main thread from getting to its
  // next bytecode): it waits, and the main thread wakes it when it lets go.
  if (behind && CPU_COUNT(&context.allowedCpus) < 2) {
    handoffExpected.store(false);
    return;
  }
  askMainThread();
  handoffExpected.store(spinForLetGo(context) && forCall);
}

void continueHandoff(WorkerContext& context) {
  // Only while the main thread has let go for the present take: it then
  // stays let go for the next one. The call queued as well lets go again
  // should it have taken the lock back meanwhile.
  if (!mainLetGo.load()) return;
  askMainThread();
  context.announced = true;
}

bool noteStartingThread() {
  const bool main = onMainThread();
  mainWasBusy.store(main);
  return main;
}

void awaitHandoffSetUp() {
  const int64_t start = monotonicNanos();
  while (mainThreadBeingLearnt() && monotonicNanos() - start < kLearnWaitNs) {
    pauseBriefly();
  }
}

void lockTaken(WorkerContext& context) {
  // How long the main thread took to let go once asked, if it let go for
  // this take.
  const int64_t asked = askedAtNs.load();
  const int64_t released = releasedAtNs.load();
  context.preparedNs =
      askedMain.load() && mainLetGo.load() && released >= asked
          ? released - asked
          : -1;
  workerHolding.store(true);
  workerTakes.fetch_add(1);
  workerWaiting.store(false);
  workerAsleep.store(false);
  workerYields.store(false);
  // The main thread is inside the hand-over exactly while it has let go for
  // this take.
  const bool letGo = mainLetGo.load();
  lastTake.store(!handoffExpected.load() || letGo ? Take::kHandedOver
                 : letGoes.load() != letGoesAtAsk.load() ? Take::kMissedLetGo
                 : handoffQueued.load()                  ? Take::kBeforeHandoff
                                                         : Take::kOrdinary);
  handoffExpected.store(false);
  if (letGo) mainWasBusy.store(true);
}

void callTakesPlace() {
  switch (lastTake.load()) {
    case Take::kOrdinary:
      ordinaryTakes.fetch_add(1);
      break;
    case Take::kMissedLetGo:
      missedLetGoes.fetch_add(1);
      break;
    case Take::kBeforeHandoff:
      takesBeforeHandoff.fetch_add(1);
      break;
    case Take::kHandedOver:
      break;
  }
}

void lockGivenBack(WorkerContext& context) {
  workerHolding.store(false);
  // Where the worker waits next follows the thread it took the lock from
  // (engine/common/placement.h): the main thread's processor if the main thread
  // was busy and handed the lock over, none if it was not.
  context.busyCpu = askedMain.load() ? busyCpu.load() : -1;
}

void handoffBeforeFork() {
  forkPending.store(true);
  if (!mainLetGo.load()) return;
  // The main thread is inside the hand-over with the lock let go: let it
  // take the lock back and leave before the fork.
  const bool holding = holdsInterpreterLock();
  PyThreadState* state = holding ? PyEval_SaveThread() : nullptr;
  const int64_t start = monotonicNanos();
  while (mainLetGo.load() && monotonicNanos() - start < kForkWaitNs) {
    pauseBriefly();
  }
  if (holding) PyEval_RestoreThread(state);
}

void handoffAfterForkInParent() { forkPending.store(false); }

void writingLines(bool writing) { workerWriting.store(writing); }

#ifdef TIKKEL_TEST_HOOKS
// The test build only: how many hand-overs the worker took the lock in.
extern "C" __attribute__((visibility("default"))) unsigned int
tikkelTestHandoffs() {
  return handoffsDone.load();
}

// The test build only: how many calls went to sleep on a lock that the main
// thread held, the hand-over available, and got it the ordinary way, the
// main thread never having let go for them.
extern "C" __attribute__((visibility("default"))) unsigned int
tikkelTestOrdinaryTakes() {
  return ordinaryTakes.load();
}

// The test build only: how many such calls got the lock the ordinary way
// after the main thread had let go for them, waited and taken it back: the
// worker did not run in time (a loaded host).
extern "C" __attribute__((visibility("default"))) unsigned int
tikkelTestMissedLetGoes() {
  return missedLetGoes.load();
}

// The test build only: how many such calls got the lock the ordinary way
// while the hand-over was still queued: the main thread gave the lock up by
// itself before it got to it.
extern "C" __attribute__((visibility("default"))) unsigned int
tikkelTestTakesBeforeHandoff() {
  return takesBeforeHandoff.load();
}
#endif

void handoffAfterForkInChild() {
  forkPending.store(false);
  mainLetGo.store(false);
  mainReleased.store(false);
  workerWaiting.store(false);
  workerHolding.store(false);
  workerAsleep.store(false);
  workerWriting.store(false);
  workerYields.store(false);
  handoffQueued.store(false);
  busyCpu.store(-1);
  releasedAtNs.store(0);
  askedAtNs.store(0);
  forgetMainThreadAfterFork();
}

}  // namespace tikkel
