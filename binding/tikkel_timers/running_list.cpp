#include "binding/tikkel_timers/running_list.h"

#include <stdlib.h>

#include "binding/tikkel_timers/native_worker.h"
#include "binding/tikkel_timers/python_worker.h"
#include "binding/tikkel_timers/timer_object.h"

namespace tikkel {
namespace {

// The list of running timers, in start order, under the interpreter lock
// (and the control lock where there is none). Each holds a reference.
TimerHead* firstRunning = nullptr;
TimerHead* lastRunning = nullptr;
// The fork count (timersForkCount) the list belongs to: in a fork's child,
// the parent's list is given back at the child's first use of it.
uint32_t listForks = 0;

// Under the control lock: takes off the list every timer that `drop` says
// to, into an array of their references that the caller gives back (and
// frees) once it has let go of the lock. (Should there be no memory for
// the array, the references are kept: the timers stay alive, and nothing
// else goes wrong.)
template <class Drop>
PyObject** takeOff(Drop drop, size_t* count) {
  size_t listed = 0;
  for (TimerHead* t = firstRunning; t != nullptr; t = t->nextRunning) ++listed;
  PyObject** taken =
      static_cast<PyObject**>(malloc(sizeof(PyObject*) * (listed + 1)));
  *count = 0;
  if (taken == nullptr) return nullptr;
  TimerHead* t = firstRunning;
  while (t != nullptr) {
    TimerHead* next = t->nextRunning;
    if (drop(t)) {
      unlinkRunning(t);
      taken[(*count)++] = reinterpret_cast<PyObject*>(t);
    }
    t = next;
  }
  return taken;
}

void giveBack(PyObject** taken, size_t count) {
  for (size_t i = 0; i < count; ++i) Py_DECREF(taken[i]);
  free(taken);
}

}  // namespace

void linkRunning(TimerHead* timer) {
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

void unlinkRunning(TimerHead* timer) {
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

void settleRunningList() {
  const uint32_t forks = timersForkCount();
  if (forks != listForks) {
    PyObject** taken = nullptr;
    size_t count = 0;
    PyObject* orphan = nullptr;
    {
      ControlLock lock;
      if (forks != listForks) {
        listForks = forks;
        taken = takeOff([](TimerHead*) { return true; }, &count);
        // Its call is not under way in the child.
        orphan = takeForkOrphan();
        if (orphan != nullptr) {
          reinterpret_cast<TimerObject*>(orphan)->calling = nullptr;
        }
      }
    }
    giveBack(taken, count);
    Py_XDECREF(orphan);
  }
  // A timer that its call stopped is still listed, and only there: its
  // running word is false.
  if (takeStoppedByCall(nativeTimers)) {
    PyObject** taken;
    size_t count = 0;
    {
      ControlLock lock;
      taken = takeOff([](TimerHead* t) { return !t->core.running.load(); },
                      &count);
    }
    giveBack(taken, count);
  }
}

PyObject* runningTimers() {
  settleRunningList();
  PyObject** found = nullptr;
  size_t count = 0;
  {
    ControlLock lock;
    size_t listed = 0;
    for (TimerHead* t = firstRunning; t != nullptr; t = t->nextRunning) {
      ++listed;
    }
    found = static_cast<PyObject**>(malloc(sizeof(PyObject*) * (listed + 1)));
    // (One that a call stopped since the settling above is left out.)
    for (TimerHead* t = firstRunning; found != nullptr && t != nullptr;
         t = t->nextRunning) {
      if (!t->core.running.load()) continue;
      Py_INCREF(t);
      found[count++] = reinterpret_cast<PyObject*>(t);
    }
  }
  if (found == nullptr) return PyErr_NoMemory();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) {
    giveBack(found, count);
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), found[i]);
  }
  free(found);
  return list;
}

}  // namespace tikkel
