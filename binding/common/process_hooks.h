// What the module does at the process's exit and forks.
#ifndef TIKKEL_BINDING_COMMON_PROCESS_HOOKS_H_
#define TIKKEL_BINDING_COMMON_PROCESS_HOOKS_H_

namespace tikkel {

// Once per process: registers the module's exit hook with the atexit module,
// so that it runs before the interpreter is torn down, and the fork hooks
// that keep a fork out of the lock hand-over and leave the child with a
// stopped timer. Returns false with the host's error set on failure. Holds
// the interpreter lock.
bool installProcessHooks();

// What the module that installs the hooks does there, each module its own:
// from the exit hook, holding the interpreter lock: no call starts from now
// on, and a waiting worker is woken;
void moduleExitBegins();
// then, without the lock: waits until no call is under way;
void moduleAwaitCallInProgress();
// in the child of a fork, inside fork(): no worker exists there, and every
// lock a worker of the parent may have held is free.
void moduleAfterForkInChild();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_COMMON_PROCESS_HOOKS_H_
