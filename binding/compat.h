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

// Does a pending call queued from a thread that the interpreter did not
// start reach the main thread at its next bytecode, and may such a thread
// queue one at any time? From 3.9 on the interpreter decides whether to
// look at its pending calls in the thread that queues one, finds that
// thread unable to run them, and so the main thread only notices at its
// next switch of the lock (the switch interval, 5 ms by default): too late
// to hand the lock over at a deadline. 3.8 refuses pending calls once its
// shutdown has begun, before the atexit functions run, and reports the
// refusal as an error printed from the calling thread, which a thread
// without the lock cannot survive.
#if !TIKKEL_PY3 || PY_VERSION_HEX < 0x03080000
#define TIKKEL_PROMPT_PENDING_CALLS 1
#else
#define TIKKEL_PROMPT_PENDING_CALLS 0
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

}  // namespace tikkel

#endif  // TIKKEL_BINDING_COMPAT_H_
