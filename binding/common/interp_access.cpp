#include "binding/common/interp_access.h"

#include <math.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "binding/common/interp_layout.h"

// How this interpreter line tells who holds the lock.
#if !TIKKEL_PY3 || PY_VERSION_HEX < 0x030C0000
#define TIKKEL_HOLDER_PUBLIC 1  // the current thread state is a global
#else
#define TIKKEL_HOLDER_PUBLIC 0
#endif
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x030D0000
#define TIKKEL_HOLDER_IN_THREAD_STATE 1  // the thread state's own "attached"
#else
#define TIKKEL_HOLDER_IN_THREAD_STATE 0
#endif
// Does a pending call from another thread need the main thread's flag
// raised by hand?
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
#define TIKKEL_RAISE_FLAG 1
#else
#define TIKKEL_RAISE_FLAG 0
#endif

namespace tikkel {
namespace {

// The state in which a thread holds the lock (_Py_THREAD_ATTACHED, 3.13 to
// 3.15).
constexpr int kAttached = 1;
// How often the main thread looks at the words again when they were too
// busy to judge (another request had raised the flag already).
constexpr int kMaxInconclusiveChecks = 16;

enum WordsState : int32_t { kUnchecked, kChecked, kRefused };

// The main thread's thread state, once it has noted itself; null before,
// and again in a fork's child until it has noted itself there. Written by
// the main thread's pending call (and a fork's child), read by the worker.
std::atomic<PyThreadState*> mainState{nullptr};
// The private words' check: written once by the main thread; read by all.
std::atomic<int32_t> words{kUnchecked};
// False on a free-threaded build running without its lock. Written by the
// main thread's pending call; read by the worker.
std::atomic<bool> lockInUse{true};
// A learning call is queued. Set by the queuing thread, cleared by the call.
std::atomic<bool> learnQueued{false};
// Inconclusive checks so far; the main thread's only.
int inconclusiveChecks = 0;

// The words, once checked (3.8 to 3.12; unused elsewhere). Written by the
// main thread before `words` turns kChecked; read by the worker after it has
// seen kChecked.
[[maybe_unused]] int* evalBreaker = nullptr;
[[maybe_unused]] int* gilLocked = nullptr;
[[maybe_unused]] void** gilLastHolder = nullptr;
// Where a thread state's "attached" word lies in it, once checked (3.13 on).
// Written and read as the words above.
[[maybe_unused]] ptrdiff_t attachedOffset = 0;

// The pending calls queued through queueMainThreadCall, and how many of them
// have started to run. Where the worker raises the main thread's flag by
// hand, a flag raised just after the main thread had already taken the
// calls, with none of ours left, would stay raised and slow every bytecode
// until something else lowered it: such a flag is followed by one more call,
// whose run lowers it.
std::atomic<uint32_t> callsQueued{0};
std::atomic<uint32_t> callsStarted{0};

// The argument of the check's own pending call.
[[maybe_unused]] char checkMarker;

[[maybe_unused]] int ignoreCall(void* /*unused*/) { return 0; }

[[maybe_unused]] int loadWord(const int* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

// Is thread state `state` attached, by its word that the check found?
[[maybe_unused]] bool attached(PyThreadState* state) {
  const int* word = reinterpret_cast<const int*>(
      reinterpret_cast<const char*>(state) + attachedOffset);
  return __atomic_load_n(word, __ATOMIC_ACQUIRE) == kAttached;
}

#if TIKKEL_PY3
// The interpreter's switch interval in microseconds, as its lock keeps it.
long switchIntervalMicros() {
  PyObject* get = PySys_GetObject(const_cast<char*>("getswitchinterval"));
  PyObject* seconds = get != nullptr ? PyObject_CallObject(get, nullptr) : nullptr;
  const double value = seconds != nullptr ? PyFloat_AsDouble(seconds) : -1.0;
  Py_XDECREF(seconds);
  PyErr_Clear();
  return value < 0 ? -1 : lround(value * 1e6);
}

// Does this interpreter run with its lock? Only a free-threaded build can
// run without one (sys._is_gil_enabled() is False there).
bool interpreterUsesLock() {
#ifdef Py_GIL_DISABLED
  PyObject* check = PySys_GetObject(const_cast<char*>("_is_gil_enabled"));
  PyObject* result = check != nullptr ? PyObject_CallObject(check, nullptr) : nullptr;
  const bool enabled = result == nullptr || PyObject_IsTrue(result) != 0;
  Py_XDECREF(result);
  PyErr_Clear();
  return enabled;
#else
  return true;
#endif
}
#else
bool interpreterUsesLock() { return true; }
#endif

enum class Check { kPassed, kFailed, kInconclusive };

// Checks the private words against what the public calls show, in the main
// thread (`self`), holding the lock, inside a pending call (so that the
// interpreter has just lowered its "calls to do" flag).
Check checkWords(PyThreadState* self) {
#if TIKKEL_PY3
  const int kind = tikkelLayoutKind();
#else
  const int kind = TIKKEL_LAYOUT_NONE;
#endif
  if (kind == TIKKEL_LAYOUT_NONE) return Check::kPassed;
#if TIKKEL_PY3
  if (kind == TIKKEL_LAYOUT_THREAD_STATE) {
    // The main thread, running this, must show as attached, and the copy of
    // the recursion limit after that word must be the public one. The
    // first alone would not tell: the words just before it read 1 as well
    // (the main thread's "whence"; from 3.14 on, "holds the lock").
    int* word = tikkelThreadAttached(self);
    const int* limit = tikkelThreadRecursionLimit(self);
    if (word == nullptr || limit == nullptr || loadWord(word) != kAttached ||
        loadWord(limit) != Py_GetRecursionLimit()) {
      return Check::kFailed;
    }
    attachedOffset =
        reinterpret_cast<char*>(word) - reinterpret_cast<char*>(self);
    return Check::kPassed;
  }
  PyInterpreterState* interp = self->interp;
  int* breaker = tikkelEvalBreaker(interp);
  const int* limit = tikkelRecursionLimit(interp);
  // A value known through a public call, beside the flag.
  if (breaker == nullptr || limit == nullptr ||
      loadWord(limit) != Py_GetRecursionLimit()) {
    return Check::kFailed;
  }
  int* locked = tikkelGilLocked(interp);
  void** holder = tikkelGilLastHolder(interp);
  if (kind == TIKKEL_LAYOUT_INTERP_GIL) {
    // This thread holds the lock, and the lock keeps the switch interval.
    const unsigned long* interval = tikkelGilInterval(interp);
    if (locked == nullptr || holder == nullptr || interval == nullptr ||
        loadWord(locked) != 1 ||
        __atomic_load_n(holder, __ATOMIC_RELAXED) != static_cast<void*>(self) ||
        static_cast<long>(*interval) != switchIntervalMicros()) {
      return Check::kFailed;
    }
  }
  // The flag must be down now and rise when this thread queues a call.
  if (loadWord(breaker) != 0) return Check::kInconclusive;
  if (Py_AddPendingCall(ignoreCall, &checkMarker) != 0) {
    return Check::kInconclusive;  // the queue is full
  }
  if (loadWord(breaker) != 1) return Check::kFailed;
  if (kind == TIKKEL_LAYOUT_RUNTIME_CEVAL &&
      !tikkelNewestPendingCallIs(ignoreCall, &checkMarker)) {
    return Check::kFailed;
  }
  evalBreaker = breaker;
  gilLocked = locked;
  gilLastHolder = holder;
  return Check::kPassed;
#else
  (void)self;
  return Check::kFailed;
#endif
}

bool queueLearning();

// The learning call: the main thread notes itself and checks the words.
int noteMainThread(void* /*unused*/) {
  learnQueued.store(false);
  PyThreadState* self = PyThreadState_Get();
  if (words.load() == kUnchecked) {
    const Check check = checkWords(self);
    if (check == Check::kInconclusive &&
        ++inconclusiveChecks < kMaxInconclusiveChecks) {
      queueLearning();  // look again at a quieter moment
      return 0;
    }
    words.store(check == Check::kPassed ? kChecked : kRefused);
  }
  lockInUse.store(interpreterUsesLock());
  mainState.store(self);
  return 0;
}

bool queueLearning() {
  if (learnQueued.exchange(true)) return true;
  if (Py_AddPendingCall(noteMainThread, nullptr) == 0) return true;
  learnQueued.store(false);
  return false;
}

// Runs a call queued by queueMainThreadCall: counts its start first.
int runQueuedCall(void* func) {
  callsStarted.fetch_add(1);
  return reinterpret_cast<int (*)(void*)>(func)(nullptr);
}

bool queueCall(int (*func)(void*)) {
  callsQueued.fetch_add(1);
  void* arg = reinterpret_cast<void*>(func);
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x03090000
  const int queued = tikkelPushPendingCall(runQueuedCall, arg);
#else
  const int queued = Py_AddPendingCall(runQueuedCall, arg);
#endif
  if (queued != 0) callsQueued.fetch_sub(1);
  return queued == 0;
}

}  // namespace

void learnMainThread() {
  if (mainState.load() != nullptr || words.load() == kRefused) return;
  queueLearning();
}

bool mainThreadBeingLearnt() {
  return learnQueued.load() && words.load() != kRefused;
}

bool handoffAvailable() {
  return mainState.load() != nullptr && words.load() == kChecked &&
         lockInUse.load();
}

bool mainHoldsLock() {
  PyThreadState* main = mainState.load();
#if TIKKEL_HOLDER_PUBLIC
  return main != nullptr && lockHolder() == main;
#elif TIKKEL_HOLDER_IN_THREAD_STATE
  return main != nullptr && attached(main);
#else
  return main != nullptr && loadWord(gilLocked) == 1 &&
         __atomic_load_n(gilLastHolder, __ATOMIC_ACQUIRE) ==
             static_cast<void*>(main);
#endif
}

bool otherThreadHoldsLock() {
  PyThreadState* main = mainState.load();
#if TIKKEL_HOLDER_PUBLIC
  PyThreadState* holder = lockHolder();
  return holder != nullptr && holder != main;
#elif TIKKEL_HOLDER_IN_THREAD_STATE
  (void)main;
  return false;
#else
  return loadWord(gilLocked) == 1 &&
         __atomic_load_n(gilLastHolder, __ATOMIC_ACQUIRE) !=
             static_cast<void*>(main);
#endif
}

bool onMainThread() {
  PyThreadState* main = mainState.load();
  return main == nullptr || main == PyThreadState_Get();
}

bool queueMainThreadCall(int (*func)(void*)) {
  if (!queueCall(func)) return false;
  nudgeMainThread();
  return true;
}

void nudgeMainThread() {
#if TIKKEL_RAISE_FLAG
  // Raised the way the interpreter's forced switch raises it; the main
  // thread lowers it again when it has run its pending calls. A release
  // store: the queue's "calls to do" word, stored just before, must not
  // become visible after the flag on a weakly ordered processor.
  __atomic_store_n(evalBreaker, 1, __ATOMIC_RELEASE);
  for (int i = 0; i < 3 && callsStarted.load() == callsQueued.load(); ++i) {
    // Every call of ours has started, perhaps before the flag rose: one
    // more, so that the main thread looks at (and lowers) the flag again.
    if (!queueCall(ignoreCall)) break;
    __atomic_store_n(evalBreaker, 1, __ATOMIC_RELEASE);
  }
#endif
}

#ifdef TIKKEL_TEST_HOOKS
// The test build only: what the hand-over knows, for the tests to read.
extern "C" __attribute__((visibility("default"))) const char*
tikkelTestHandoffState() {
  if (words.load() == kRefused) return "refused";
  if (mainState.load() == nullptr) return "unlearnt";
  if (!lockInUse.load()) return "no lock";
  return words.load() == kChecked ? "active" : "unchecked";
}
#endif

void forgetMainThreadAfterFork() {
  mainState.store(nullptr);
  learnQueued.store(false);
  callsQueued.store(0);
  callsStarted.store(0);
}

}  // namespace tikkel
