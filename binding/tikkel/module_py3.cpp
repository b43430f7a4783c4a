// The module "tikkel" for Python 3: its entry point.
//
// Single-phase initialisation: the timer is one per process, so the module
// does not claim support for subinterpreters.
#include "binding/tikkel/worker_calls.h"
#include "binding/common/compat.h"
#include "binding/common/interp_access.h"
#include "binding/common/process_hooks.h"
#include "binding/tikkel/module_functions.h"

namespace tikkel {
namespace {

// The class "tikkel.error"; owned, never given back.
PyObject* TikkelError = nullptr;

PyModuleDef tikkelModule = {
    PyModuleDef_HEAD_INIT,
    "tikkel",       // m_name
    nullptr,        // m_doc
    -1,             // m_size: state in globals, one module per process
    TikkelMethods,  // m_methods
    nullptr,        // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

}  // namespace
}  // namespace tikkel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tikkel(
    void) {
  using namespace tikkel;
  PyObject* module = createModule(&tikkelModule);
  if (module == nullptr) return nullptr;

  TikkelError = PyErr_NewException(const_cast<char*>("tikkel.error"),
                                   nullptr, nullptr);
  if (TikkelError == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  // The module takes a reference of its own; TikkelError keeps ours.
  Py_INCREF(TikkelError);
  if (PyModule_AddObject(module, "error", TikkelError) != 0) {
    Py_DECREF(TikkelError);
    Py_DECREF(module);
    return nullptr;
  }
  if (PyModule_AddStringConstant(module, "__version__", TIKKEL_VERSION) != 0 ||
      !ensureArglist() || !installProcessHooks()) {
    Py_DECREF(module);
    return nullptr;
  }
  prepareWarmUp();
  learnMainThread();
  return module;
}
