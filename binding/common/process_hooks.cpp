#include "binding/common/process_hooks.h"

#include <pthread.h>

#include "binding/common/compat.h"
#include "binding/common/lock_handoff.h"

namespace tikkel {
namespace {

// A hook before each fork keeps the fork out of the lock hand-over.
// os.register_at_fork (3.7 on) runs its hooks before the interpreter takes
// the locks of its own that it holds across the fork, so the hook runs
// there; on 2.7 and 3.6 it runs as a pthread_atfork handler, inside fork()
// but with no interpreter lock other than the import lock held.
#define TIKKEL_FORK_GUARD_PTHREAD 1
#define TIKKEL_FORK_GUARD_OS 2
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x03070000
#define TIKKEL_FORK_GUARD TIKKEL_FORK_GUARD_OS
#else
#define TIKKEL_FORK_GUARD TIKKEL_FORK_GUARD_PTHREAD
#endif

bool processHooksInstalled = false;  // under the interpreter lock

// Runs from the atexit module, in the main thread, before the interpreter
// is torn down. After it no callback call starts, and a call in progress has
// finished; a worker that goes on does so without touching the interpreter.
PyObject* tikkel_exit_hook(PyObject* /*self*/, PyObject* /*args*/) {
  moduleExitBegins();
  // A worker inside a call, or waiting for the interpreter lock to make one:
  // let it have the interpreter lock until it is done.
  Py_BEGIN_ALLOW_THREADS
  moduleAwaitCallInProgress();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef exitHookDef = {"_tikkel_exit_hook", tikkel_exit_hook,
                           METH_NOARGS, nullptr};

#if TIKKEL_FORK_GUARD == TIKKEL_FORK_GUARD_PTHREAD
void beforeFork() { handoffBeforeFork(); }

void afterForkInParent() { handoffAfterForkInParent(); }
#endif

// Runs in the child of a fork, which has no worker: the timers are stopped
// there, and the locks, which the parent's worker may have held at the
// fork, are free again (else the child's exit hook would wait on them for
// ever).
void afterForkInChild() {
  moduleAfterForkInChild();
  handoffAfterForkInChild();
}

#if TIKKEL_FORK_GUARD == TIKKEL_FORK_GUARD_OS
PyObject* tikkel_before_fork(PyObject* /*self*/, PyObject* /*args*/) {
  handoffBeforeFork();
  Py_RETURN_NONE;
}

PyObject* tikkel_after_fork_in_parent(PyObject* /*self*/, PyObject* /*args*/) {
  handoffAfterForkInParent();
  Py_RETURN_NONE;
}

PyMethodDef beforeForkDef = {"_tikkel_before_fork", tikkel_before_fork,
                             METH_NOARGS, nullptr};
PyMethodDef afterForkDef = {"_tikkel_after_fork_in_parent",
                            tikkel_after_fork_in_parent, METH_NOARGS, nullptr};

// register_at_fork(before=..., after_in_parent=...), from posix, the
// built-in module that os re-exports it from: importing it runs no Python
// code where os is not loaded yet (python -S, an embedded interpreter).
bool registerOsForkHooks() {
  PyObject* posix = PyImport_ImportModule("posix");
  if (posix == nullptr) return false;
  PyObject* before = PyCFunction_NewEx(&beforeForkDef, nullptr, nullptr);
  PyObject* after = PyCFunction_NewEx(&afterForkDef, nullptr, nullptr);
  PyObject* result = nullptr;
  PyObject* args = PyTuple_New(0);
  PyObject* kwargs = Py_BuildValue("{s:O,s:O}", "before", before,
                                   "after_in_parent", after);
  PyObject* registerAtFork = PyObject_GetAttrString(posix, "register_at_fork");
  if (before != nullptr && after != nullptr && args != nullptr &&
      kwargs != nullptr && registerAtFork != nullptr) {
    result = PyObject_Call(registerAtFork, args, kwargs);
  }
  Py_XDECREF(registerAtFork);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(after);
  Py_XDECREF(before);
  Py_DECREF(posix);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}
#endif

bool registerExitHook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_NewEx(&exitHookDef, nullptr, nullptr);
  PyObject* result = nullptr;
  if (hook != nullptr) {
    result = PyObject_CallMethod(atexit, const_cast<char*>("register"),
                                 const_cast<char*>("O"), hook);
  }
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace

bool installProcessHooks() {
  if (processHooksInstalled) return true;
  if (!registerExitHook()) return false;
#if TIKKEL_FORK_GUARD == TIKKEL_FORK_GUARD_OS
  if (!registerOsForkHooks()) return false;
#endif
#if TIKKEL_FORK_GUARD == TIKKEL_FORK_GUARD_PTHREAD
  const int err = pthread_atfork(beforeFork, afterForkInParent,
                                 afterForkInChild);
#else
  const int err = pthread_atfork(nullptr, nullptr, afterForkInChild);
#endif
  if (err != 0) {
    PyErr_NoMemory();
    return false;
  }
  processHooksInstalled = true;
  return true;
}

}  // namespace tikkel
