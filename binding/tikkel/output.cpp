#include "binding/tikkel/output.h"

#include <stdio.h>
#include <string.h>

#include "binding/common/compat.h"

namespace tikkel {

#if TIKKEL_PY3
namespace {

// Calls obj.name(*args) and drops the result and any error.
void callAndForget(PyObject* obj, const char* name, const char* format,
                   const char* text = nullptr, Py_ssize_t length = 0) {
  PyObject* result =
      format == nullptr
          ? PyObject_CallMethod(obj, name, nullptr)
          : PyObject_CallMethod(obj, name, format, text, length);
  if (result == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
}

// Writes text (whole lines, NUL-terminated) to sys.stdout, leaving any
// pending exception as it was.
void writeToStdout(const char* text, size_t length) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  PyObject* buffer = nullptr;
  if (!TIKKEL_TEXT_LAYER_SHARED_SAFELY && out != nullptr && out != Py_None) {
    buffer = PyObject_GetAttrString(out, "buffer");
    if (buffer == nullptr) PyErr_Clear();
  }
  if (buffer == nullptr) {
    // Through the text layer, as print writes (or to a sys.stdout without
    // a binary buffer, a StringIO, say).
    PySys_WriteStdout("%s", text);
  } else {
    // Not through the text layer, which before 3.13 loses or garbles text
    // (CPython gh-119506) when one thread writes to it while another is
    // inside a write or flush that let go of the lock: the worker takes the
    // lock at exactly such moments, and several threads may call the
    // module's functions at once. So the text layer is flushed, which keeps
    // the order with what the program wrote before, and the lines go to its
    // binary buffer, which has a lock of its own.
    Py_INCREF(out);
    callAndForget(out, "flush", nullptr);
    callAndForget(buffer, "write", "y#", text,
                  static_cast<Py_ssize_t>(length));
    PyObject* lineBuffered = PyObject_GetAttrString(out, "line_buffering");
    if (lineBuffered != nullptr && PyObject_IsTrue(lineBuffered) == 1) {
      callAndForget(buffer, "flush", nullptr);
    }
    Py_XDECREF(lineBuffered);
    PyErr_Clear();
    Py_DECREF(buffer);
    Py_DECREF(out);
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace
#endif

void printLine(const char* line) {
#if TIKKEL_PY3
  char text[128];
  const int length = snprintf(text, sizeof text, "%s\n", line);
  if (length > 0 && static_cast<size_t>(length) < sizeof text) {
    writeToStdout(text, static_cast<size_t>(length));
  }
#else
  puts(line);
#endif
}

void writeWorkerLines(WorkerContext& context) {
  if (context.pendingLength == 0) return;
#if TIKKEL_PY3
  writeToStdout(context.pending, context.pendingLength);
#endif
  context.pendingLength = 0;
  context.pending[0] = '\0';
}

// The worker's lines (engine/tikkel/host.h).
void hostPrint(WorkerContext& context, const char* line) {
  if (!TIKKEL_PY3) {
    // Python 2: C's stdio is print's stream too, and needs no lock.
    puts(line);
    return;
  }
  const size_t length = strlen(line);
  const size_t room = sizeof context.pending - context.pendingLength;
  if (length + 2 > room) {
    // Only reached if lines pile up without a call to write them, which the
    // worker's few lines between two calls never do: drop the line rather
    // than cut it.
    return;
  }
  memcpy(context.pending + context.pendingLength, line, length);
  context.pendingLength += static_cast<uint32_t>(length);
  context.pending[context.pendingLength++] = '\n';
  context.pending[context.pendingLength] = '\0';
}

}  // namespace tikkel
