// The callback and the worker's one way into the interpreter.
#ifndef TIKKEL_BINDING_CALLBACK_H_
#define TIKKEL_BINDING_CALLBACK_H_

#include <Python.h>

#include <cstdint>

namespace tikkel {

// The current callback: an owned reference, or null before the first
// accepted timeout_add. Read and written only under the interpreter lock.
extern PyObject* pyCbFunction;

// The empty argument tuple that every callback call receives. Built when the
// shared object is loaded; never given back.
extern PyObject* arglist;

// Stores an accepted callback (taking a reference of its own) and returns the
// one it replaces, whose reference the caller must give back. Holds the
// interpreter lock.
PyObject* replaceCallback(PyObject* callback);

// Once per process: registers the module's exit hook with the atexit module,
// so that it runs before the interpreter is torn down, and a fork handler
// that leaves the child with a stopped timer. Returns false with the host's
// error set on failure. Holds the interpreter lock.
bool installProcessHooks();

}  // namespace tikkel

#endif  // TIKKEL_BINDING_CALLBACK_H_
