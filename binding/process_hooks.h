// What the module does at the process's exit and forks.
#ifndef TIKKEL_BINDING_PROCESS_HOOKS_H_
#define TIKKEL_BINDING_PROCESS_HOOKS_H_

namespace tikkel {

// Once per process: registers the module's exit hook with the atexit module,
// so that it runs before the interpreter is torn down, and the fork hooks
// that keep a fork out of the lock hand-over and leave the child with a
// stopped timer. Returns false with the host's error set on failure. Holds
// the interpreter lock.
bool installProcessHooks();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_PROCESS_HOOKS_H_
