// What differs between the Python 2 and Python 3 interpreters, in one
// place. Every other file of the binding is the same for both.
#ifndef TIKKEL_BINDING_COMMON_COMPAT_H_
#define TIKKEL_BINDING_COMMON_COMPAT_H_

// Sizes of "#" formats are Py_ssize_t (required from 3.10 on).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// tikkel.__version__: the build passes it from the VERSION file.
#ifndef TIKKEL_VERSION
#error "TIKKEL_VERSION is not defined: build with CMake or setup.py"
#endif

#if PY_MAJOR_VERSION >= 3
#define TIKKEL_PY3 1
#else
#define TIKKEL_PY3 0
#endif

// Text objects: str on Python 3, the byte string str on Python 2.
#if TIKKEL_PY3
#define TIKKEL_TEXT_FROM_FORMAT PyUnicode_FromFormat
#define TIKKEL_TEXT_FROM_STRING PyUnicode_FromString
#else
#define TIKKEL_TEXT_FROM_FORMAT PyString_FromFormat
#define TIKKEL_TEXT_FROM_STRING PyString_FromString
#endif

// A documentation text that begins with its signature. Python 3 reads the
// signature from the head of the text ("name(...)\n--\n\n"); Python 2
// shows the text as it is, so the signature stays its first line there.
#if TIKKEL_PY3
#define TIKKEL_DOC(signature, text) signature "\n--\n\n" text
#else
#define TIKKEL_DOC(signature, text) signature "\n\n" text
#endif

namespace tikkel {

// Does the calling thread hold the interpreter lock?
inline bool holdsInterpreterLock() {
#if TIKKEL_PY3
  return PyGILState_Check() != 0;
#else
  PyThreadState* current = __atomic_load_n(&_PyThreadState_Current,
                                           __ATOMIC_ACQUIRE);
  return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

#if TIKKEL_PY3
// Creates one of the build's modules from its definition: with the
// interpreter's thread support on (from 3.7 on it always is), and on a
// free-threaded interpreter declared to run without its lock, which it
// keeps off only for modules that say so (the modules' shared state is
// guarded for that). A new reference, or null with an exception set.
inline PyObject* createModule(PyModuleDef* definition) {
#if PY_VERSION_HEX < 0x03070000
  PyEval_InitThreads();
#endif
  PyObject* module = PyModule_Create(definition);
  if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
  if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
#endif
  return module;
}
#endif

// Does sys.stdout's text layer survive two threads writing at once? Before
// 3.13 a TextIOWrapper written to by one thread while another is inside a
// flush that let go of the lock loses or garbles text (CPython gh-119506).
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x030D0000
#define TIKKEL_TEXT_LAYER_SHARED_SAFELY 1
#else
#define TIKKEL_TEXT_LAYER_SHARED_SAFELY 0
#endif

// The interpreter's lock holder: its thread state, or null while the lock
// is free. From 3.12 on the current thread state is kept per thread, and
// another thread cannot read it.
#if !TIKKEL_PY3 || PY_VERSION_HEX < 0x030C0000
#define TIKKEL_KNOWS_LOCK_HOLDER 1
inline PyThreadState* lockHolder() {
#if TIKKEL_PY3
  return _PyThreadState_UncheckedGet();
#else
  return __atomic_load_n(&_PyThreadState_Current, __ATOMIC_ACQUIRE);
#endif
}
#else
#define TIKKEL_KNOWS_LOCK_HOLDER 0
#endif

// The module's own lock over its timer state. Where the interpreter has a
// lock, it already makes the module functions run one at a time, and this
// is nothing. A free-threaded build runs them at once in several threads,
// the worker beside them: there this lock makes each function's change of
// the timer state one step, and guards the callback reference. It is a
// PyMutex, so that a thread waiting for it lets the interpreter stop the
// world meanwhile; no Python code runs while it is held.
#ifdef Py_GIL_DISABLED
extern PyMutex controlMutex;
class ControlLock {
 public:
  ControlLock() { PyMutex_Lock(&controlMutex); }
  ~ControlLock() { PyMutex_Unlock(&controlMutex); }
  ControlLock(const ControlLock&) = delete;
  ControlLock& operator=(const ControlLock&) = delete;
};
#else
class ControlLock {
 public:
  ControlLock() {}
};
#endif

}  // namespace tikkel

#endif  // TIKKEL_BINDING_COMMON_COMPAT_H_
