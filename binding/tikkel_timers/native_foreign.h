// What the foreign-function libraries' objects are and hold, told from
// their types and attributes without importing the libraries: ctypes'
// function pointers, pointers and data, cffi's cdata, scipy's
// LowLevelCallable; for reading a NativeTimer's function and user_data
// (binding/tikkel_timers/native_function.cpp). Each needs the interpreter
// lock (an attached thread state), may run Python code (attribute lookups)
// and returns false with an error set where a lookup failed.
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_FOREIGN_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_FOREIGN_H_

#include <stddef.h>

#include <cstdint>

#include "binding/common/compat.h"

namespace tikkel {

// The name of an object's type, for messages.
inline const char* typeName(PyObject* object) {
  return Py_TYPE(object)->tp_name;
}

// A signature put together from its parts (ctypes' and cffi's types), cut
// short where it would not fit; a cut one is never accepted.
class SignatureText {
 public:
  void append(const char* part) {
    while (*part != '\0') {
      if (length_ + 1 >= sizeof text_) {
        cut_ = true;
        return;
      }
      text_[length_++] = *part++;
    }
    text_[length_] = '\0';
  }
  const char* text() const { return text_; }
  bool cut() const { return cut_; }

 private:
  char text_[256] = {};
  size_t length_ = 0;
  bool cut_ = false;
};

// The UTF-8 text of a str, valid while the str lives; null (no error set)
// for anything else.
const char* textOf(PyObject* object);

// object.name as a new reference in *value; null there where the object
// has no such attribute. False with an error set for any other failure.
bool optionalAttribute(PyObject* object, const char* name, PyObject** value);

enum class CtypesKind : uint8_t {
  kNone,      // not a ctypes object (or ctypes is not loaded)
  kFunction,  // a function pointer (CFuncPtr)
  kPointer,   // POINTER(x), c_void_p, c_char_p, c_wchar_p: an address held
  kData,      // any other instance: its own storage
};

// Which kind of ctypes object this is. Without importing ctypes: an object
// of ctypes exists only once the program has imported it.
bool ctypesKind(PyObject* object, CtypesKind* kind);

// The address that a ctypes pointer or function pointer holds: the word at
// the start of its storage, which is what ctypes.cast(object, c_void_p)
// reads.
bool ctypesPointerValue(PyObject* object, void** value);

// Looks through the objects that a ctypes object keeps alive (_objects) for
// a callback thunk: a function pointer made from a Python callable keeps
// its thunk there, and ctypes.cast's result shares the objects of what it
// was cast from. depth bounds the descent into the ctypes objects kept
// there (a cast's result and its source keep each other).
bool keepsCallbackThunk(PyObject* object, int depth, bool* found);

// The signature of a ctypes function pointer, from its restype and
// argtypes, in *text. False with TypeError set where it has no argtypes.
bool ctypesSignature(PyObject* function, SignatureText* text);

// Whether a ctypes function type is declared for calls that keep the
// interpreter lock (ctypes.PyDLL, PYFUNCTYPE): functions of the
// interpreter's own API, which need it.
bool declaredWithLock(PyObject* function, bool* withLock);

// An object of cffi's backend: its types are static ones named there
// (_cffi_backend._CDataBase and its subtypes), so no import is needed to
// tell.
bool isCffiObject(PyObject* object);

// What cffi made a callback of a Python callable (ffi.callback) as: an
// object of this type whose C type is a function (the type's only other
// objects are ffi.new_handle's void pointers).
bool isCffiCallbackType(PyObject* object);

// cffi's backend module, a new reference (loaded already wherever one of
// its objects exists).
PyObject* cffiBackend();

// A cffi object's C type (ffi.typeof) and that type's kind ("function",
// "pointer", "array", ...), new references.
bool cffiType(PyObject* backend, PyObject* object, PyObject** ctype,
              PyObject** kind);

// The address that a cffi pointer, array or function pointer stands for,
// as int(ffi.cast("uintptr_t", object)) gives it.
bool cffiAddress(PyObject* backend, PyObject* object, void** address);

// Appends the cnames of a cffi function type's result and parameters as a
// signature, with "..." where it takes more.
bool cffiSignature(PyObject* ctype, SignatureText* text);

// Whether the object is a scipy.LowLevelCallable, told without importing
// scipy: a tuple subclass of that name whose item 0 is the capsule to call.
bool isLowLevelCallable(PyObject* object, bool* result);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_NATIVE_FOREIGN_H_
