// Handing the interpreter lock to the worker when its deadline comes.
//
// A worker that waits for the interpreter lock in the ordinary way gets it
// only when the holder lets go and the worker wins the race to take it,
// which a busy main thread, re-taking the lock at once, usually wins; on
// Python 3 the holder is only asked to let go after the switch interval
// (5 ms). So, when the main thread holds the lock, the worker asks it,
// through the interpreter's pending calls, to let go at its next bytecode
// and to wait, briefly and with a bound, until the worker has it; and the
// worker spins, also with a bound, until the lock is let go, instead of
// going to sleep on it and paying a wake-up. The main thread's processor is
// remembered, and the worker keeps off it, so that its wake-ups do not
// pre-empt the thread it is about to take the lock from.
//
// A worker that is behind (its last tick ended in a slow-down) takes the
// lock in the ordinary way: hurrying the main thread at every back-to-back
// call would leave it no time to run.
#ifndef TIKKEL_BINDING_LOCK_HANDOFF_H_
#define TIKKEL_BINDING_LOCK_HANDOFF_H_

#include "binding/compat.h"
#include "engine/host.h"

namespace tikkel {

// At import, holding the lock: notes the interpreter's main thread.
void noteMainThread();

// Worker side, without the interpreter lock, around taking and giving back
// the lock for one call.
void prepareToTakeLock(bool behind);  // before taking it
void lockTaken();                      // right after taking it
void lockGivenBack(WorkerContext& context);  // right after giving it back

// Fork: before (in the forking thread; may let go of the lock for a
// moment), and after, in the parent and in the child.
void handoffBeforeFork();
void handoffAfterForkInParent();
void handoffAfterForkInChild();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_LOCK_HANDOFF_H_
