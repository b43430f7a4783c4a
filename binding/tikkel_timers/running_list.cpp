#include "binding/tikkel_timers/running_list.h"

#include <stdlib.h>

#include "binding/tikkel_timers/python_worker.h"

namespace tikkel {
namespace {

// The list of running timers, in start order, under the interpreter lock
// (and the control lock where there is none). Each holds a reference.
TimerObject* firstRunning = nullptr;
TimerObject* lastRunning = nullptr;
// The fork count (timersForkCount) the list belongs to: in a fork's child,
// the parent's list is given back at the child's first use of it.
uint32_t listForks = 0;

}  // namespace

void linkRunning(TimerObject* timer) {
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

void unlinkRunning(TimerObject* timer) {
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
    if (orphan != nullptr) {
      reinterpret_cast<TimerObject*>(orphan)->calling = nullptr;
    }
  }
  for (size_t i = 0; i < count; ++i) Py_DECREF(timers[i]);
  free(timers);
  Py_XDECREF(orphan);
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

}  // namespace tikkel
