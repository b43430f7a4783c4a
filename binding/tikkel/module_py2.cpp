// The module "tikkel" for Python 2: its entry point and Numeric's import
// step.
#include "binding/tikkel/worker_calls.h"
#include "binding/common/compat.h"
#include "binding/common/interp_access.h"
#include "binding/common/process_hooks.h"
#include "binding/tikkel/module_functions.h"

namespace tikkel {
namespace {

// The class "tikkel.error"; owned, never given back.
PyObject* TikkelError = nullptr;

// Numeric's table of array functions, filled by importArray. Nothing here
// reads it; it is filled so that the module loads exactly as one built
// against Numeric's array header does.
void** PyArray_API = nullptr;

// Numeric's import_array step: import its core module, failing the import
// of tikkel with that error, and take the table from the core module's
// _ARRAY_API object. A core module without a usable _ARRAY_API leaves the
// table null and no error set.
void importArray() {
  PyObject* numpy = PyImport_ImportModule("_numpy");
  if (numpy == nullptr) return;
  PyObject* dict = PyModule_GetDict(numpy);
  PyObject* api = dict != nullptr ? PyDict_GetItemString(dict, "_ARRAY_API")
                                  : nullptr;
  if (api != nullptr && PyCObject_Check(api)) {
    PyArray_API = static_cast<void**>(PyCObject_AsVoidPtr(api));
  }
  Py_DECREF(numpy);  // sys.modules keeps the module
}

}  // namespace
}  // namespace tikkel

extern "C" __attribute__((visibility("default"))) void inittikkel(void) {
  using namespace tikkel;
  PyEval_InitThreads();

  PyObject* module = Py_InitModule4("tikkel", TikkelMethods, nullptr, nullptr,
                                    PYTHON_API_VERSION);
  if (module == nullptr) return;
  PyObject* dict = PyModule_GetDict(module);

  TikkelError = PyErr_NewException(const_cast<char*>("tikkel.error"),
                                   nullptr, nullptr);
  if (TikkelError == nullptr) return;
  // Its result goes unchecked, as it always has; but a failure leaves its
  // exception set, and nothing may call into the interpreter after it: the
  // import fails with that exception.
  PyDict_SetItemString(dict, "error", TikkelError);
  if (PyErr_Occurred()) return;
  if (PyModule_AddStringConstant(module, "__version__", TIKKEL_VERSION) != 0) {
    return;
  }

  if (!ensureArglist()) return;
  prepareWarmUp();
  if (!installProcessHooks()) return;
  learnMainThread();

  importArray();
}
