// What the worker asks of the interpreter, without the interpreter's types.
#ifndef TIKKEL_BINDING_CALLBACK_CALL_H_
#define TIKKEL_BINDING_CALLBACK_CALL_H_

#include <cstdint>

namespace tikkel {

// What a worker keeps in the interpreter between its calls: its thread
// state, made at its first call and kept for its life, so that a call does
// not create and destroy one. Owned by the worker; opaque outside the
// binding.
struct WorkerSession {
  void* threadState = nullptr;
  int gilState = 0;
};

// Called by the worker of `generation`, without the interpreter lock: takes
// the lock, calls the current callback with no arguments, discards whatever
// it returns or raises, and gives the lock back. Returns false, without
// calling, when that worker may no longer tick (stopped, superseded or the
// interpreter shutting down); the worker then ends.
bool callCallback(uint32_t generation, WorkerSession& session);

// Called by a worker as it ends, without the interpreter lock: gives back
// what the worker kept in the interpreter between calls.
void workerEnded(WorkerSession& session);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_CALLBACK_CALL_H_
