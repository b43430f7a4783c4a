#include "binding/timer_ops.h"

#include <cstdint>

#include "binding/callback.h"
#include "binding/output.h"
#include "binding/timer_control.h"

namespace tikkel {

PyObject* tikkel_stop(PyObject* /*self*/, PyObject* args) {
  if (!PyArg_ParseTuple(args, "")) {
    printLine("Error in Tikkel stop. Syntax: stop()");
    return nullptr;
  }
  stopTimer();
  return Py_BuildValue("i", 0);
}

PyObject* tikkel_timeout_add(PyObject* /*self*/, PyObject* args) {
  int32_t msecs = 0;
  PyObject* callback = nullptr;  // borrowed from args
  if (!PyArg_ParseTuple(args, "iO:timeout_add", &msecs, &callback)) {
    printLine(
        "Error in Tikkel.start. Syntax: tikkel.timeout_add(msecs,callback)");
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
    printLine("Timer already started");
  } else if (startWorker() != 0) {
    printLine("Error initializing pthread");
  } else {
    printLine("PThread initialized");
  }
  PyObject* result = Py_BuildValue("i", tikkelState.load());
  // Last, since giving back the replaced callback may run arbitrary code.
  // A worker calling it holds a reference of its own.
  Py_XDECREF(previous);
  return result;
}

PyMethodDef TikkelMethods[] = {
    {"stop", tikkel_stop, METH_VARARGS, nullptr},
    {"timeout_add", tikkel_timeout_add, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

}  // namespace tikkel
