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
// going to sleep on it and paying a wake-up. On time, the worker asks a
// lead before its deadline (engine/common/lead.h), learnt from how long the main
// thread took to let go, so that the lock is free as the deadline comes. The
// main thread's processor is remembered for where the worker waits next
// (engine/common/placement.h).
//
// A worker that is behind (its last tick ended in a slow-down) first steps
// aside for as long as it was busy, so that back-to-back calls leave the
// main thread its share, and then asks for the lock the same way: waiting
// for it in the ordinary way would cost a switch interval on Python 3, and
// so another slow-down.
//
// What each interpreter version offers for this: interp_access.h.
#ifndef TIKKEL_BINDING_COMMON_LOCK_HANDOFF_H_
#define TIKKEL_BINDING_COMMON_LOCK_HANDOFF_H_

#include "binding/common/compat.h"
#include "engine/common/worker_context.h"

namespace tikkel {

// Worker side, without the interpreter lock, around taking and giving back
// the lock for one call.
// Before the deadline: asks a busy main thread for the lock already, if
// the hand-over is available (sets context.announced); or gives up the
// ask, when the announced call will not come.
void announceHandoff(WorkerContext& context);
void withdrawHandoff(WorkerContext& context);
// Before it; forCall: the take is for a callback call.
void prepareToTakeLock(WorkerContext& context, bool behind, bool forCall);
// Holding the lock that a busy main thread let go of: the worker's next take
// follows at once, and the main thread stays let go for it (sets
// context.announced).
void continueHandoff(WorkerContext& context);
// In a start from the stopped state, holding the interpreter lock: the
// starting thread, if it is the main thread, is busy in Python for the
// worker's first take. Returns whether it is (or the main thread is not
// known yet).
bool noteStartingThread();
// Before the worker's first take: waits, bounded and without the lock, for
// the main thread to have noted itself where a call for it is still queued.
void awaitHandoffSetUp();
// Right after taking it; notes in context.preparedNs how long the main
// thread took to let go, if it did for this take.
void lockTaken(WorkerContext& context);
// Holding it: the take is for a call that takes place (not one that a stop
// made while the worker waited for the lock has called off).
void callTakesPlace();
void lockGivenBack(WorkerContext& context);  // right after giving it back
// Holding the lock, around writing the worker's lines: the main thread,
// if it handed the lock over, does not take it back meanwhile.
void writingLines(bool writing);

// Fork: before (in the forking thread; may let go of the lock for a
// moment), and after, in the parent and in the child.
void handoffBeforeFork();
void handoffAfterForkInParent();
void handoffAfterForkInChild();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_COMMON_LOCK_HANDOFF_H_
