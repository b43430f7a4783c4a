// The type tikkel_timers.Timer: construction, the callback and the
// collector's part; the methods and the other attributes are every timer
// type's (timer_methods.h).
#include "binding/tikkel_timers/timer_type.h"

#include <stddef.h>

#include "binding/tikkel_timers/python_worker.h"
#include "binding/tikkel_timers/stats_record.h"
#include "binding/tikkel_timers/timer_args.h"
#include "binding/tikkel_timers/timer_methods.h"
#include "binding/tikkel_timers/timer_object.h"

namespace tikkel {
namespace {

bool checkCallable(PyObject* callback) {
  if (PyCallable_Check(callback)) return true;
  PyErr_SetString(PyExc_TypeError, "callback must be callable");
  return false;
}

TimerObject* asTimer(PyObject* self) {
  return reinterpret_cast<TimerObject*>(self);
}

// A host thread's first step at each use: the retired callback goes.
void tidyTimer(TimerHead* timer) {
  releaseRetired(reinterpret_cast<TimerObject*>(timer));
}

const TimerKind timerKind = {&pythonTimers, true, tidyTimer};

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
  makeTimerHead(self, &timerKind, micros, overrun);
  Py_INCREF(callback);
  asTimer(self)->callback = callback;
  return self;
}

void Timer_dealloc(PyObject* self) {
  TimerObject* timer = asTimer(self);
  PyObject_GC_UnTrack(self);
  if (timer->head.weakrefs != nullptr) PyObject_ClearWeakRefs(self);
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

PyGetSetDef timerGetSet[] = {
    {const_cast<char*>("interval"), timerGetInterval, timerSetInterval,
     const_cast<char*>(kIntervalDoc), nullptr},
    {const_cast<char*>("callback"), Timer_get_callback, Timer_set_callback,
     const_cast<char*>(
         "The callable called at each deadline, with no arguments.\n\n"
         "May be set while the timer runs: the next call goes to the new one."),
     nullptr},
    {const_cast<char*>("overrun"), timerGetOverrun, nullptr,
     const_cast<char*>(kOverrunDoc), nullptr},
    {const_cast<char*>("running"), timerGetRunning, nullptr,
     const_cast<char*>(kRunningDoc), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr} /* sentinel */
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
  TimerType.tp_repr = timerRepr;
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
  TimerType.tp_weaklistoffset = offsetof(TimerObject, head.weakrefs);
  TimerType.tp_methods = timerMethods;
  TimerType.tp_getset = timerGetSet;
  TimerType.tp_new = Timer_new;
  if (PyType_Ready(&TimerType) != 0) return false;
  ready = true;
  return true;
}

}  // namespace tikkel
