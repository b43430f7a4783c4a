// The type tikkel_timers.NativeTimer: construction, the function and its
// data, and the collector's part; the methods and the other attributes are
// every timer type's (timer_methods.h).
#include "binding/tikkel_timers/native_timer_type.h"

#include <stddef.h>

#include "binding/tikkel_timers/native_timer_object.h"
#include "binding/tikkel_timers/native_worker.h"
#include "binding/tikkel_timers/timer_args.h"
#include "binding/tikkel_timers/timer_methods.h"

namespace tikkel {
namespace {

// Makes, inspects and destroys the Python objects whose C functions the native worker calls.
// Construction checks the arguments, sets up the timer head, then reads the function and its data
// into the target. From then on the worker reads that target without a lock, so clearing and
// deallocation both wait for a call under way before they give the target back. The type object is
// filled in at run time, and its set-up also prepares the worker's pool.
NativeTimerObject* asNativeTimer(PyObject* self) {
  return reinterpret_cast<NativeTimerObject*>(self);
}

// The pool named here has to be the one that awaitLastCall asks, or a timer could be freed while
// its worker still calls it.
const TimerKind nativeTimerKind = {&nativeTimers, false, nullptr};

// What can be refused without an object is read first; only the target, which is read in place,
// needs the object made before it.
PyObject* NativeTimer_new(PyTypeObject* type, PyObject* args,
                          PyObject* kwargs) {
  static const char* keywords[] = {"interval", "function", "user_data",
                                   "overrun", nullptr};
  PyObject* intervalArg = nullptr;
  PyObject* function = nullptr;
  PyObject* userData = nullptr;
  PyObject* overrunArg = nullptr;
  // The first two arguments are required. An omitted user_data stays null, which readNativeTarget
  // takes as None; an omitted overrun stays null and leaves kSkip in force. The references are
  // borrowed.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:NativeTimer",
                                   const_cast<char**>(keywords), &intervalArg,
                                   &function, &userData, &overrunArg)) {
    return nullptr;
  }
  int64_t micros = 0;
  Overrun overrun = Overrun::kSkip;
  if (!readInterval(intervalArg, &micros) ||
      (overrunArg != nullptr && !readOverrun(overrunArg, &overrun))) {
    return nullptr;
  }
  // Zeroed, and tracked by the collector once made: every field is valid as
  // zero until set below. The target is read in place (a buffer's view may
  // point into itself), and one refused leaves nothing to give back.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Comes before the read that may fail, since the deallocation that a failure leads to looks at
  // the head's core and weak references.
  makeTimerHead(self, &nativeTimerKind, micros, overrun);
  if (!readNativeTarget(function, userData, &asNativeTimer(self)->target)) {
    // Deallocation runs from here with an empty target, for which releaseNativeTarget does
    // nothing.
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

// The worker has finished with any call of the timer: a stopped timer's
// last call may still be under way. The interpreter lock is let go while
// the wait lasts: a function that calls into Python (which NativeTimer
// does not support, but cannot always tell) would otherwise wait for it.
void awaitLastCall(PyObject* self) {
  TimerCore* core = &asNativeTimer(self)->head.core;
  // With no call under way the interpreter lock is never let go, so no other Python thread gets in
  // between.
  if (!callUnderWay(nativeTimers, core)) return;
  Py_BEGIN_ALLOW_THREADS
  awaitNoCallOf(nativeTimers, core);
  Py_END_ALLOW_THREADS
}

// The order matters: out of the collector's sight, then the wait, then weak references, then the
// target, and the memory last.
void NativeTimer_dealloc(PyObject* self) {
  NativeTimerObject* timer = asNativeTimer(self);
  // First, because the wait may let go of the interpreter lock and the release may run Python
  // code: a collection started meanwhile must not visit an object whose count is already zero.
  PyObject_GC_UnTrack(self);
  awaitLastCall(self);
  if (timer->head.weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  releaseNativeTarget(&timer->target);
  Py_TYPE(self)->tp_free(self);
}

// Lets the collector find cycles through the target, such as a user_data object that refers back
// to its timer.
int NativeTimer_traverse(PyObject* self, visitproc visit, void* arg) {
  return traverseNativeTarget(&asNativeTimer(self)->target, visit, arg);
}

// The object may outlive this: its getters then give None, the worker calls off a claimed call on
// finding a null address, and the later deallocation releases the target again without effect.
int NativeTimer_clear(PyObject* self) {
  awaitLastCall(self);
  releaseNativeTarget(&asNativeTimer(self)->target);
  return 0;
}

PyObject* NativeTimer_get_function(PyObject* self, void* /*closure*/) {
  PyObject* function = asNativeTimer(self)->target.function;
  if (function == nullptr) Py_RETURN_NONE;  // cleared by the collector
  Py_INCREF(function);
  return function;
}

// Gives None also where the data pointer came from the function object itself, as with a capsule's
// context.
PyObject* NativeTimer_get_user_data(PyObject* self, void* /*closure*/) {
  PyObject* userData = asNativeTimer(self)->target.userData;
  if (userData == nullptr) Py_RETURN_NONE;
  Py_INCREF(userData);
  return userData;
}

// A null setter makes an attribute read-only: assigning to it raises AttributeError. Only interval
// can be changed after construction.
PyGetSetDef nativeTimerGetSet[] = {
    {const_cast<char*>("interval"), timerGetInterval, timerSetInterval,
     const_cast<char*>(kIntervalDoc), nullptr},
    {const_cast<char*>("function"), NativeTimer_get_function, nullptr,
     const_cast<char*>(
         "The C function called at each deadline, as it was given "
         "(read-only)."),
     nullptr},
    {const_cast<char*>("user_data"), NativeTimer_get_user_data, nullptr,
     const_cast<char*>(
         "The object whose address the function gets, as it was given; "
         "None if none was (read-only)."),
     nullptr},
    {const_cast<char*>("overrun"), timerGetOverrun, nullptr,
     const_cast<char*>(kOverrunDoc), nullptr},
    {const_cast<char*>("running"), timerGetRunning, nullptr,
     const_cast<char*>(kRunningDoc), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr} /* sentinel */
};

}  // namespace

PyTypeObject NativeTimerType;

// The flag is set only after PyType_Ready succeeds, so a call after a failure tries again;
// initNativeWorker does nothing the second time.
bool readyNativeTimerType() {
  static bool ready = false;
  if (ready) return true;
  initNativeWorker();
  NativeTimerType.tp_name = "tikkel_timers.NativeTimer";
  NativeTimerType.tp_basicsize = sizeof(NativeTimerObject);
  NativeTimerType.tp_dealloc = NativeTimer_dealloc;
  NativeTimerType.tp_repr = timerRepr;
  // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type. The collector flag requires
  // the traverse function set below.
  NativeTimerType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  NativeTimerType.tp_doc = TIKKEL_DOC(
      "NativeTimer(interval, function, user_data=None, overrun='skip')",
      "A periodic timer that calls a C function: at once when started, then\n"
      "at every grid point start + k * interval, from a real-time worker\n"
      "thread of its own, without the interpreter lock, so that nothing\n"
      "that holds the lock delays a call. A new timer is stopped.\n\n"
      "interval: seconds, an int or a float from 0 to 2147483.647, kept to\n"
      "the microsecond.\n"
      "function: a ctypes or cffi function pointer, a PyCapsule named by its\n"
      "signature, a scipy.LowLevelCallable or a Numba cfunc, of one of\n"
      "these signatures:\n"
      "  void (void *)              function(user_data)\n"
      "  void (int64_t, void *)     function(deadline_ns, user_data)\n"
      "  int (int64_t, void *)      the same; non-zero stops the timer\n"
      "deadline_ns is the call's deadline on CLOCK_MONOTONIC (the clock of\n"
      "time.monotonic() on Linux), in nanoseconds.\n"
      "user_data: None (NULL, or the capsule's or LowLevelCallable's own\n"
      "data), a ctypes pointer or instance, a cffi pointer, a PyCapsule, or\n"
      "an object with a writable buffer (a numpy array, a bytearray): its\n"
      "address. The timer keeps function and user_data alive (for a\n"
      "pointer, the memory it points to is the program's to keep).\n"
      "overrun: as Timer's: \"skip\" keeps the grid, \"double\" doubles the\n"
      "interval.\n\n"
      "A fault inside the function is the function's, as in any C\n"
      "extension; a function that calls into Python is not supported. A\n"
      "running timer stays alive without a reference, until stop() or its\n"
      "function's non-zero return.");
  NativeTimerType.tp_traverse = NativeTimer_traverse;
  NativeTimerType.tp_clear = NativeTimer_clear;
  // The interpreter keeps the list of weak references at this offset; it starts null in the zeroed
  // object.
  NativeTimerType.tp_weaklistoffset =
      offsetof(NativeTimerObject, head.weakrefs);
  NativeTimerType.tp_methods = timerMethods;
  NativeTimerType.tp_getset = nativeTimerGetSet;
  NativeTimerType.tp_new = NativeTimer_new;
  // Fills in the slots left null, among them the tp_alloc and tp_free used above, so it has to
  // follow the assignments.
  if (PyType_Ready(&NativeTimerType) != 0) return false;
  ready = true;
  return true;
}

}  // namespace tikkel
