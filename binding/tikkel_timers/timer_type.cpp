#include "binding/tikkel_timers/timer_object.h"

#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#if !TIKKEL_PY3
#include <structseq.h>  // Python 3's Python.h includes it
#endif

#include "binding/common/interp_access.h"
#include "binding/common/lock_handoff.h"
#include "binding/tikkel_timers/python_worker.h"
#include "engine/common/clock.h"
#include "engine/common/realtime.h"
#include "engine/tikkel_timers/timer_stats.h"

namespace tikkel {
namespace {

#if TIKKEL_PY3
#define TIKKEL_TEXT_FROM_FORMAT PyUnicode_FromFormat
#define TIKKEL_TEXT_FROM_STRING PyUnicode_FromString
#else
#define TIKKEL_TEXT_FROM_FORMAT PyString_FromFormat
#define TIKKEL_TEXT_FROM_STRING PyString_FromString
#endif

// Python 3 reads a function's signature from the head of its documentation
// text ("name(...)\n--\n\n"); Python 2 shows the text as it is, so the
// signature stays its first line there.
#if TIKKEL_PY3
#define TIKKEL_DOC(signature, text) signature "\n--\n\n" text
#else
#define TIKKEL_DOC(signature, text) signature "\n\n" text
#endif

constexpr double kMaxIntervalSeconds =
    static_cast<double>(kMaxIntervalMicros) / 1e6;

const char kSkip[] = "skip";
const char kDouble[] = "double";

// --- values -----------------------------------------------------------------

// Reads an interval in seconds into whole microseconds. Returns false with
// TypeError (not a number) or ValueError (out of range) set.
bool readInterval(PyObject* value, int64_t* micros) {
  const char* const range =
      "interval must be from 0 to 2147483.647 seconds";
  bool integer = PyLong_Check(value) != 0;
#if !TIKKEL_PY3
  integer = integer || PyInt_Check(value);
#endif
  if (integer) {
    int overflow = 0;
    const long long seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (seconds == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || seconds < 0 ||
        seconds > kMaxIntervalMicros / 1000000) {
      PyErr_SetString(PyExc_ValueError, range);
      return false;
    }
    *micros = static_cast<int64_t>(seconds) * 1000000;
    return true;
  }
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "interval must be a number of seconds, not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  // (NaN fails every comparison.)
  if (!(seconds >= 0.0 && seconds <= kMaxIntervalSeconds + 1.0)) {
    PyErr_SetString(PyExc_ValueError, range);
    return false;
  }
  const int64_t rounded = static_cast<int64_t>(llround(seconds * 1e6));
  if (rounded > kMaxIntervalMicros) {
    PyErr_SetString(PyExc_ValueError, range);
    return false;
  }
  *micros = rounded;
  return true;
}

// Reads the overrun policy. Returns false with ValueError set.
bool readOverrun(PyObject* value, Overrun* overrun) {
  const char* text = nullptr;
#if TIKKEL_PY3
  if (PyUnicode_Check(value)) text = PyUnicode_AsUTF8(value);
#else
  if (PyString_Check(value)) text = PyString_AsString(value);
#endif
  if (text != nullptr && strcmp(text, kSkip) == 0) {
    *overrun = Overrun::kSkip;
    return true;
  }
  if (text != nullptr && strcmp(text, kDouble) == 0) {
    *overrun = Overrun::kDouble;
    return true;
  }
  PyErr_Clear();
  PyErr_SetString(PyExc_ValueError, "overrun must be 'skip' or 'double'");
  return false;
}

bool checkCallable(PyObject* callback) {
  if (PyCallable_Check(callback)) return true;
  PyErr_SetString(PyExc_TypeError, "callback must be callable");
  return false;
}

// A count as Python shows it: an int (on 2.7, a long only past an int's
// range, as 2.7's own counts are).
PyObject* countObject(uint64_t count) {
#if TIKKEL_PY3
  return PyLong_FromUnsignedLongLong(count);
#else
  return count <= static_cast<uint64_t>(PY_SSIZE_T_MAX)
             ? PyInt_FromSize_t(static_cast<size_t>(count))
             : PyLong_FromUnsignedLongLong(count);
#endif
}

// The scheduling in policyCode form, as stats() shows it.
PyObject* policyText(int32_t code) {
  if (code < 0) Py_RETURN_NONE;
  const int policy = code / 1000;
  const int priority = code % 1000;
  switch (policy) {
    case SCHED_RR:
      return TIKKEL_TEXT_FROM_FORMAT("SCHED_RR %d", priority);
    case SCHED_FIFO:
      return TIKKEL_TEXT_FROM_FORMAT("SCHED_FIFO %d", priority);
    case SCHED_OTHER:
      return TIKKEL_TEXT_FROM_STRING("SCHED_OTHER");
#ifdef SCHED_BATCH
    case SCHED_BATCH:
      return TIKKEL_TEXT_FROM_STRING("SCHED_BATCH");
#endif
#ifdef SCHED_IDLE
    case SCHED_IDLE:
      return TIKKEL_TEXT_FROM_STRING("SCHED_IDLE");
#endif
    default:
      return TIKKEL_TEXT_FROM_FORMAT("policy %d", policy);
  }
}

TimerObject* asTimer(PyObject* self) { return reinterpret_cast<TimerObject*>(self); }

// Under the control lock: the retired callback, to be given back once the
// lock is let go, if no call of it is under way any more.
PyObject* takeRetired(TimerObject* timer) {
  PyObject* retired = timer->retired;
  if (retired == nullptr || retired == timer->calling) return nullptr;
  timer->retired = nullptr;
  return retired;
}

void releaseRetired(TimerObject* timer) {
  PyObject* retired;
  {
    ControlLock lock;
    retired = takeRetired(timer);
  }
  Py_XDECREF(retired);
}

// --- the running timers ------------------------------------------------------

// The list of running timers, in start order, under the interpreter lock
// (and the control lock where there is none). Each holds a reference.
TimerObject* firstRunning = nullptr;
TimerObject* lastRunning = nullptr;
// The fork count (timersForkCount) the list belongs to: in a fork's child,
// the parent's list is given back at the child's first use of it.
uint32_t listForks = 0;

void link(TimerObject* timer) {
  Py_INCREF(timer);
  timer->listed = true;
  timer->previousRunning = lastRunning;
  timer->nextRunning = nullptr;
  if (lastRunning != nullptr) {
    lastRunning->nextRunning = timer;
  } else {
    firstRunning = timer;
  }
  lastRunning = timer;
}

// Takes the timer off the list; the caller gives back its reference once
// it has let go of the control lock.
void unlink(TimerObject* timer) {
  if (timer->previousRunning != nullptr) {
    timer->previousRunning->nextRunning = timer->nextRunning;
  } else {
    firstRunning = timer->nextRunning;
  }
  if (timer->nextRunning != nullptr) {
    timer->nextRunning->previousRunning = timer->previousRunning;
  } else {
    lastRunning = timer->previousRunning;
  }
  timer->previousRunning = timer->nextRunning = nullptr;
  timer->listed = false;
}

// In a fork's child (no timer runs there), the first time the module is
// used: the parent's list of running timers, and the reference that its
// worker held to the timer it was calling, are given back.
void settleAfterFork() {
  PyObject** timers = nullptr;
  size_t count = 0;
  PyObject* orphan = nullptr;
  {
    ControlLock lock;
    const uint32_t forks = timersForkCount();
    if (forks == listForks) return;
    listForks = forks;
    size_t listed = 0;
    for (TimerObject* t = firstRunning; t != nullptr; t = t->nextRunning) {
      ++listed;
    }
    // (Should there be no memory for the array, the references are kept:
    // the timers stay alive in the child, and nothing else goes wrong.)
    timers = static_cast<PyObject**>(malloc(sizeof(PyObject*) * (listed + 1)));
    TimerObject* t = firstRunning;
    while (t != nullptr) {
      TimerObject* next = t->nextRunning;
      t->previousRunning = t->nextRunning = nullptr;
      t->listed = false;
      if (timers != nullptr) timers[count++] = reinterpret_cast<PyObject*>(t);
      t = next;
    }
    firstRunning = lastRunning = nullptr;
    // Its call is not under way in the child.
    orphan = takeForkOrphan();
    if (orphan != nullptr) asTimer(orphan)->calling = nullptr;
  }
  for (size_t i = 0; i < count; ++i) Py_DECREF(timers[i]);
  free(timers);
  Py_XDECREF(orphan);
}

// --- the type ---------------------------------------------------------------

PyObject* Timer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"interval", "callback", "overrun", nullptr};
  PyObject* intervalArg = nullptr;
  PyObject* callback = nullptr;
  PyObject* overrunArg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:Timer",
                                   const_cast<char**>(keywords), &intervalArg,
                                   &callback, &overrunArg)) {
    return nullptr;
  }
  int64_t micros = 0;
  Overrun overrun = Overrun::kSkip;
  if (!readInterval(intervalArg, &micros) || !checkCallable(callback) ||
      (overrunArg != nullptr && !readOverrun(overrunArg, &overrun))) {
    return nullptr;
  }
  // Zeroed, and tracked by the collector once made: every field is valid as
  // zero until set below.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  TimerObject* timer = asTimer(self);
  new (&timer->core) TimerCore;
  new (&timer->stats) TimerStats;
  timer->core.object = self;
  timer->core.overrun = overrun;
  timer->core.intervalNs.store(micros * kNanosPerMicro);
  timer->core.stats = &timer->stats;
  timer->core.statsForks = timersForkCount();
  Py_INCREF(callback);
  timer->callback = callback;
  return self;
}

void Timer_dealloc(PyObject* self) {
  TimerObject* timer = asTimer(self);
  PyObject_GC_UnTrack(self);
  if (timer->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  Py_CLEAR(timer->retired);
  Py_CLEAR(timer->callback);
  Py_TYPE(self)->tp_free(self);
}

int Timer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(asTimer(self)->callback);
  Py_VISIT(asTimer(self)->retired);
  return 0;
}

int Timer_clear(PyObject* self) {
  Py_CLEAR(asTimer(self)->retired);
  Py_CLEAR(asTimer(self)->callback);
  return 0;
}

PyObject* Timer_repr(PyObject* self) {
  TimerObject* timer = asTimer(self);
  PyObject* interval = PyFloat_FromDouble(
      static_cast<double>(timer->core.intervalNs.load()) / kNanosPerSecond);
  if (interval == nullptr) return nullptr;
  PyObject* intervalText = PyObject_Repr(interval);
  Py_DECREF(interval);
  if (intervalText == nullptr) return nullptr;
#if TIKKEL_PY3
  PyObject* text = PyUnicode_FromFormat(
      "<tikkel_timers.Timer interval=%U overrun='%s' %s>", intervalText,
      timer->core.overrun == Overrun::kSkip ? kSkip : kDouble,
      timer->core.running.load() ? "running" : "stopped");
#else
  PyObject* text = PyString_FromFormat(
      "<tikkel_timers.Timer interval=%s overrun='%s' %s>",
      PyString_AsString(intervalText),
      timer->core.overrun == Overrun::kSkip ? kSkip : kDouble,
      timer->core.running.load() ? "running" : "stopped");
#endif
  Py_DECREF(intervalText);
  return text;
}

// --- attributes -------------------------------------------------------------

PyObject* Timer_get_interval(PyObject* self, void* /*closure*/) {
  return PyFloat_FromDouble(
      static_cast<double>(asTimer(self)->core.intervalNs.load()) /
      kNanosPerSecond);
}

int Timer_set_interval(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the interval cannot be deleted");
    return -1;
  }
  int64_t micros = 0;
  if (!readInterval(value, &micros)) return -1;
  // From the next deadline on: the worker reads it as it queues the timer
  // after a call.
  asTimer(self)->core.intervalNs.store(micros * kNanosPerMicro);
  return 0;
}

PyObject* Timer_get_callback(PyObject* self, void* /*closure*/) {
  PyObject* callback;
  {
    ControlLock lock;
    callback = asTimer(self)->callback;
    Py_XINCREF(callback);
  }
  if (callback == nullptr) Py_RETURN_NONE;
  return callback;
}

int Timer_set_callback(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the callback cannot be deleted");
    return -1;
  }
  if (!checkCallable(value)) return -1;
  TimerObject* timer = asTimer(self);
  PyObject* done = nullptr;
  PyObject* previous;
  Py_INCREF(value);
  {
    ControlLock lock;
    done = takeRetired(timer);
    previous = timer->callback;
    timer->callback = value;
    // A call of it under way: kept until a later use of the timer. (A
    // callback retired already is the one being called, since any other
    // was taken out just now: this is a second reference to it, set back
    // meanwhile, which may go now.)
    if (previous != nullptr && previous == timer->calling &&
        timer->retired == nullptr) {
      timer->retired = previous;
      previous = nullptr;
    }
  }
  // Given back here, on the thread that replaced it, once no longer under
  // the control lock (it may run any code).
  Py_XDECREF(previous);
  Py_XDECREF(done);
  return 0;
}

PyObject* Timer_get_overrun(PyObject* self, void* /*closure*/) {
  return TIKKEL_TEXT_FROM_STRING(
      asTimer(self)->core.overrun == Overrun::kSkip ? kSkip : kDouble);
}

PyObject* Timer_get_running(PyObject* self, void* /*closure*/) {
  return PyBool_FromLong(asTimer(self)->core.running.load() ? 1 : 0);
}

PyGetSetDef timerGetSet[] = {
    {const_cast<char*>("interval"), Timer_get_interval, Timer_set_interval,
     const_cast<char*>(
         "Seconds between deadlines (a float, kept to the microsecond).\n\n"
         "May be set while the timer runs, to an int or a float from 0 to\n"
         "2147483.647: the deadline being waited for stays, the new interval\n"
         "counts from the next one. Under overrun=\"double\" a slow-down\n"
         "doubles it."),
     nullptr},
    {const_cast<char*>("callback"), Timer_get_callback, Timer_set_callback,
     const_cast<char*>(
         "The callable called at each deadline, with no arguments.\n\n"
         "May be set while the timer runs: the next call goes to the new one."),
     nullptr},
    {const_cast<char*>("overrun"), Timer_get_overrun, nullptr,
     const_cast<char*>(
         "\"skip\" or \"double\": what a call that ends after the next\n"
         "deadline does (read-only)."),
     nullptr},
    {const_cast<char*>("running"), Timer_get_running, nullptr,
     const_cast<char*>("True from start() until stop() (read-only)."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr} /* sentinel */
};

// --- methods ----------------------------------------------------------------

PyObject* Timer_start(PyObject* self, PyObject* /*unused*/) {
  TimerObject* timer = asTimer(self);
  settleAfterFork();
  releaseRetired(timer);
  // The hand-over needs to know the main thread: a no-op once it does.
  learnMainThread();
  noteTimersInterpreter();
  int err;
  {
    ControlLock lock;
    if (timer->core.running.load()) {
      err = kAlreadyRunning;
    } else {
      const bool main = onMainThread();
      // A start by the main thread: it is busy in Python for the first call,
      // which comes at once.
      if (main) noteStartingThread();
      if (timer->core.statsForks != timersForkCount()) {
        // In a fork's child: words that the parent's threads left mid-way
        // (a reader holding the worker off) start afresh before a worker
        // here writes.
        timer->core.stats->afterFork();
        timer->core.statsForks = timersForkCount();
      }
      // (The statistics begin a new period there, once nothing can refuse
      // the start.)
      err = startTimerCore(&timer->core, main);
      if (err == 0) link(timer);
    }
  }
  switch (err) {
    case 0:
      Py_RETURN_NONE;
    case kAlreadyRunning:
      PyErr_SetString(PyExc_RuntimeError, "the timer is running already");
      return nullptr;
    case kRefusedAtExit:
      PyErr_SetString(PyExc_RuntimeError,
                      "cannot start a timer at interpreter shutdown");
      return nullptr;
    case ENOMEM:
      return PyErr_NoMemory();
    default:
      errno = err;
      PyErr_SetFromErrno(PyExc_RuntimeError);
      return nullptr;
  }
}

PyObject* Timer_stop(PyObject* self, PyObject* /*unused*/) {
  TimerObject* timer = asTimer(self);
  settleAfterFork();
  releaseRetired(timer);
  bool listed = false;
  {
    ControlLock lock;
    stopTimerCore(&timer->core);
    listed = timer->listed;
    if (listed) unlink(timer);
  }
  // The list's reference; the caller holds one of its own.
  if (listed) Py_DECREF(self);
  Py_RETURN_NONE;
}

PyObject* Timer_join(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"timeout", nullptr};
  PyObject* timeoutArg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:join",
                                   const_cast<char**>(keywords), &timeoutArg)) {
    return nullptr;
  }
  TimerObject* timer = asTimer(self);
  int64_t until = INT64_MAX;
  if (timeoutArg != Py_None) {
    const double seconds = PyFloat_AsDouble(timeoutArg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    if (seconds != seconds) {
      PyErr_SetString(PyExc_ValueError, "timeout must not be NaN");
      return nullptr;
    }
    const int64_t now = monotonicNanos();
    const double left = seconds <= 0.0 ? 0.0 : seconds * kNanosPerSecond;
    until = left >= static_cast<double>(INT64_MAX - now)
                ? INT64_MAX
                : now + static_cast<int64_t>(left);
  }
  if (insideCallOf(&timer->core)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot join a timer from inside its own callback");
    return nullptr;
  }
  joinBegins();
  PyObject* result = nullptr;
  for (;;) {
    const uint32_t sequence = joinSequence();
    if (!timerBusy(&timer->core)) {
      result = Py_True;
      break;
    }
    if (monotonicNanos() >= until) {
      result = Py_False;
      break;
    }
    Py_BEGIN_ALLOW_THREADS
    awaitJoinChange(sequence, until);
    Py_END_ALLOW_THREADS
    // A signal's Python handler runs now (KeyboardInterrupt ends the join):
    // after every wake, not only one that the signal interrupted, since a
    // signal that comes while the thread waits for the interpreter lock
    // (Py_END_ALLOW_THREADS) only raises the interpreter's flag.
    if (PyErr_CheckSignals() != 0) break;
  }
  joinEnds();
  if (result == nullptr) return nullptr;
  if (result == Py_True) releaseRetired(timer);
  Py_INCREF(result);
  return result;
}

PyObject* Timer_stats(PyObject* self, PyObject* /*unused*/) {
  TimerObject* timer = asTimer(self);
  releaseRetired(timer);
  const StatsSummary s = timer->core.stats->summary();
  PyObject* record = PyStructSequence_New(&TimerStatsType);
  if (record == nullptr) return nullptr;
  PyObject* items[] = {
      countObject(s.calls),
      countObject(s.missed),
      countObject(s.slowdowns),
      countObject(s.errors),
      PyFloat_FromDouble(s.lateP50),
      PyFloat_FromDouble(s.lateP90),
      PyFloat_FromDouble(s.lateP99),
      PyFloat_FromDouble(s.lateP999),
      PyFloat_FromDouble(s.lateMax),
      PyFloat_FromDouble(s.runP50),
      PyFloat_FromDouble(s.runP99),
      PyFloat_FromDouble(s.runMax),
      Timer_get_interval(self, nullptr),
      policyText(timer->core.policy.load(std::memory_order_relaxed)),
  };
  bool failed = false;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof items / sizeof *items);
       ++i) {
    if (items[i] == nullptr) {
      failed = true;
      items[i] = Py_None;
      Py_INCREF(Py_None);
    }
    PyStructSequence_SET_ITEM(record, i, items[i]);
  }
  if (failed) {
    Py_DECREF(record);
    return nullptr;
  }
  return record;
}

PyObject* Timer_reset_stats(PyObject* self, PyObject* /*unused*/) {
  asTimer(self)->core.stats->beginPeriod();
  Py_RETURN_NONE;
}

PyObject* Timer_enter(PyObject* self, PyObject* /*unused*/) {
  PyObject* started = Timer_start(self, nullptr);
  if (started == nullptr) return nullptr;
  Py_DECREF(started);
  Py_INCREF(self);
  return self;
}

PyObject* Timer_exit(PyObject* self, PyObject* /*args*/) {
  PyObject* stopped = Timer_stop(self, nullptr);
  if (stopped == nullptr) return nullptr;
  Py_DECREF(stopped);
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* joined = Timer_join(self, empty, nullptr);
  Py_DECREF(empty);
  if (joined == nullptr) return nullptr;
  Py_DECREF(joined);
  Py_RETURN_NONE;  // the block's exception, if any, goes on
}

PyMethodDef timerMethods[] = {
    {"start", Timer_start, METH_NOARGS,
     TIKKEL_DOC("start($self, /)",
                "Start the timer: the first call comes at once, then one at\n"
                "each grid point start + k * interval.\n\n"
                "Raises RuntimeError if the timer is running already. A\n"
                "stopped timer starts again on a new grid from that moment;\n"
                "its statistics begin again.")},
    {"stop", Timer_stop, METH_NOARGS,
     TIKKEL_DOC("stop($self, /)",
                "Stop the timer; returns at once.\n\n"
                "No call of the timer starts after it returns; a call under\n"
                "way on another thread finishes. Inside the callback, no\n"
                "further call comes. On a stopped timer it does nothing.")},
    {"join", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Timer_join)),
     METH_VARARGS | METH_KEYWORDS,
     TIKKEL_DOC("join($self, /, timeout=None)",
                "Wait until the timer is stopped and no call of it is under\n"
                "way.\n\n"
                "Returns True, or False once timeout seconds have passed\n"
                "first. Raises RuntimeError inside the timer's own callback.")},
    {"stats", Timer_stats, METH_NOARGS,
     TIKKEL_DOC("stats($self, /)",
                "The timer's calls since its last start() or reset_stats(),\n"
                "as a TimerStats record.")},
    {"reset_stats", Timer_reset_stats, METH_NOARGS,
     TIKKEL_DOC("reset_stats($self, /)",
                "Start the counts and the lateness figures again.")},
    {"__enter__", Timer_enter, METH_NOARGS,
     TIKKEL_DOC("__enter__($self, /)", "Start the timer and return it.")},
    {"__exit__", Timer_exit, METH_VARARGS,
     TIKKEL_DOC("__exit__($self, *exc_info, /)",
                "Stop the timer and join it.")},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

// --- the statistics' record ---------------------------------------------------

PyStructSequence_Field statsFields[] = {
    {const_cast<char*>("calls"), const_cast<char*>("calls made")},
    {const_cast<char*>("missed"),
     const_cast<char*>("deadlines passed over after calls that overran "
                       "(\"skip\")")},
    {const_cast<char*>("slowdowns"),
     const_cast<char*>("times the interval was doubled (\"double\")")},
    {const_cast<char*>("errors"),
     const_cast<char*>("calls whose callback raised")},
    {const_cast<char*>("late_p50"),
     const_cast<char*>("median lateness of a call's start against its "
                       "deadline, in microseconds")},
    {const_cast<char*>("late_p90"),
     const_cast<char*>("90th percentile of the lateness, us")},
    {const_cast<char*>("late_p99"),
     const_cast<char*>("99th percentile of the lateness, us")},
    {const_cast<char*>("late_p999"),
     const_cast<char*>("99.9th percentile of the lateness, us")},
    {const_cast<char*>("late_max"),
     const_cast<char*>("the largest lateness, us")},
    {const_cast<char*>("run_p50"),
     const_cast<char*>("median running time of the callback, us")},
    {const_cast<char*>("run_p99"),
     const_cast<char*>("99th percentile of the running time, us")},
    {const_cast<char*>("run_max"),
     const_cast<char*>("the longest running time, us")},
    {const_cast<char*>("interval"),
     const_cast<char*>("the timer's interval now, in seconds")},
    {const_cast<char*>("policy"),
     const_cast<char*>("the scheduling of the worker that called the timer, "
                       "e.g. 'SCHED_RR 50' or 'SCHED_OTHER'; None before "
                       "any call")},
    {nullptr, nullptr} /* sentinel */
};

PyStructSequence_Desc statsDesc = {
    const_cast<char*>("tikkel_timers.TimerStats"),
    const_cast<char*>(
        "A timer's calls since its last start() or reset_stats(): counts,\n"
        "the lateness of each call's start against its own deadline and the\n"
        "callback's running time, in microseconds (percentiles within 1 %\n"
        "or 1 us), the interval and the worker's scheduling."),
    statsFields,
    14,
};

}  // namespace

PyTypeObject TimerType;
PyTypeObject TimerStatsType;

bool beginCall(TimerObject* timer, const CallTicket& ticket,
               PyObject** callback) {
  ControlLock lock;
  if (!ticketCurrent(ticket)) return false;
  timer->calling = timer->callback;
  *callback = timer->calling;
  return true;
}

void endCall(TimerObject* timer) {
  ControlLock lock;
  timer->calling = nullptr;
}

PyObject* runningTimers() {
  settleAfterFork();
  ControlLock lock;
  Py_ssize_t count = 0;
  for (TimerObject* t = firstRunning; t != nullptr; t = t->nextRunning) ++count;
  PyObject* list = PyList_New(count);
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (TimerObject* t = firstRunning; t != nullptr; t = t->nextRunning) {
    Py_INCREF(t);
    PyList_SET_ITEM(list, i++, reinterpret_cast<PyObject*>(t));
  }
  return list;
}

bool readyTimerTypes() {
  static bool ready = false;
  if (ready) return true;
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x03040000
  if (PyStructSequence_InitType2(&TimerStatsType, &statsDesc) != 0) {
    return false;
  }
#else
  PyStructSequence_InitType(&TimerStatsType, &statsDesc);
  if (PyErr_Occurred()) return false;
#endif
  TimerType.tp_name = "tikkel_timers.Timer";
  TimerType.tp_basicsize = sizeof(TimerObject);
  TimerType.tp_dealloc = Timer_dealloc;
  TimerType.tp_repr = Timer_repr;
  TimerType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  TimerType.tp_doc = TIKKEL_DOC(
      "Timer(interval, callback, overrun='skip')",
      "A periodic timer: calls callback() at once when started, then at\n"
      "every grid point start + k * interval, from the module's worker\n"
      "thread. A new timer is stopped.\n\n"
      "interval: seconds, an int or a float from 0 to 2147483.647, kept to\n"
      "the microsecond; 0 calls back to back, stepping aside for the\n"
      "program's other threads between calls.\n"
      "callback: any callable, called with no arguments; what it returns\n"
      "is dropped, what it raises goes to the interpreter's unraisable hook.\n"
      "overrun: what a call that ends after the next deadline does:\n"
      "\"skip\" keeps the grid, passing over (and counting as missed) the\n"
      "deadlines that went by; \"double\" doubles the interval.\n\n"
      "A running timer stays alive without a reference, until stop().\n"
      "With the statement, `with Timer(...) as t:` starts it and binds it\n"
      "to t; leaving the block stops and joins it.");
  TimerType.tp_traverse = Timer_traverse;
  TimerType.tp_clear = Timer_clear;
  TimerType.tp_weaklistoffset = offsetof(TimerObject, weakrefs);
  TimerType.tp_methods = timerMethods;
  TimerType.tp_getset = timerGetSet;
  TimerType.tp_new = Timer_new;
  if (PyType_Ready(&TimerType) != 0) return false;
  ready = true;
  return true;
}

}  // namespace tikkel
