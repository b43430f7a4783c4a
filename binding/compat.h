// What differs between the Python 2 and Python 3 interpreters, in one
// place. Every other file of the binding is the same for both.
#ifndef TIKKEL_BINDING_COMPAT_H_
#define TIKKEL_BINDING_COMPAT_H_

// Sizes of "#" formats are Py_ssize_t (required from 3.10 on).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_MAJOR_VERSION >= 3
#define TIKKEL_PY3 1
#else
#define TIKKEL_PY3 0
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

// Whether the interpreter tells which thread holds its lock, and if so
// which: the holder's thread state, or null while the lock is free. The
// interpreters from 3.12 on keep the current thread state per thread, so
// another thread cannot read it there.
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

}  // namespace tikkel

#endif  // TIKKEL_BINDING_COMPAT_H_
