// The module functions that drive the timer.
#ifndef TIKKEL_BINDING_TIMER_OPS_H_
#define TIKKEL_BINDING_TIMER_OPS_H_

#include <Python.h>

namespace tikkel {

PyObject* tikkel_stop(PyObject* self, PyObject* args);
PyObject* tikkel_timeout_add(PyObject* self, PyObject* args);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIMER_OPS_H_
