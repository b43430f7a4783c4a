#include "binding/tikkel_timers/native_foreign.h"

#include <string.h>

#include "engine/tikkel_timers/native_call.h"

namespace tikkel {
namespace {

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

bool isCallbackThunk(PyObject* object) {
  const char* name = typeName(object);
  const size_t length = strlen(name);
  const char suffix[] = "CThunkObject";
  const size_t suffixLength = sizeof suffix - 1;
  return length >= suffixLength &&
         strcmp(name + length - suffixLength, suffix) == 0;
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

}  // namespace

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


// object.name as a new reference in *value; null there where the object
// has no such attribute. False with an error set for any other failure.
bool optionalAttribute(PyObject* object, const char* name, PyObject** value) {
  *value = PyObject_GetAttrString(object, name);
  if (*value != nullptr) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

// --- ctypes ------------------------------------------------------------------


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

}  // namespace tikkel
