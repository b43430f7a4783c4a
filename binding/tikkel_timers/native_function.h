// The C function of a NativeTimer and its data pointer, read from the
// Python objects given for them: a ctypes or cffi function pointer, a
// PyCapsule, a scipy.LowLevelCallable or a Numba cfunc; and for the data a
// ctypes pointer or instance, a cffi pointer or array, a PyCapsule or a
// writable buffer. The objects stay referenced for as long as the pointers
// may be used.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_FUNCTION_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_FUNCTION_H_

#include "binding/common/compat.h"
#include "engine/tikkel_timers/native_call.h"

namespace tikkel {

// What a NativeTimer holds to call its function: the pointers, and the
// references that keep the code and the data alive.
struct NativeTarget {
  NativeFunction call;  // address, signature, data pointer
  PyObject* function;   // owned: the object given as function
  PyObject* userData;   // owned: the object given as user_data (None if none)
  Py_buffer view;       // the exported buffer, where user_data is one
  bool hasView;
};

// Reads function and user_data (userData null: none given, as None) into
// *target, which holds nothing before. Where function carries a data
// pointer of its own (a capsule's or a LowLevelCallable's context), that is
// the data while user_data is None. Returns false with TypeError (or
// ValueError, for a null function pointer) set, *target holding nothing.
// Needs the interpreter lock (on a free-threaded build, an attached thread
// state); may run Python code (attribute lookups).
bool readNativeTarget(PyObject* function, PyObject* userData,
                      NativeTarget* target);

// Gives back what a target holds, the buffer first; the target then holds
// nothing, and a second release does nothing. May run Python code (the
// objects' deallocation), so it is not called under the control lock.
void releaseNativeTarget(NativeTarget* target);

// For tp_traverse of the object that holds the target.
int traverseNativeTarget(NativeTarget* target, visitproc visit, void* arg);

#ifdef TIKKEL_TEST_HOOKS
// The test build only: tikkel_timers._read_native(function, user_data=None,
// while_held=None) reads a target, calls while_held() (if given) while it
// is held, gives it back and returns (address, signature index, data
// address).
PyObject* readNativeForTests(PyObject* self, PyObject* args, PyObject* kwargs);
#endif

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_FUNCTION_H_
