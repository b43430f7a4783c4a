#include "binding/tikkel_timers/native_function.h"

#include <string.h>

namespace tikkel {
namespace {

// --- small tools -------------------------------------------------------------

// The UTF-8 text of a str, valid while the str lives; null (no error set)
// for anything else.
const char* textOf(PyObject* object) {
#if TIKKEL_PY3
  if (!PyUnicode_Check(object)) return nullptr;
  const char* text = PyUnicode_AsUTF8(object);
  if (text == nullptr) PyErr_Clear();
  return text;
#else
  return PyString_Check(object) ? PyString_AS_STRING(object) : nullptr;
#endif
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

// A module that the program has imported already, as a new reference in
// *module; null there where it has not been. False with an error set where
// the lookup itself failed.
bool importedModule(const char* name, PyObject** module) {
  *module = nullptr;
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x03070000
  PyObject* key = PyUnicode_FromString(name);
  if (key == nullptr) return false;
  PyObject* found = PyImport_GetModule(key);
  Py_DECREF(key);
  if (found == nullptr) return !PyErr_Occurred();
#else
  // (Before 3.7 there is no lookup that returns a new reference; the
  // interpreter lock, which every such version has, keeps the entry.)
  PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), name);
  if (found == nullptr) return true;
  Py_INCREF(found);
#endif
  if (found == Py_None) {  // an import blocked on purpose
    Py_DECREF(found);
    return true;
  }
  *module = found;
  return true;
}

// object.name as a new reference in *value; null there where the object
// has no such attribute. False with an error set for any other failure.
bool optionalAttribute(PyObject* object, const char* name, PyObject** value) {
  *value = PyObject_GetAttrString(object, name);
  if (*value != nullptr) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

const char* typeName(PyObject* object) { return Py_TYPE(object)->tp_name; }

// What a message says of every accepted kind of function and user_data.
const char kFunctionKinds[] =
    "a ctypes or cffi function pointer, a PyCapsule named by its signature, "
    "a scipy.LowLevelCallable or a Numba cfunc";
const char kUserDataKinds[] =
    "None, a ctypes pointer or instance, a cffi pointer or array, a "
    "PyCapsule, or an object with a writable buffer (a numpy array, a "
    "bytearray, an array.array)";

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

// --- ctypes ------------------------------------------------------------------

enum class CtypesKind : uint8_t {
  kNone,      // not a ctypes object (or ctypes is not loaded)
  kFunction,  // a function pointer (CFuncPtr)
  kPointer,   // POINTER(x), c_void_p, c_char_p, c_wchar_p: an address held
  kData,      // any other instance: its own storage
};

// Which kind of ctypes object this is. Without importing ctypes: an object
// of ctypes exists only once the program has imported it.
bool ctypesKind(PyObject* object, CtypesKind* kind) {
  *kind = CtypesKind::kNone;
  PyObject* module;
  if (!importedModule("_ctypes", &module)) return false;
  if (module == nullptr) return true;
  struct Base {
    const char* name;
    CtypesKind kind;
  };
  static const Base bases[] = {
      {"CFuncPtr", CtypesKind::kFunction}, {"_Pointer", CtypesKind::kPointer},
      {"_SimpleCData", CtypesKind::kData}, {"Array", CtypesKind::kData},
      {"Structure", CtypesKind::kData},    {"Union", CtypesKind::kData}};
  bool ok = true;
  bool simple = false;
  for (const Base& base : bases) {
    PyObject* type;
    if (!optionalAttribute(module, base.name, &type)) {
      ok = false;
      break;
    }
    const bool match = type != nullptr && PyType_Check(type) &&
                       PyObject_TypeCheck(object,
                                          reinterpret_cast<PyTypeObject*>(type));
    Py_XDECREF(type);
    if (match) {
      *kind = base.kind;
      simple = strcmp(base.name, "_SimpleCData") == 0;
      break;
    }
  }
  Py_DECREF(module);
  if (!ok) return false;
  if (simple) {
    // The simple types that hold an address, by their type code: c_void_p
    // ("P"), c_char_p ("z"), c_wchar_p ("Z"), and their subclasses.
    PyObject* code;
    if (!optionalAttribute(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                           "_type_", &code)) {
      return false;
    }
    const char* text = code != nullptr ? textOf(code) : nullptr;
    if (text != nullptr && text[0] != '\0' && text[1] == '\0' &&
        strchr("PzZ", text[0]) != nullptr) {
      *kind = CtypesKind::kPointer;
    }
    Py_XDECREF(code);
  }
  return true;
}

// The address that a ctypes pointer or function pointer holds: the word at
// the start of its storage, which is what ctypes.cast(object, c_void_p)
// reads.
bool ctypesPointerValue(PyObject* object, void** value) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0) return false;
  const bool fits = view.buf != nullptr &&
                    view.len == static_cast<Py_ssize_t>(sizeof(void*));
  if (fits) memcpy(value, view.buf, sizeof(void*));
  PyBuffer_Release(&view);
  if (!fits) {
    PyErr_Format(PyExc_TypeError,
                 "cannot read the address that a ctypes %.200s holds",
                 typeName(object));
  }
  return fits;
}

bool isCallbackThunk(PyObject* object) {
  const char* name = typeName(object);
  const size_t length = strlen(name);
  const char suffix[] = "CThunkObject";
  const size_t suffixLength = sizeof suffix - 1;
  return length >= suffixLength &&
         strcmp(name + length - suffixLength, suffix) == 0;
}

// Looks through the objects that a ctypes object keeps alive (_objects) for
// a callback thunk: a function pointer made from a Python callable keeps
// its thunk there, and ctypes.cast's result shares the objects of what it
// was cast from. depth bounds the descent into the ctypes objects kept
// there (a cast's result and its source keep each other).
bool keepsCallbackThunk(PyObject* object, int depth, bool* found) {
  PyObject* kept;
  if (!optionalAttribute(object, "_objects", &kept)) return false;
  if (kept == nullptr) return true;
  bool ok = true;
  if (isCallbackThunk(kept)) {
    *found = true;
  } else if (PyDict_Check(kept)) {
    PyObject* values = PyDict_Values(kept);  // a list of its own
    ok = values != nullptr;
    for (Py_ssize_t i = 0; ok && !*found && i < PyList_GET_SIZE(values); ++i) {
      PyObject* value = PyList_GET_ITEM(values, i);
      if (isCallbackThunk(value)) {
        *found = true;
        break;
      }
      if (depth == 0) continue;
      CtypesKind kind;
      ok = ctypesKind(value, &kind);
      if (ok && kind != CtypesKind::kNone) {
        ok = keepsCallbackThunk(value, depth - 1, found);
      }
    }
    Py_XDECREF(values);
  }
  Py_DECREF(kept);
  return ok;
}

// Appends scipy's name for a ctypes type, as restype or one of argtypes:
// "void" for None, "void *" for c_void_p, else the class's name less its
// "c_", with a "*" for each POINTER() around it ("LP_c_int" is "int *").
bool appendCtypesName(PyObject* type, PyObject* voidPointer,
                      SignatureText* text) {
  if (type == Py_None) {
    text->append("void");
    return true;
  }
  if (voidPointer != nullptr && type == voidPointer) {
    text->append("void *");
    return true;
  }
  PyObject* nameObject;
  if (!optionalAttribute(type, "__name__", &nameObject)) return false;
  const char* name = nameObject != nullptr ? textOf(nameObject) : nullptr;
  if (name == nullptr) {
    text->append("?");
  } else {
    int levels = 0;
    while (strncmp(name, "LP_", 3) == 0) {
      ++levels;
      name += 3;
    }
    if (strncmp(name, "c_", 2) == 0) name += 2;
    text->append(name);
    if (levels > 0) text->append(" ");
    for (int i = 0; i < levels; ++i) text->append("*");
  }
  Py_XDECREF(nameObject);
  return true;
}

// The signature of a ctypes function pointer, from its restype and
// argtypes, in *text. False with TypeError set where it has no argtypes.
bool ctypesSignature(PyObject* function, SignatureText* text) {
  PyObject* restype = PyObject_GetAttrString(function, "restype");
  if (restype == nullptr) return false;
  PyObject* argtypes = PyObject_GetAttrString(function, "argtypes");
  if (argtypes == nullptr) {
    Py_DECREF(restype);
    return false;
  }
  PyObject* ctypesModule = nullptr;
  PyObject* voidPointer = nullptr;
  bool ok = importedModule("ctypes", &ctypesModule);
  if (ok && ctypesModule != nullptr) {
    ok = optionalAttribute(ctypesModule, "c_void_p", &voidPointer);
  }
  PyObject* arguments = nullptr;
  if (ok && argtypes == Py_None) {
    PyErr_Format(PyExc_TypeError,
                 "function is a ctypes function pointer without argtypes: "
                 "set its restype and argtypes to one of the signatures a "
                 "NativeTimer calls: %s",
                 kNativeSignatureList);
    ok = false;
  } else if (ok) {
    arguments = PySequence_Fast(argtypes, "argtypes must be a sequence");
    ok = arguments != nullptr;
  }
  if (ok) ok = appendCtypesName(restype, voidPointer, text);
  if (ok) text->append(" (");
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(arguments); ++i) {
    if (i > 0) text->append(", ");
    ok = appendCtypesName(PySequence_Fast_GET_ITEM(arguments, i), voidPointer,
                          text);
  }
  if (ok) text->append(")");
  Py_XDECREF(arguments);
  Py_XDECREF(voidPointer);
  Py_XDECREF(ctypesModule);
  Py_DECREF(argtypes);
  Py_DECREF(restype);
  return ok;
}

// Whether a ctypes function type is declared for calls that keep the
// interpreter lock (ctypes.PyDLL, PYFUNCTYPE): functions of the
// interpreter's own API, which need it.
bool declaredWithLock(PyObject* function, bool* withLock) {
  *withLock = false;
  PyObject* module;
  if (!importedModule("_ctypes", &module)) return false;
  PyObject* flag = nullptr;
  PyObject* flags = nullptr;
  bool ok = module == nullptr ||
            optionalAttribute(module, "FUNCFLAG_PYTHONAPI", &flag);
  if (ok) {
    ok = optionalAttribute(reinterpret_cast<PyObject*>(Py_TYPE(function)),
                           "_flags_", &flags);
  }
  if (ok && flag != nullptr && flags != nullptr) {
    const long mask = PyLong_AsLong(flag);
    const long value = PyLong_AsLong(flags);
    if (PyErr_Occurred()) {
      ok = false;
    } else {
      *withLock = (value & mask) != 0;
    }
  }
  Py_XDECREF(flags);
  Py_XDECREF(flag);
  Py_XDECREF(module);
  return ok;
}

// --- cffi --------------------------------------------------------------------

// An object of cffi's backend: its types are static ones named there
// (_cffi_backend._CDataBase and its subtypes), so no import is needed to
// tell.
bool isCffiObject(PyObject* object) {
  return strncmp(typeName(object), "_cffi_backend.", 14) == 0;
}

// What cffi made a callback of a Python callable (ffi.callback) as: an
// object of this type whose C type is a function (the type's only other
// objects are ffi.new_handle's void pointers).
bool isCffiCallbackType(PyObject* object) {
  return strcmp(typeName(object), "_cffi_backend.__CDataOwnGC") == 0;
}

// cffi's backend module, a new reference (loaded already wherever one of
// its objects exists).
PyObject* cffiBackend() {
  PyObject* backend;
  if (!importedModule("_cffi_backend", &backend)) return nullptr;
  if (backend != nullptr) return backend;
  return PyImport_ImportModule("_cffi_backend");
}

// A cffi object's C type (ffi.typeof) and that type's kind ("function",
// "pointer", "array", ...), new references.
bool cffiType(PyObject* backend, PyObject* object, PyObject** ctype,
              PyObject** kind) {
  *kind = nullptr;
  *ctype = PyObject_CallMethod(backend, const_cast<char*>("typeof"),
                               const_cast<char*>("O"), object);
  if (*ctype == nullptr) return false;
  *kind = PyObject_GetAttrString(*ctype, "kind");
  if (*kind == nullptr) {
    Py_CLEAR(*ctype);
    return false;
  }
  return true;
}

// The address that a cffi pointer, array or function pointer stands for,
// as int(ffi.cast("uintptr_t", object)) gives it.
bool cffiAddress(PyObject* backend, PyObject* object, void** address) {
  PyObject* uintptr = PyObject_CallMethod(
      backend, const_cast<char*>("new_primitive_type"), const_cast<char*>("s"),
      "uintptr_t");
  if (uintptr == nullptr) return false;
  PyObject* cast = PyObject_CallMethod(backend, const_cast<char*>("cast"),
                                       const_cast<char*>("OO"), uintptr, object);
  Py_DECREF(uintptr);
  if (cast == nullptr) return false;
  PyObject* number = PyNumber_Long(cast);
  Py_DECREF(cast);
  if (number == nullptr) return false;
  *address = PyLong_AsVoidPtr(number);
  Py_DECREF(number);
  return !PyErr_Occurred();
}

// Appends the cnames of a cffi function type's result and parameters as a
// signature, with "..." where it takes more.
bool cffiSignature(PyObject* ctype, SignatureText* text) {
  PyObject* result = PyObject_GetAttrString(ctype, "result");
  PyObject* args = result != nullptr ? PyObject_GetAttrString(ctype, "args")
                                     : nullptr;
  PyObject* ellipsis = args != nullptr
                           ? PyObject_GetAttrString(ctype, "ellipsis")
                           : nullptr;
  PyObject* arguments =
      ellipsis != nullptr ? PySequence_Fast(args, "args must be a sequence")
                          : nullptr;
  bool ok = arguments != nullptr;
  const Py_ssize_t count = ok ? PySequence_Fast_GET_SIZE(arguments) : 0;
  // The result (i = -1), then each parameter.
  for (Py_ssize_t i = -1; ok && i < count; ++i) {
    PyObject* type = i < 0 ? result : PySequence_Fast_GET_ITEM(arguments, i);
    PyObject* cname = PyObject_GetAttrString(type, "cname");
    if (cname == nullptr) {
      ok = false;
      break;
    }
    const char* name = textOf(cname);
    if (i > 0) text->append(", ");
    text->append(name != nullptr ? name : "?");
    if (i < 0) text->append(" (");
    Py_DECREF(cname);
  }
  if (ok) {
    const int more = PyObject_IsTrue(ellipsis);
    ok = more >= 0;
    if (more > 0) text->append(count > 0 ? ", ..." : "...");
    text->append(")");
  }
  Py_XDECREF(arguments);
  Py_XDECREF(ellipsis);
  Py_XDECREF(args);
  Py_XDECREF(result);
  return ok;
}

// --- scipy.LowLevelCallable --------------------------------------------------

// Whether the object is a scipy.LowLevelCallable, told without importing
// scipy: a tuple subclass of that name whose item 0 is the capsule to call.
bool isLowLevelCallable(PyObject* object, bool* result) {
  *result = false;
  if (!PyTuple_Check(object) || PyTuple_CheckExact(object) ||
      PyTuple_GET_SIZE(object) < 1 ||
      !PyCapsule_CheckExact(PyTuple_GET_ITEM(object, 0))) {
    return true;
  }
  PyObject* mro = PyObject_GetAttrString(
      reinterpret_cast<PyObject*>(Py_TYPE(object)), "__mro__");
  if (mro == nullptr) return false;
  if (PyTuple_Check(mro)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* type = PyTuple_GET_ITEM(mro, i);
      if (!PyType_Check(type)) continue;
      const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
      const char* dot = strrchr(name, '.');
      if (strcmp(dot != nullptr ? dot + 1 : name, "LowLevelCallable") == 0) {
        *result = true;
        break;
      }
    }
  }
  Py_DECREF(mro);
  return true;
}

// --- reading the function ------------------------------------------------------

struct FunctionRead {
  void* address = nullptr;
  NativeSignature signature = NativeSignature::kData;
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
    if (!keepsCallbackThunk(object, 3, &thunk)) return false;
    if (thunk) *what = "a ctypes function pointer made from a Python callable";
    return true;
  }
  if (isCffiObject(object)) {
    if (!isCffiCallbackType(object)) return true;
    PyObject* backend = cffiBackend();
    if (backend == nullptr) return false;
    PyObject* ctype;
    PyObject* cffiKind;
    const bool ok = cffiType(backend, object, &ctype, &cffiKind);
    Py_DECREF(backend);
    if (!ok) return false;
    const char* text = textOf(cffiKind);
    if (text != nullptr && strcmp(text, "function") == 0) {
      *what = "a cffi callback (ffi.callback) of a Python callable";
    }
    Py_DECREF(cffiKind);
    Py_DECREF(ctype);
    return true;
  }
  if (depth == 0) return true;
  bool lowLevel = false;
  if (!isLowLevelCallable(object, &lowLevel)) return false;
  if (lowLevel && PyTuple_GET_SIZE(object) >= 2) {
    // Item 1: what it was made from.
    PyObject* origin = PyTuple_GET_ITEM(object, 1);
    Py_INCREF(origin);
    const char* inner;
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

bool readCtypesFunction(PyObject* function, FunctionRead* out) {
  const char* made;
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
  if (text.cut() || !parseNativeSignature(text.text(), &out->signature)) {
    return signatureRefused(text.text());
  }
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
  bool ok = true;
  const char* kindText = textOf(kind);
  if (kindText == nullptr || strcmp(kindText, "function") != 0) {
    PyErr_Format(PyExc_TypeError,
                 "function is a cffi cdata of kind '%.50s', not a function "
                 "pointer",
                 kindText != nullptr ? kindText : "?");
    ok = false;
  } else if (isCffiCallbackType(function)) {
    ok = pythonCodeRefused("a cffi callback (ffi.callback) of a Python callable");
  } else {
    SignatureText text;
    ok = cffiSignature(ctype, &text);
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
  out->address = PyCapsule_GetPointer(capsule, name);
  if (out->address == nullptr) return false;
  out->data = PyCapsule_GetContext(capsule);
  return out->data != nullptr || !PyErr_Occurred();
}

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
      if (!madeFromPython(function, 2, &made)) return false;
      if (made != nullptr) return pythonCodeRefused(made);
      ok = readCapsule(PyTuple_GET_ITEM(function, 0), out);
    } else if (PyCallable_Check(function)) {
      // A Numba cfunc: its compiled function as a ctypes function pointer
      // (.ctypes), beside its address.
      PyObject* address;
      PyObject* wrapper = nullptr;
      if (!optionalAttribute(function, "address", &address)) return false;
      if (address != nullptr &&
          !optionalAttribute(function, "ctypes", &wrapper)) {
        Py_DECREF(address);
        return false;
      }
      Py_XDECREF(address);
      CtypesKind wrapperKind = CtypesKind::kNone;
      if (wrapper != nullptr && !ctypesKind(wrapper, &wrapperKind)) {
        Py_DECREF(wrapper);
        return false;
      }
      if (wrapperKind == CtypesKind::kFunction) {
        ok = readCtypesFunction(wrapper, out);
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
  if (PyObject_GetBuffer(userData, &target->view, PyBUF_WRITABLE) == 0) {
    target->hasView = true;
    target->call.data = target->view.buf;
    return true;
  }
  // (Exporters refuse with BufferError, TypeError or ValueError alike.)
  PyErr_Clear();
  Py_buffer probe;
  const char* what;
  if (PyObject_GetBuffer(userData, &probe, PyBUF_SIMPLE) == 0) {
    what = "is read-only: it must be writable";
  } else {
    PyErr_Clear();
    if (PyObject_GetBuffer(userData, &probe, PyBUF_FULL_RO) != 0) return false;
    what = "is not contiguous: it must be one writable block";
  }
  PyBuffer_Release(&probe);
  PyErr_Format(PyExc_TypeError, "user_data's buffer (of a %.200s) %s",
               typeName(userData), what);
  return false;
}

bool readUserData(PyObject* userData, NativeTarget* target) {
  if (PyCapsule_CheckExact(userData)) {
    const char* name = PyCapsule_GetName(userData);
    if (name == nullptr && PyErr_Occurred()) return false;
    target->call.data = PyCapsule_GetPointer(userData, name);
    return target->call.data != nullptr;
  }
  CtypesKind kind;
  if (!ctypesKind(userData, &kind)) return false;
  switch (kind) {
    case CtypesKind::kPointer:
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
  // Python 2's old buffer protocol (array.array has no other there): the
  // address is taken without a view to hold, so that the reference alone
  // keeps the object; an object resized meanwhile moves its memory.
  if (Py_TYPE(userData)->tp_as_buffer != nullptr) {
    void* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyObject_AsWriteBuffer(userData, &buffer, &length) == 0) {
      target->call.data = buffer;
      return true;
    }
    PyErr_Clear();
    if (PyObject_CheckReadBuffer(userData)) {
      PyErr_Format(PyExc_TypeError,
                   "user_data's buffer (of a %.200s) is read-only: it must "
                   "be writable",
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
  memset(target, 0, sizeof *target);
  FunctionRead read;
  if (!readFunction(function, &read)) return false;
  target->call.address = read.address;
  target->call.signature = read.signature;
  target->call.data = read.data;
  if (userData == nullptr) userData = Py_None;
  if (userData != Py_None && !readUserData(userData, target)) {
    if (target->hasView) PyBuffer_Release(&target->view);
    memset(target, 0, sizeof *target);
    return false;
  }
  Py_INCREF(function);
  target->function = function;
  Py_INCREF(userData);
  target->userData = userData;
  return true;
}

void releaseNativeTarget(NativeTarget* target) {
  if (target->hasView) {
    target->hasView = false;
    PyBuffer_Release(&target->view);
  }
  target->call = NativeFunction{nullptr, NativeSignature::kData, nullptr};
  Py_CLEAR(target->function);
  Py_CLEAR(target->userData);
}

int traverseNativeTarget(NativeTarget* target, visitproc visit, void* arg) {
  Py_VISIT(target->function);
  Py_VISIT(target->userData);
  // The view's own reference to the object that exports it.
  if (target->hasView) Py_VISIT(target->view.obj);
  return 0;
}

#ifdef TIKKEL_TEST_HOOKS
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
  PyObject* held = Py_None;
  if (whileHeld != Py_None) {
    held = PyObject_CallObject(whileHeld, nullptr);
    Py_XDECREF(held);
  }
  if (held != nullptr) {
    result = Py_BuildValue("(NiN)", PyLong_FromVoidPtr(target.call.address),
                           static_cast<int>(target.call.signature),
                           PyLong_FromVoidPtr(target.call.data));
  }
  releaseNativeTarget(&target);
  return result;
}
#endif

}  // namespace tikkel
