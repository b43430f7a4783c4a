// What the worker asks of the interpreter, without the interpreter's types.
#ifndef TIKKEL_BINDING_CALLBACK_CALL_H_
#define TIKKEL_BINDING_CALLBACK_CALL_H_

#include <cstdint>

namespace tikkel {

// Called by the worker of `generation`, without the interpreter lock: takes
// the lock, calls the current callback with no arguments, discards whatever
// it returns or raises, and gives the lock back. Returns false, without
// calling, when that worker may no longer tick (stopped, superseded or the
// interpreter shutting down); the worker then ends.
bool callCallback(uint32_t generation);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_CALLBACK_CALL_H_
