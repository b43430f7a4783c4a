// The module "tikkel_timers": timer objects. Its entry point for Python 2
// and for Python 3, the module's functions, and the module's part of the
// process hooks.
//
// Single-phase initialisation: the timers share one worker per process, so
// the module does not claim support for subinterpreters.
#include <atomic>
#include <cstdint>

#include "binding/common/compat.h"
#include "binding/common/interp_access.h"
#include "binding/common/process_hooks.h"
#include "binding/tikkel_timers/native_timer_type.h"
#include "binding/tikkel_timers/native_worker.h"
#include "binding/tikkel_timers/python_worker.h"
#include "binding/tikkel_timers/running_list.h"
#include "binding/tikkel_timers/stats_record.h"
#include "binding/tikkel_timers/timer_type.h"
#ifdef TIKKEL_TEST_HOOKS
#include "binding/tikkel_timers/native_function.h"
#endif

namespace tikkel {

#ifdef Py_GIL_DISABLED
PyMutex controlMutex = {};
#endif

namespace {

const char moduleDoc[] =
    "Timer objects: periodic calls from real-time POSIX threads.\n\n"
    "Timer(interval, callback) calls callback() at once when started and\n"
    "then every interval seconds, on the grid start + k * interval, from\n"
    "the module's worker thread. Any number of timers run at once, each on\n"
    "its own grid, earliest deadline first; the worker holds the\n"
    "interpreter lock only for the calls themselves, and a main thread\n"
    "busy in Python hands it over at its next bytecode.\n\n"
    "NativeTimer(interval, function, user_data) calls a C function on the\n"
    "same grid from a worker of its own that never takes the interpreter\n"
    "lock, so that a thread in a long call into C that holds the lock\n"
    "does not delay it.\n\n"
    "stats() tells how late a timer's calls came. The module prints\n"
    "nothing.";

// The forks whose child this process is. Written in the child, inside
// fork(); read holding the interpreter lock.
std::atomic<uint32_t> forks{0};

PyObject* timers_running(PyObject* /*self*/, PyObject* /*unused*/) {
  return runningTimers();
}

PyMethodDef timersMethods[] = {
    {"running", timers_running, METH_NOARGS,
     TIKKEL_DOC("running()",
                "The running timers, in the order they were started.")},
#ifdef TIKKEL_TEST_HOOKS
    {"_read_native",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(readNativeForTests)),
     METH_VARARGS | METH_KEYWORDS,
     TIKKEL_DOC("_read_native(function, user_data=None, while_held=None)",
                "The test build only: reads a NativeTimer's function and\n"
                "user_data, calls while_held() while holding them, gives\n"
                "them back and returns (address, signature index, data\n"
                "address).")},
#endif
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

// Fills the module: its types, its version, the worker's needs and the
// process hooks. Returns false with the host's error set on failure.
bool fillModule(PyObject* module) {
  if (!readyTimerTypes() || !readyNativeTimerType() || !initTimersWorker()) {
    return false;
  }
  Py_INCREF(&TimerType);
  if (PyModule_AddObject(module, "Timer",
                         reinterpret_cast<PyObject*>(&TimerType)) != 0) {
    Py_DECREF(&TimerType);
    return false;
  }
  Py_INCREF(&NativeTimerType);
  if (PyModule_AddObject(module, "NativeTimer",
                         reinterpret_cast<PyObject*>(&NativeTimerType)) != 0) {
    Py_DECREF(&NativeTimerType);
    return false;
  }
  Py_INCREF(&TimerStatsType);
  if (PyModule_AddObject(module, "TimerStats",
                         reinterpret_cast<PyObject*>(&TimerStatsType)) != 0) {
    Py_DECREF(&TimerStatsType);
    return false;
  }
  if (PyModule_AddStringConstant(module, "__version__", TIKKEL_VERSION) != 0 ||
      !installProcessHooks()) {
    return false;
  }
  learnMainThread();
  return true;
}

#if TIKKEL_PY3
PyModuleDef timersModule = {
    PyModuleDef_HEAD_INIT,
    "tikkel_timers",  // m_name
    moduleDoc,        // m_doc
    -1,               // m_size: state in globals, one module per process
    timersMethods,    // m_methods
    nullptr,          // m_slots
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};
#endif

}  // namespace

uint32_t timersForkCount() { return forks.load(); }

// The process hooks' part of the module (binding/common/process_hooks.h),
// for both workers.
void moduleExitBegins() {
  markTimersFinalizing(pythonTimers);
  markTimersFinalizing(nativeTimers);
}

void moduleAwaitCallInProgress() {
  awaitPythonCallInProgress();
  awaitNativeCallInProgress();
}

void moduleAfterForkInChild() {
  pythonWorkerAfterForkInChild();
  nativeWorkerAfterForkInChild();
  forks.fetch_add(1);
}

}  // namespace tikkel

#if TIKKEL_PY3
extern "C" __attribute__((visibility("default"))) PyObject*
PyInit_tikkel_timers(void) {
  using namespace tikkel;
  PyObject* module = createModule(&timersModule);
  if (module == nullptr) return nullptr;
  if (!fillModule(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
#else
extern "C" __attribute__((visibility("default"))) void inittikkel_timers(void) {
  using namespace tikkel;
  PyEval_InitThreads();
  PyObject* module =
      Py_InitModule3("tikkel_timers", timersMethods, moduleDoc);
  if (module == nullptr) return;
  fillModule(module);
}
#endif
