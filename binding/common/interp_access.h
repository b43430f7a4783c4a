// What the lock hand-over needs of the interpreter, on every version: which
// thread is its main thread, whether that thread holds the lock now, and a
// pending call that the main thread notices at its next bytecode.
//
//   2.7, 3.6, 3.7  The lock holder is public (_PyThreadState_Current,
//                  _PyThreadState_UncheckedGet), and a pending call queued
//                  from any thread raises the flag that the main thread
//                  tests between bytecodes.
//   3.8            As 3.7, but its queue refuses calls once shutdown has
//                  begun, and reports the refusal with the lock holder's
//                  thread state, which a thread without the lock cannot
//                  survive: the call is queued as the interpreter itself
//                  does it, and refused quietly.
//   3.9 to 3.11    A pending call from another thread does not raise the
//                  flag (the interpreter asks whether the queuing thread
//                  could run it): the worker raises it itself, as the
//                  interpreter's forced switch does.
//   3.12           As 3.11; the lock holder is read from the lock's state.
//   3.13 to 3.15   The pending call raises the main thread's own flag; the
//                  main thread's thread state says whether it holds the
//                  lock (its "attached" word).
//
// From 3.8 on these are words of the interpreter's private state (from 3.13
// on, of the main thread's thread state), laid out by the headers the module
// was built with. They are used only once the main thread has checked them
// against what the public calls show (a word that must change when a pending
// call is queued, a value that must match), which makes the module hold on
// other patch releases too: where the check fails, no hand-over happens, and
// the worker takes the lock the ordinary way.
#ifndef TIKKEL_BINDING_COMMON_INTERP_ACCESS_H_
#define TIKKEL_BINDING_COMMON_INTERP_ACCESS_H_

#include "binding/common/compat.h"

namespace tikkel {

// Queues a pending call in which the main thread notes itself and checks the
// private words (once per process). Until it has run, the hand-over is off.
// Holds the interpreter lock; any thread. A no-op once the main thread is
// known, or while the call is queued.
void learnMainThread();

// Is the call in which the main thread notes itself still queued? Any
// thread, without the lock.
bool mainThreadBeingLearnt();

// Is the hand-over possible: the main thread known, the words checked, and
// the interpreter running with its lock (a free-threaded build without one
// has nothing to hand over)? Any thread, without the lock.
bool handoffAvailable();

// Does the main thread hold the interpreter lock now? Only once
// handoffAvailable(); any thread, without the lock.
bool mainHoldsLock();

// Does a thread other than the main one hold the interpreter lock now, as
// far as this version can tell (3.13 on cannot: false)? Only once
// handoffAvailable(); any thread, without the lock.
bool otherThreadHoldsLock();

// Is the calling thread the main thread, or is that not known yet? Holds
// the interpreter lock.
bool onMainThread();

// Queues func as a pending call that the main thread runs at its next
// bytecode. Returns false if it could not be queued (the queue is full, or
// the interpreter is shutting down). Only once handoffAvailable(); any
// thread, without the lock.
bool queueMainThreadCall(int (*func)(void*));

// Makes the main thread notice, at its next bytecode, a call queued before
// by queueMainThreadCall that it has not run yet.
void nudgeMainThread();

// In a fork's child: the thread that forked is the child's main thread, and
// is learnt again (the private words stay checked).
void forgetMainThreadAfterFork();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_COMMON_INTERP_ACCESS_H_
