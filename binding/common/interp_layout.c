/* Addresses of the interpreter's private words (see interp_layout.h), from
 * its internal headers. Nothing here decides anything: interp_access.cpp
 * checks these addresses before it uses them. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "binding/common/interp_layout.h"

#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x030D0000
#if PY_VERSION_HEX >= 0x03090000
#include "internal/pycore_interp.h"
#else
#include "internal/pycore_pystate.h"
#endif
#endif

#include <stddef.h>

/* The test build can move every address by TIKKEL_TEST_LAYOUT_SKEW bytes
 * (an environment variable), to show that a layout that does not match is
 * refused. The module proper has no such setting. */
#ifdef TIKKEL_TEST_HOOKS
#include <stdlib.h>
__attribute__((unused)) static long layoutSkew(void) {
  static long skew = -1;
  if (skew < 0) {
    const char* text = getenv("TIKKEL_TEST_LAYOUT_SKEW");
    skew = text != NULL ? atol(text) : 0;
  }
  return skew;
}
#else
#define layoutSkew() 0
#endif

#define SKEWED(type, address) ((type)((char*)(address) + layoutSkew()))

#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x03090000
#define LAYOUT TIKKEL_LAYOUT_RUNTIME_CEVAL
#elif PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030C0000
#define LAYOUT TIKKEL_LAYOUT_INTERP_CEVAL
#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define LAYOUT TIKKEL_LAYOUT_INTERP_GIL
#elif PY_VERSION_HEX >= 0x030D0000
#define LAYOUT TIKKEL_LAYOUT_THREAD_STATE
#else
#define LAYOUT TIKKEL_LAYOUT_NONE
#endif

int tikkelLayoutKind(void) { return LAYOUT; }

#if LAYOUT == TIKKEL_LAYOUT_RUNTIME_CEVAL
/* 3.8 keeps its eval state in the runtime, one for every interpreter. */
static struct _ceval_runtime_state* ceval(void) {
  return SKEWED(struct _ceval_runtime_state*, &_PyRuntime.ceval);
}
#endif

int* tikkelEvalBreaker(PyInterpreterState* interp) {
  (void)interp;
#if LAYOUT == TIKKEL_LAYOUT_RUNTIME_CEVAL
  return (int*)&ceval()->eval_breaker._value;
#elif LAYOUT != TIKKEL_LAYOUT_NONE && LAYOUT != TIKKEL_LAYOUT_THREAD_STATE
  return SKEWED(int*, &interp->ceval.eval_breaker._value);
#else
  return NULL;
#endif
}

int* tikkelRecursionLimit(PyInterpreterState* interp) {
  (void)interp;
#if LAYOUT == TIKKEL_LAYOUT_RUNTIME_CEVAL
  return &ceval()->recursion_limit;
#elif LAYOUT != TIKKEL_LAYOUT_NONE && LAYOUT != TIKKEL_LAYOUT_THREAD_STATE
  return SKEWED(int*, &interp->ceval.recursion_limit);
#else
  return NULL;
#endif
}

#if LAYOUT == TIKKEL_LAYOUT_INTERP_GIL
static struct _gil_runtime_state* gil(PyInterpreterState* interp) {
  struct _gil_runtime_state* const* where =
      SKEWED(struct _gil_runtime_state* const*, &interp->ceval.gil);
  return *where;
}
#endif

int* tikkelGilLocked(PyInterpreterState* interp) {
  (void)interp;
#if LAYOUT == TIKKEL_LAYOUT_INTERP_GIL
  struct _gil_runtime_state* g = gil(interp);
  return g != NULL ? SKEWED(int*, &g->locked._value) : NULL;
#else
  return NULL;
#endif
}

void** tikkelGilLastHolder(PyInterpreterState* interp) {
  (void)interp;
#if LAYOUT == TIKKEL_LAYOUT_INTERP_GIL
  struct _gil_runtime_state* g = gil(interp);
  return g != NULL ? SKEWED(void**, &g->last_holder._value) : NULL;
#else
  return NULL;
#endif
}

unsigned long* tikkelGilInterval(PyInterpreterState* interp) {
  (void)interp;
#if LAYOUT == TIKKEL_LAYOUT_INTERP_GIL
  struct _gil_runtime_state* g = gil(interp);
  return g != NULL ? SKEWED(unsigned long*, &g->interval) : NULL;
#else
  return NULL;
#endif
}

int* tikkelThreadAttached(PyThreadState* tstate) {
  (void)tstate;
#if LAYOUT == TIKKEL_LAYOUT_THREAD_STATE
  return SKEWED(int*, &tstate->state);
#else
  return NULL;
#endif
}

int* tikkelThreadRecursionLimit(PyThreadState* tstate) {
  (void)tstate;
#if LAYOUT == TIKKEL_LAYOUT_THREAD_STATE
  return SKEWED(int*, &tstate->py_recursion_limit);
#else
  return NULL;
#endif
}

int tikkelPushPendingCall(int (*func)(void*), void* arg) {
#if LAYOUT == TIKKEL_LAYOUT_RUNTIME_CEVAL
  /* The interpreter's own steps (ceval.c's _PyEval_AddPendingCall): under
   * the queue's lock, refuse once finishing, else append; then signal. The
   * lock is read afresh each time: a fork's child makes a new one. */
  struct _pending_calls* pending = &ceval()->pending;
  PyThread_type_lock lock = pending->lock;
  if (lock == NULL) return -1;
  PyThread_acquire_lock(lock, WAIT_LOCK);
  if (pending->finishing) {
    PyThread_release_lock(lock);
    return -2;
  }
  const int i = pending->last;
  const int j = (i + 1) % NPENDINGCALLS;
  if (j == pending->first) {
    PyThread_release_lock(lock);
    return -1;
  }
  pending->calls[i].func = func;
  pending->calls[i].arg = arg;
  pending->last = j;
  PyThread_release_lock(lock);
  /* The flag with a release store (the interpreter's own is relaxed): on a
   * weakly ordered processor "calls to do" must not become visible after
   * it, as in the raise of 3.9 to 3.12. */
  _Py_atomic_store_relaxed(&pending->calls_to_do, 1);
  _Py_atomic_store_explicit(&ceval()->eval_breaker, 1,
                            _Py_memory_order_release);
  return 0;
#else
  (void)func;
  (void)arg;
  return -1;
#endif
}

int tikkelNewestPendingCallIs(int (*func)(void*), void* arg) {
#if LAYOUT == TIKKEL_LAYOUT_RUNTIME_CEVAL
  struct _pending_calls* pending = &ceval()->pending;
  if (pending->lock == NULL || pending->finishing != 0 ||
      pending->first < 0 || pending->first >= NPENDINGCALLS ||
      pending->last < 0 || pending->last >= NPENDINGCALLS ||
      _Py_atomic_load_relaxed(&pending->calls_to_do) != 1) {
    return 0;
  }
  const int newest = (pending->last + NPENDINGCALLS - 1) % NPENDINGCALLS;
  return pending->calls[newest].func == func &&
         pending->calls[newest].arg == arg;
#else
  (void)func;
  (void)arg;
  return 0;
#endif
}
