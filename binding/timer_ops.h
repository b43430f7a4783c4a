// The module functions that drive the timer.
#ifndef TIKKEL_BINDING_TIMER_OPS_H_
#define TIKKEL_BINDING_TIMER_OPS_H_

#include "binding/compat.h"

namespace tikkel {

PyObject* tikkel_stop(PyObject* self, PyObject* args);
PyObject* tikkel_timeout_add(PyObject* self, PyObject* args);

// The method table: "stop" and "timeout_add", positional arguments only.
extern PyMethodDef TikkelMethods[];

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIMER_OPS_H_
