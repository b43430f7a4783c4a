// The type tikkel_timers.Timer: construction, attributes and methods.
#include "binding/tikkel_timers/timer_type.h"

#include <errno.h>
#include <stddef.h>

#include <new>

#include "binding/common/interp_access.h"
#include "binding/common/lock_handoff.h"
#include "binding/tikkel_timers/python_worker.h"
#include "binding/tikkel_timers/running_list.h"
#include "binding/tikkel_timers/stats_record.h"
#include "binding/tikkel_timers/timer_args.h"
#include "binding/tikkel_timers/timer_object.h"
#include "engine/common/clock.h"
#include "engine/tikkel_timers/timer_stats.h"

namespace tikkel {
namespace {

bool checkCallable(PyObject* callback) {
  if (PyCallable_Check(callback)) return true;
  PyErr_SetString(PyExc_TypeError, "callback must be callable");
  return false;
}

TimerObject* asTimer(PyObject* self) { return reinterpret_cast<TimerObject*>(self); }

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
      overrunName(timer->core.overrun),
      timer->core.running.load() ? "running" : "stopped");
#else
  PyObject* text = PyString_FromFormat(
      "<tikkel_timers.Timer interval=%s overrun='%s' %s>",
      PyString_AsString(intervalText),
      overrunName(timer->core.overrun),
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
      overrunName(asTimer(self)->core.overrun));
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
      if (err == 0) linkRunning(timer);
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
    if (listed) unlinkRunning(timer);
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
  return statsRecord(timer->core);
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

}  // namespace

PyTypeObject TimerType;

bool readyTimerTypes() {
  static bool ready = false;
  if (ready) return true;
  if (!readyStatsRecordType()) return false;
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
