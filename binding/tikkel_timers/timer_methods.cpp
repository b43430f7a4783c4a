#include "binding/tikkel_timers/timer_methods.h"

#include <errno.h>

#include <new>

#include "binding/common/interp_access.h"
#include "binding/common/lock_handoff.h"
#include "binding/tikkel_timers/python_worker.h"
#include "binding/tikkel_timers/running_list.h"
#include "binding/tikkel_timers/stats_record.h"
#include "binding/tikkel_timers/timer_args.h"
#include "engine/common/clock.h"

namespace tikkel {
namespace {

// The longest a join waits on the main thread before it looks at the
// signals again.
constexpr int64_t kJoinSliceNs = 50 * kNanosPerMilli;

// What a host thread does first at each use of a timer: settles the list
// of running timers, and runs the kind's own step.
void beginUse(TimerHead* timer) {
  settleRunningList();
  if (timer->kind->tidy != nullptr) timer->kind->tidy(timer);
}

PyObject* timerStart(PyObject* self, PyObject* /*unused*/) {
  TimerHead* timer = asTimerHead(self);
  beginUse(timer);
  const bool callsPython = timer->kind->callsPython;
  if (callsPython) {
    // The hand-over needs to know the main thread: a no-op once it does.
    learnMainThread();
    noteTimersInterpreter();
  }
  int err;
  {
    ControlLock lock;
    if (timer->core.running.load()) {
      err = kAlreadyRunning;
    } else {
      const bool main = onMainThread();
      // A start by the main thread: it is busy in Python for the first call,
      // which comes at once.
      if (main && callsPython) noteStartingThread();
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
      // A timer that its own call stopped is still listed until the list
      // is settled: it keeps its place and the list's reference.
      if (err == 0 && !timer->listed) linkRunning(timer);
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

PyObject* timerStop(PyObject* self, PyObject* /*unused*/) {
  TimerHead* timer = asTimerHead(self);
  beginUse(timer);
  bool listed = false;
  {
    ControlLock lock;
    stopTimerCore(&timer->core);
    listed = timer->listed;
    if (listed) unlinkRunning(timer);
  }
  // The list's reference; the caller holds one of its own.
  if (listed) Py_DECREF(self);
  Py_RETURN_NONE;
}

PyObject* timerJoin(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"timeout", nullptr};
  PyObject* timeoutArg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:join",
                                   const_cast<char**>(keywords), &timeoutArg)) {
    return nullptr;
  }
  TimerHead* timer = asTimerHead(self);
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
  TimerPool& pool = *timer->core.pool;
  // Python runs signal handlers in the main thread only: there a wait is
  // cut into slices, so that a signal that came between the last look and
  // the wait is handled within one.
  const bool main = onMainThread();
  joinBegins(pool);
  PyObject* result = nullptr;
  for (;;) {
    const uint32_t sequence = joinSequence(pool);
    if (!timerBusy(&timer->core)) {
      result = Py_True;
      break;
    }
    const int64_t now = monotonicNanos();
    if (now >= until) {
      result = Py_False;
      break;
    }
    // A signal's Python handler runs here (KeyboardInterrupt ends the
    // join): before every wait and after every wake, not only after a wait
    // that the signal interrupted, since one that comes while the thread
    // waits for the interpreter lock (Py_END_ALLOW_THREADS), or before it
    // sleeps, only raises the interpreter's flag.
    if (PyErr_CheckSignals() != 0) break;
    const int64_t sliceEnd =
        main && until - now > kJoinSliceNs ? now + kJoinSliceNs : until;
    Py_BEGIN_ALLOW_THREADS
    awaitJoinChange(pool, sequence, sliceEnd);
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() != 0) break;
  }
  joinEnds(pool);
  if (result == nullptr) return nullptr;
  if (result == Py_True) beginUse(timer);
  Py_INCREF(result);
  return result;
}

PyObject* timerStats(PyObject* self, PyObject* /*unused*/) {
  TimerHead* timer = asTimerHead(self);
  beginUse(timer);
  return statsRecord(timer->core);
}

PyObject* timerResetStats(PyObject* self, PyObject* /*unused*/) {
  asTimerHead(self)->core.stats->beginPeriod();
  Py_RETURN_NONE;
}

PyObject* timerEnter(PyObject* self, PyObject* /*unused*/) {
  PyObject* started = timerStart(self, nullptr);
  if (started == nullptr) return nullptr;
  Py_DECREF(started);
  Py_INCREF(self);
  return self;
}

PyObject* timerExit(PyObject* self, PyObject* /*args*/) {
  PyObject* stopped = timerStop(self, nullptr);
  if (stopped == nullptr) return nullptr;
  Py_DECREF(stopped);
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* joined = timerJoin(self, empty, nullptr);
  Py_DECREF(empty);
  if (joined == nullptr) return nullptr;
  Py_DECREF(joined);
  Py_RETURN_NONE;  // the block's exception, if any, goes on
}

}  // namespace

PyMethodDef timerMethods[] = {
    {"start", timerStart, METH_NOARGS,
     TIKKEL_DOC("start($self, /)",
                "Start the timer: the first call comes at once, then one at\n"
                "each grid point start + k * interval.\n\n"
                "Raises RuntimeError if the timer is running already. A\n"
                "stopped timer starts again on a new grid from that moment;\n"
                "its statistics begin again.")},
    {"stop", timerStop, METH_NOARGS,
     TIKKEL_DOC("stop($self, /)",
                "Stop the timer; returns at once.\n\n"
                "No call of the timer starts after it returns; a call under\n"
                "way on another thread finishes. Inside the callback, no\n"
                "further call comes. On a stopped timer it does nothing.")},
    {"join", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(timerJoin)),
     METH_VARARGS | METH_KEYWORDS,
     TIKKEL_DOC("join($self, /, timeout=None)",
                "Wait until the timer is stopped and no call of it is under\n"
                "way.\n\n"
                "Returns True, or False once timeout seconds have passed\n"
                "first. Raises RuntimeError inside the timer's own callback.")},
    {"stats", timerStats, METH_NOARGS,
     TIKKEL_DOC("stats($self, /)",
                "The timer's calls since its last start() or reset_stats(),\n"
                "as a TimerStats record.")},
    {"reset_stats", timerResetStats, METH_NOARGS,
     TIKKEL_DOC("reset_stats($self, /)",
                "Start the counts and the lateness figures again.")},
    {"__enter__", timerEnter, METH_NOARGS,
     TIKKEL_DOC("__enter__($self, /)", "Start the timer and return it.")},
    {"__exit__", timerExit, METH_VARARGS,
     TIKKEL_DOC("__exit__($self, *exc_info, /)",
                "Stop the timer and join it.")},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

const char kIntervalDoc[] =
    "Seconds between deadlines (a float, kept to the microsecond).\n\n"
    "May be set while the timer runs, to an int or a float from 0 to\n"
    "2147483.647: the deadline being waited for stays, the new interval\n"
    "counts from the next one. Under overrun=\"double\" a slow-down\n"
    "doubles it.";
const char kOverrunDoc[] =
    "\"skip\" or \"double\": what a call that ends after the next\n"
    "deadline does (read-only).";
const char kRunningDoc[] =
    "True from start() until stop(), or a NativeTimer's function's non-zero\n"
    "return (read-only).";

void makeTimerHead(PyObject* self, const TimerKind* kind, int64_t micros,
                   Overrun overrun) {
  TimerHead* timer = asTimerHead(self);
  timer->kind = kind;
  new (&timer->core) TimerCore;
  new (&timer->stats) TimerStats;
  timer->core.object = self;
  timer->core.pool = kind->pool;
  timer->core.overrun = overrun;
  timer->core.intervalNs.store(micros * kNanosPerMicro);
  timer->core.stats = &timer->stats;
  timer->core.statsForks = timersForkCount();
}

PyObject* timerGetInterval(PyObject* self, void* /*closure*/) {
  return PyFloat_FromDouble(
      static_cast<double>(asTimerHead(self)->core.intervalNs.load()) /
      kNanosPerSecond);
}

int timerSetInterval(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the interval cannot be deleted");
    return -1;
  }
  int64_t micros = 0;
  if (!readInterval(value, &micros)) return -1;
  // From the next deadline on: the worker reads it as it queues the timer
  // after a call.
  asTimerHead(self)->core.intervalNs.store(micros * kNanosPerMicro);
  return 0;
}

PyObject* timerGetOverrun(PyObject* self, void* /*closure*/) {
  return TIKKEL_TEXT_FROM_STRING(overrunName(asTimerHead(self)->core.overrun));
}

PyObject* timerGetRunning(PyObject* self, void* /*closure*/) {
  return PyBool_FromLong(asTimerHead(self)->core.running.load() ? 1 : 0);
}

PyObject* timerRepr(PyObject* self) {
  TimerHead* timer = asTimerHead(self);
  PyObject* interval = timerGetInterval(self, nullptr);
  if (interval == nullptr) return nullptr;
  PyObject* intervalText = PyObject_Repr(interval);
  Py_DECREF(interval);
  if (intervalText == nullptr) return nullptr;
#if TIKKEL_PY3
  PyObject* text = PyUnicode_FromFormat(
      "<%s interval=%U overrun='%s' %s>", Py_TYPE(self)->tp_name,
      intervalText, overrunName(timer->core.overrun),
      timer->core.running.load() ? "running" : "stopped");
#else
  PyObject* text = PyString_FromFormat(
      "<%s interval=%s overrun='%s' %s>", Py_TYPE(self)->tp_name,
      PyString_AsString(intervalText), overrunName(timer->core.overrun),
      timer->core.running.load() ? "running" : "stopped");
#endif
  Py_DECREF(intervalText);
  return text;
}

}  // namespace tikkel
