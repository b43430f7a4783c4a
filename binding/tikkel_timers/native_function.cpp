/*
 * Turns the Python objects given as a NativeTimer's function and user_data into a C address, a
 * signature and a data pointer, along with the references that keep these valid. readNativeTarget
 * drives it: readFunction picks a reader by the object's kind and fills a FunctionRead, then
 * readUserData may replace the data pointer and may take a buffer view. A filled NativeTarget owns
 * two references and perhaps that view, which traverseNativeTarget shows to the garbage collector
 * and releaseNativeTarget gives back. Failures are reported as false with a Python error set, so
 * the interpreter lock must be held throughout.
 */
#include "binding/tikkel_timers/native_function.h"

#include <string.h>

#include "binding/tikkel_timers/native_foreign.h"

namespace tikkel {
namespace {

// What a message says of every accepted kind of function and user_data.
const char kFunctionKinds[] =
    "a ctypes or cffi function pointer, a PyCapsule named by its signature, "
    "a scipy.LowLevelCallable or a Numba cfunc";
const char kUserDataKinds[] =
    "None, a ctypes pointer or instance, a cffi pointer or array, a "
    "PyCapsule, or an object with a writable buffer (a numpy array, a "
    "bytearray, an array.array)";

// Always returns false, so that a caller can set the error and fail in one statement;
// pythonCodeRefused works the same way.
bool signatureRefused(const char* text) {
  PyErr_Format(PyExc_TypeError,
               "function's signature is \"%.200s\", not one of those a "
               "NativeTimer calls: %s",
               text, kNativeSignatureList);
  return false;
}

bool pythonCodeRefused(const char* what) {
  PyErr_Format(PyExc_TypeError,
               "function is %s: its calls would run Python code, which "
               "needs the interpreter lock; to call Python code at each "
               "deadline, use tikkel_timers.Timer",
               what);
  return false;
}

// --- reading the function ------------------------------------------------------

struct FunctionRead {
  // Stays null until a reader fills it; readFunction refuses a null at the end, whichever reader
  // ran.
  void* address = nullptr;
  // A placeholder: each reader passes this field to parseNativeSignature and fails if the text is
  // not recognised.
  NativeSignature signature = NativeSignature::kData;
  // Set by readCapsule alone, from the capsule's context; a user_data other than None takes its
  // place.
  void* data = nullptr;  // its own data pointer, if any
};

// What an object is, where it is a C function whose calls run Python code
// (a ctypes function pointer made from a Python callable, a cffi callback,
// a LowLevelCallable made from either), for the message; null where it is
// none of those. depth bounds the LowLevelCallables of LowLevelCallables.
bool madeFromPython(PyObject* object, int depth, const char** what) {
  *what = nullptr;
  CtypesKind kind;
  if (!ctypesKind(object, &kind)) return false;
  if (kind == CtypesKind::kFunction) {
    bool thunk = false;
    // A function pointer without a thunk ends here with *what still null, which means a plain C
    // function, not a failure.
    if (!keepsCallbackThunk(object, 3, &thunk)) return false;
    if (thunk) *what = "a ctypes function pointer made from a Python callable";
    return true;
  }
  if (isCffiObject(object)) {
    // The type alone does not settle it, as handles share it with callbacks; the C type's kind is
    // compared below.
    if (!isCffiCallbackType(object)) return true;
    PyObject* backend = cffiBackend();
    if (backend == nullptr) return false;
    PyObject* ctype;
    PyObject* cffiKind;
    const bool ok = cffiType(backend, object, &ctype, &cffiKind);
    Py_DECREF(backend);
    if (!ok) return false;
    // Points into cffiKind, so that reference is dropped only after the comparison.
    const char* text = textOf(cffiKind);
    if (text != nullptr && strcmp(text, "function") == 0) {
      *what = "a cffi callback (ffi.callback) of a Python callable";
    }
    Py_DECREF(cffiKind);
    Py_DECREF(ctype);
    return true;
  }
  // Depth limits tuples only: ctypes and cffi objects were handled above even at 0. Called with 2,
  // the outer LowLevelCallable is opened at 2, one inside it at 1, and what that one was made from
  // is looked at with 0, where a further LowLevelCallable would not be opened.
  if (depth == 0) return true;
  bool lowLevel = false;
  if (!isLowLevelCallable(object, &lowLevel)) return false;
  if (lowLevel && PyTuple_GET_SIZE(object) >= 2) {
    // Item 1: what it was made from.
    PyObject* origin = PyTuple_GET_ITEM(object, 1);
    // The tuple lends item 1; an own reference keeps it alive while the nested checks run, since
    // these may execute Python code.
    Py_INCREF(origin);
    const char* inner;
    // inner points to a string literal, so it outlives the reference to origin.
    const bool ok = madeFromPython(origin, depth - 1, &inner);
    Py_DECREF(origin);
    if (!ok) return false;
    if (inner != nullptr) {
      *what = "a scipy.LowLevelCallable made from a Python callable (a "
              "ctypes function pointer or cffi callback of one)";
    }
  }
  return true;
}

// Also serves the function pointer found in a Numba cfunc's ctypes attribute. Refusals come before
// the address is read, so out->address is set only for an accepted signature.
bool readCtypesFunction(PyObject* function, FunctionRead* out) {
  const char* made;
  // Depth 0 is enough: a ctypes function pointer is settled before depth is looked at.
  if (!madeFromPython(function, 0, &made)) return false;
  if (made != nullptr) return pythonCodeRefused(made);
  bool withLock;
  if (!declaredWithLock(function, &withLock)) return false;
  if (withLock) {
    PyErr_SetString(PyExc_TypeError,
                    "function is a ctypes function pointer declared for calls "
                    "that hold the interpreter lock (ctypes.PyDLL, "
                    "PYFUNCTYPE), which a NativeTimer does not take; declare "
                    "it through ctypes.CDLL or CFUNCTYPE");
    return false;
  }
  SignatureText text;
  if (!ctypesSignature(function, &text)) return false;
  // The cut is tested first, because a shortened text could happen to read as an accepted
  // signature.
  if (text.cut() || !parseNativeSignature(text.text(), &out->signature)) {
    return signatureRefused(text.text());
  }
  // A null pointer is not refused here; readFunction does that for all readers.
  return ctypesPointerValue(function, &out->address);
}

bool readCffiFunction(PyObject* function, FunctionRead* out) {
  PyObject* backend = cffiBackend();
  if (backend == nullptr) return false;
  PyObject* ctype;
  PyObject* kind;
  if (!cffiType(backend, function, &ctype, &kind)) {
    Py_DECREF(backend);
    return false;
  }
  // From here on failures go through ok instead of returning, so that the three references are
  // released in one place.
  bool ok = true;
  const char* kindText = textOf(kind);
  if (kindText == nullptr || strcmp(kindText, "function") != 0) {
    PyErr_Format(PyExc_TypeError,
                 "function is a cffi cdata of kind '%.50s', not a function "
                 "pointer",
                 kindText != nullptr ? kindText : "?");
    // This also turns away ffi.new_handle's objects, whose kind is not "function"; the callback
    // test below can therefore rely on the type alone.
    ok = false;
  } else if (isCffiCallbackType(function)) {
    ok = pythonCodeRefused("a cffi callback (ffi.callback) of a Python callable");
  } else {
    SignatureText text;
    ok = cffiSignature(ctype, &text);
    // If cffiSignature itself failed, its error stands and is not overwritten by signatureRefused.
    if (ok && (text.cut() ||
               !parseNativeSignature(text.text(), &out->signature))) {
      ok = signatureRefused(text.text());
    }
    if (ok) ok = cffiAddress(backend, function, &out->address);
  }
  Py_DECREF(kind);
  Py_DECREF(ctype);
  Py_DECREF(backend);
  return ok;
}

// A capsule named by its signature; its context, where set, is the data.
bool readCapsule(PyObject* capsule, FunctionRead* out) {
  // Null means either a capsule without a name or an error, such as an object that is no capsule;
  // PyErr_Occurred tells them apart.
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr) {
    if (PyErr_Occurred()) return false;
    PyErr_Format(PyExc_TypeError,
                 "function is a PyCapsule without a name: its name must be "
                 "its C signature, one of %s",
                 kNativeSignatureList);
    return false;
  }
  if (!parseNativeSignature(name, &out->signature)) return signatureRefused(name);
  // PyCapsule_GetPointer demands a matching name, so the capsule's own is handed back to it. A
  // capsule cannot hold a null pointer, hence null here is a failure.
  out->address = PyCapsule_GetPointer(capsule, name);
  if (out->address == nullptr) return false;
  out->data = PyCapsule_GetContext(capsule);
  // An unset context is null too and is accepted; it is a failure only when an error was set with
  // it.
  return out->data != nullptr || !PyErr_Occurred();
}

// The order of the tests matters: ctypes and cffi function pointers are callable as well, so they
// must be recognised before the PyCallable_Check branch, which takes callables for a Numba cfunc
// or a Python function.
bool readFunction(PyObject* function, FunctionRead* out) {
  CtypesKind kind;
  if (!ctypesKind(function, &kind)) return false;
  bool ok = false;
  if (kind == CtypesKind::kFunction) {
    ok = readCtypesFunction(function, out);
  } else if (kind != CtypesKind::kNone) {
    PyErr_Format(PyExc_TypeError,
                 "function is a ctypes %.200s, not a function pointer: it "
                 "must be %s",
                 typeName(function), kFunctionKinds);
    return false;
  } else if (isCffiObject(function)) {
    ok = readCffiFunction(function, out);
  } else if (PyCapsule_CheckExact(function)) {
    ok = readCapsule(function, out);
  } else {
    bool lowLevel = false;
    if (!isLowLevelCallable(function, &lowLevel)) return false;
    if (lowLevel) {
      const char* made;
      // Checked before the capsule is read, since the capsule in item 0 does not show that the C
      // function behind it came from a Python callable.
      if (!madeFromPython(function, 2, &made)) return false;
      if (made != nullptr) return pythonCodeRefused(made);
      ok = readCapsule(PyTuple_GET_ITEM(function, 0), out);
    } else if (PyCallable_Check(function)) {
      // A Numba cfunc: its compiled function as a ctypes function pointer
      // (.ctypes), beside its address.
      PyObject* address;
      // Starts as null because the lookup of ctypes is skipped when there is no address attribute;
      // such an object then ends in the refusal below.
      PyObject* wrapper = nullptr;
      if (!optionalAttribute(function, "address", &address)) return false;
      if (address != nullptr &&
          !optionalAttribute(function, "ctypes", &wrapper)) {
        Py_DECREF(address);
        return false;
      }
      // Only the presence of address counts, as a sign of a cfunc; the pointer itself is read from
      // the wrapper.
      Py_XDECREF(address);
      CtypesKind wrapperKind = CtypesKind::kNone;
      if (wrapper != nullptr && !ctypesKind(wrapper, &wrapperKind)) {
        Py_DECREF(wrapper);
        return false;
      }
      if (wrapperKind == CtypesKind::kFunction) {
        ok = readCtypesFunction(wrapper, out);
        // The wrapper can go once its address and signature are copied out: readNativeTarget keeps
        // the function object, not the wrapper.
        Py_DECREF(wrapper);
      } else {
        Py_XDECREF(wrapper);
        PyErr_Format(PyExc_TypeError,
                     "function must be a C function (%s), not a Python "
                     "callable (%.200s object); to call Python code at each "
                     "deadline, use tikkel_timers.Timer",
                     kFunctionKinds, typeName(function));
        return false;
      }
    } else {
      PyErr_Format(PyExc_TypeError, "function must be %s, not %.200s",
                   kFunctionKinds, typeName(function));
      return false;
    }
  }
  // One check for every reader. A ctypes prototype called without arguments, for example, gives a
  // function pointer of the right type that holds null; hence ValueError, not TypeError.
  if (ok && out->address == nullptr) {
    PyErr_SetString(PyExc_ValueError, "function is a null function pointer");
    ok = false;
  }
  return ok;
}

// --- reading user_data ---------------------------------------------------------

// The address of a buffer that user_data exports, its view held in target.
// A buffer that cannot be had writable and in one block is told apart by
// what can be had of it: read-only, or not contiguous. Any other failure
// (a released memoryview's) goes on as it is.
bool readWritableBuffer(PyObject* userData, NativeTarget* target) {
  // Asks for no shape or strides, so an exporter has to offer one contiguous writable block or
  // refuse. The view is kept, not just its address: while it is held, a bytearray for instance
  // refuses to be resized.
  if (PyObject_GetBuffer(userData, &target->view, PyBUF_WRITABLE) == 0) {
    target->hasView = true;
    target->call.data = target->view.buf;
    return true;
  }
  // (Exporters refuse with BufferError, TypeError or ValueError alike.)
  PyErr_Clear();
  Py_buffer probe;
  const char* what;
  // The same request without writability. For bytes it succeeds, so being read-only was the
  // obstacle; for a numpy slice such as a[::2] it fails, and the strided request below succeeds
  // instead. A buffer that is both read-only and strided is reported as not contiguous.
  if (PyObject_GetBuffer(userData, &probe, PyBUF_SIMPLE) == 0) {
    what = "is read-only: it must be writable";
  } else {
    PyErr_Clear();
    // If even this is refused, the exporter's latest error is left set as the one to report.
    if (PyObject_GetBuffer(userData, &probe, PyBUF_FULL_RO) != 0) return false;
    what = "is not contiguous: it must be one writable block";
  }
  PyBuffer_Release(&probe);
  PyErr_Format(PyExc_TypeError, "user_data's buffer (of a %.200s) %s",
               typeName(userData), what);
  return false;
}

// Specific kinds come before the general buffer test: a ctypes pointer also exports a buffer, but
// that is the storage of the pointer itself, not the address it holds.
bool readUserData(PyObject* userData, NativeTarget* target) {
  if (PyCapsule_CheckExact(userData)) {
    const char* name = PyCapsule_GetName(userData);
    if (name == nullptr && PyErr_Occurred()) return false;
    // Any name is accepted, none included: the capsule's own name, or null, is passed back and so
    // matches.
    target->call.data = PyCapsule_GetPointer(userData, name);
    return target->call.data != nullptr;
  }
  CtypesKind kind;
  if (!ctypesKind(userData, &kind)) return false;
  switch (kind) {
    case CtypesKind::kPointer:
      // A null address, as in c_void_p(None), is not refused here, unlike a null function.
      return ctypesPointerValue(userData, &target->call.data);
    case CtypesKind::kData:
      return readWritableBuffer(userData, target);
    case CtypesKind::kFunction:
      PyErr_Format(PyExc_TypeError,
                   "user_data is a ctypes function pointer (%.200s), not "
                   "data: it must be %s",
                   typeName(userData), kUserDataKinds);
      return false;
    case CtypesKind::kNone:
      break;
  }
  if (isCffiObject(userData)) {
    PyObject* backend = cffiBackend();
    if (backend == nullptr) return false;
    PyObject* ctype;
    PyObject* cffiKind;
    // Both references are owned only on success, so they are released inside the branch below.
    bool ok = cffiType(backend, userData, &ctype, &cffiKind);
    if (ok) {
      const char* text = textOf(cffiKind);
      if (text != nullptr &&
          (strcmp(text, "pointer") == 0 || strcmp(text, "array") == 0)) {
        ok = cffiAddress(backend, userData, &target->call.data);
      } else {
        PyErr_Format(PyExc_TypeError,
                     "user_data is a cffi cdata of kind '%.50s': it must be "
                     "a pointer or an array",
                     text != nullptr ? text : "?");
        ok = false;
      }
      Py_DECREF(cffiKind);
      Py_DECREF(ctype);
    }
    Py_DECREF(backend);
    return ok;
  }
  if (PyObject_CheckBuffer(userData)) return readWritableBuffer(userData, target);
#if !TIKKEL_PY3
  // Python 2's old buffer protocol only (array.array, mmap there): it lends
  // an address but no export to hold, and the object may be resized, its
  // memory moved, while the worker writes to it. Refused, pointing at what
  // can be held.
  if (Py_TYPE(userData)->tp_as_buffer != nullptr) {
    void* buffer = nullptr;
    Py_ssize_t length = 0;
    // Used as a probe: the address is not kept. Success leads to the refusal about the old
    // interface; failure leads either to the read-only message or, with no readable buffer either,
    // to the general one at the end.
    if (PyObject_AsWriteBuffer(userData, &buffer, &length) != 0) {
      PyErr_Clear();
      if (PyObject_CheckReadBuffer(userData)) {
        PyErr_Format(PyExc_TypeError,
                     "user_data's buffer (of a %.200s) is read-only: it must "
                     "be writable",
                     typeName(userData));
        return false;
      }
    } else {
      PyErr_Format(PyExc_TypeError,
                   "user_data (a %.200s) has only Python 2's old buffer "
                   "interface, which cannot keep its memory in place while "
                   "the timer runs: use a bytearray, a ctypes array or a "
                   "numpy array",
                   typeName(userData));
      return false;
    }
  }
#endif
  PyErr_Format(PyExc_TypeError, "user_data must be %s, not %.200s",
               kUserDataKinds, typeName(userData));
  return false;
}

}  // namespace

bool readNativeTarget(PyObject* function, PyObject* userData,
                      NativeTarget* target) {
  // Overwrites without releasing, so a target that still holds references or a view must go
  // through releaseNativeTarget first. After a failure it is zeroed, and releasing it then does
  // nothing.
  memset(target, 0, sizeof *target);
  FunctionRead read;
  if (!readFunction(function, &read)) return false;
  target->call.address = read.address;
  target->call.signature = read.signature;
  // The function's own data is the default and stays when user_data is absent or None.
  target->call.data = read.data;
  if (userData == nullptr) userData = Py_None;
  if (userData != Py_None && !readUserData(userData, target)) {
    if (target->hasView) PyBuffer_Release(&target->view);
    memset(target, 0, sizeof *target);
    return false;
  }
  // References are taken last, when nothing can fail any more, so the failure paths above have
  // none to drop. They keep alive the objects that the raw addresses were read from.
  Py_INCREF(function);
  target->function = function;
  Py_INCREF(userData);
  target->userData = userData;
  return true;
}

// May be called again without harm, as everything is cleared on the way. Nothing may still be
// calling the function or using its data, since their memory can go with these references.
void releaseNativeTarget(NativeTarget* target) {
  if (target->hasView) {
    // Cleared before the release, which may drop the exporter's last reference and run Python
    // code: a nested call then finds no view to release twice.
    target->hasView = false;
    PyBuffer_Release(&target->view);
  }
  target->call = NativeFunction{nullptr, NativeSignature::kData, nullptr};
  Py_CLEAR(target->function);
  Py_CLEAR(target->userData);
}

// For the garbage collector, which must be shown every reference held to recognise a cycle, such
// as user_data that refers back to the timer.
int traverseNativeTarget(NativeTarget* target, visitproc visit, void* arg) {
  Py_VISIT(target->function);
  Py_VISIT(target->userData);
  // The view's own reference to the object that exports it.
  if (target->hasView) Py_VISIT(target->view.obj);
  return 0;
}

#ifdef TIKKEL_TEST_HOOKS
// Returns (address, signature as an int, data address) for a target, after calling while_held, if
// given, with the target's references and view still in place.
PyObject* readNativeForTests(PyObject* /*self*/, PyObject* args,
                             PyObject* kwargs) {
  static const char* keywords[] = {"function", "user_data", "while_held",
                                   nullptr};
  PyObject* function = nullptr;
  PyObject* userData = nullptr;
  PyObject* whileHeld = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:_read_native",
                                   const_cast<char**>(keywords), &function,
                                   &userData, &whileHeld)) {
    return nullptr;
  }
  NativeTarget target;
  if (!readNativeTarget(function, userData, &target)) return nullptr;
  PyObject* result = nullptr;
  // Serves as a flag: non-null means go on.
  PyObject* held = Py_None;
  if (whileHeld != Py_None) {
    held = PyObject_CallObject(whileHeld, nullptr);
    // The result is dropped at once; held is afterwards compared with null but not dereferenced.
    // If the call failed, result stays null with the error set, and the target is still released.
    Py_XDECREF(held);
  }
  if (held != nullptr) {
    // N hands the new integers over to the tuple, so they need no release here; a null data
    // pointer comes out as 0.
    result = Py_BuildValue("(NiN)", PyLong_FromVoidPtr(target.call.address),
                           static_cast<int>(target.call.signature),
                           PyLong_FromVoidPtr(target.call.data));
  }
  releaseNativeTarget(&target);
  return result;
}
#endif

}  // namespace tikkel
