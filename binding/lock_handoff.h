// Handing the interpreter lock to the worker when its deadline comes.
//
// A worker that waits for the interpreter lock gets it only when the holder
// lets go and the worker happens to win the race to take it, which a busy
// main thread, re-taking the lock at once, usually wins. So the worker also
// asks the main thread, through the interpreter's pending calls, to let go
// of the lock at its next bytecode and to wait, briefly and with a bound,
// until the worker has it.
#ifndef TIKKEL_BINDING_LOCK_HANDOFF_H_
#define TIKKEL_BINDING_LOCK_HANDOFF_H_

namespace tikkel {

// Worker side, without the interpreter lock, around PyGILState_Ensure and
// PyGILState_Release of one call.
void beginWaitForLock();  // before PyGILState_Ensure
void lockTaken();         // right after it
void lockGivenBack();     // right after PyGILState_Release

// In the child of a fork: no worker exists there.
void resetHandoffAfterFork();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_LOCK_HANDOFF_H_
