// The module functions that drive the timer.
#ifndef TIKKEL_BINDING_TIKKEL_MODULE_FUNCTIONS_H_
#define TIKKEL_BINDING_TIKKEL_MODULE_FUNCTIONS_H_

#include "binding/common/compat.h"

namespace tikkel {

PyObject* tikkel_stop(PyObject* self, PyObject* args);
PyObject* tikkel_timeout_add(PyObject* self, PyObject* args);

// The method table: "stop" and "timeout_add", positional arguments only.
extern PyMethodDef TikkelMethods[];

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_MODULE_FUNCTIONS_H_
