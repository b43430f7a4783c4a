#include "binding/timer_ops.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>

#include <cstdint>

#include "binding/callback.h"
#include "binding/timer_state.h"
#include "engine/worker.h"

namespace tikkel {
namespace {

// Creates a worker of a new generation. tikkelState is 1 before the thread
// exists, so that the worker finds it 1 at its first test, and 0 again if
// the creation fails.
void startWorker() {
  uint32_t generation = workerGeneration.load() + 1;
  if (generation == 0) generation = 1;  // 0 never names a worker
  workerGeneration.store(generation);
  tikkelState.store(1);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The policy is not applied (the attributes inherit the creator's
  // scheduling); the worker asks for its real-time policy itself.
  pthread_attr_setschedpolicy(&attr, SCHED_RR);
  // Nothing joins a worker: detached, its resources go back when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int err =
      pthread_create(&thread, &attr, periodicTimer, workerArgument(generation));
  pthread_attr_destroy(&attr);

  if (err != 0) {
    tikkelState.store(0);
    puts("Error initializing pthread");
  } else {
    puts("PThread initialized");
  }
}

}  // namespace

PyObject* tikkel_stop(PyObject* /*self*/, PyObject* args) {
  if (!PyArg_ParseTuple(args, "")) {
    puts("Error in Tikkel stop. Syntax: stop()");
    return nullptr;
  }
  tikkelState.store(0);
  return Py_BuildValue("i", 0);
}

PyObject* tikkel_timeout_add(PyObject* /*self*/, PyObject* args) {
  int32_t msecs = 0;
  PyObject* callback = nullptr;  // borrowed from args
  if (!PyArg_ParseTuple(args, "iO:timeout_add", &msecs, &callback)) {
    puts("Error in Tikkel.start. Syntax: tikkel.timeout_add(msecs,callback)");
    return nullptr;
  }
  // Both checks come before any state changes, so that a refused call
  // leaves a running timer exactly as it was.
  if (msecs < 0) {
    PyErr_SetString(PyExc_ValueError, "Interval must not be negative");
    return nullptr;
  }
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "Callback function must be callable");
    return nullptr;
  }

  tikkelMSecs.store(static_cast<uint32_t>(msecs));
  PyObject* previous = replaceCallback(callback);
  callbackSet.store(1);

  if (tikkelState.load() != 0) {
    puts("Timer already started");
  } else {
    startWorker();
  }
  PyObject* result = Py_BuildValue("i", tikkelState.load());
  // Last, since giving back the replaced callback may run arbitrary code.
  // A worker calling it holds a reference of its own.
  Py_XDECREF(previous);
  return result;
}

}  // namespace tikkel
