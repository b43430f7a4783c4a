/* The few words of the interpreter's private state that the lock hand-over
 * reads or writes on Python 3.8 and later, where nothing public lets another
 * thread make a busy main thread notice a pending call at once (3.8 to
 * 3.12), or tell whether the main thread holds the lock.
 *
 * interp_layout.c finds them with the interpreter's own internal headers,
 * which are C only, so this interface is plain C. The addresses follow the
 * headers this module was built with; a patch release of the same minor
 * version may lay them out otherwise, so interp_access.cpp checks each
 * against what the public calls show before anything is written there. */
#ifndef TIKKEL_BINDING_COMMON_INTERP_LAYOUT_H_
#define TIKKEL_BINDING_COMMON_INTERP_LAYOUT_H_

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What this build knows of the interpreter's private layout. */
#define TIKKEL_LAYOUT_NONE 0          /* nothing: the public calls suffice */
#define TIKKEL_LAYOUT_RUNTIME_CEVAL 1 /* 3.8: eval state in _PyRuntime */
#define TIKKEL_LAYOUT_INTERP_CEVAL 2  /* 3.9 to 3.11: in the interpreter */
#define TIKKEL_LAYOUT_INTERP_GIL 3    /* 3.12: that, and the lock's state */
#define TIKKEL_LAYOUT_THREAD_STATE 4  /* 3.13 on: the thread state's own */
int tikkelLayoutKind(void);

/* The word that the main thread tests between bytecodes ("something to
 * do"), and the recursion limit beside it, of interpreter `interp`. */
int* tikkelEvalBreaker(PyInterpreterState* interp);
int* tikkelRecursionLimit(PyInterpreterState* interp);

/* 3.12: the lock's words. Null where the interpreter has no lock yet. */
int* tikkelGilLocked(PyInterpreterState* interp);
void** tikkelGilLastHolder(PyInterpreterState* interp);
unsigned long* tikkelGilInterval(PyInterpreterState* interp);

/* 3.13 on: the word of thread state `tstate` that says whether the thread
 * is attached (holds the lock, where there is one), and its copy of the
 * recursion limit, which the same headers place near it. */
int* tikkelThreadAttached(PyThreadState* tstate);
int* tikkelThreadRecursionLimit(PyThreadState* tstate);

/* 3.8: queues a pending call as the interpreter itself does, but refuses it
 * without a word once the interpreter has begun to finish its pending calls
 * for shutdown (where Py_AddPendingCall prints an error with the lock
 * holder's thread state). Returns 0 when queued, -1 when the queue is full,
 * -2 when refused for shutdown. */
int tikkelPushPendingCall(int (*func)(void*), void* arg);
/* 3.8: is (func, arg) the newest call in the queue, with the queue's lock
 * in place, not finishing, and its "calls to do" word set? */
int tikkelNewestPendingCallIs(int (*func)(void*), void* arg);

#ifdef __cplusplus
}
#endif

#endif /* TIKKEL_BINDING_COMMON_INTERP_LAYOUT_H_ */
