/*
 * Turns the Python values for an interval and an overrun policy into the engine's, and a policy
 * back into its text. Both readers write their output only on success, so a refused value leaves
 * the caller's variable as it was. The interpreter lock must be held for them.
 */
#include "binding/tikkel_timers/timer_args.h"

#include <math.h>
#include <string.h>

namespace tikkel {
namespace {

constexpr double kMaxIntervalSeconds =
    static_cast<double>(kMaxIntervalMicros) / 1e6;

const char kSkip[] = "skip";
const char kDouble[] = "double";

}  // namespace

bool readInterval(PyObject* value, int64_t* micros) {
  const char* const range =
      "interval must be from 0 to 2147483.647 seconds";
  bool integer = PyLong_Check(value) != 0;
#if !TIKKEL_PY3
  integer = integer || PyInt_Check(value);
#endif
  if (integer) {
    int overflow = 0;
    const long long seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
    // An int too large for long long also gives -1, but with overflow set and no exception, so it
    // passes on to the range check.
    if (seconds == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || seconds < 0 ||
        seconds > kMaxIntervalMicros / 1000000) {
      PyErr_SetString(PyExc_ValueError, range);
      return false;
    }
    *micros = static_cast<int64_t>(seconds) * 1000000;
    return true;
  }
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded; anything else the conversion raised goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "interval must be a number of seconds, not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  // (NaN fails every comparison.)
  if (!(seconds >= 0.0 && seconds <= kMaxIntervalSeconds + 1.0)) {
    PyErr_SetString(PyExc_ValueError, range);
    return false;
  }
  // The second of slack above leaves the exact limit to the rounded value. 0.0000004 seconds
  // becomes 0.4, so 0 microseconds.
  const int64_t rounded = static_cast<int64_t>(llround(seconds * 1e6));
  if (rounded > kMaxIntervalMicros) {
    PyErr_SetString(PyExc_ValueError, range);
    return false;
  }
  *micros = rounded;
  return true;
}

// Reads the overrun policy. Returns false with ValueError set.
bool readOverrun(PyObject* value, Overrun* overrun) {
  const char* text = nullptr;
#if TIKKEL_PY3
  if (PyUnicode_Check(value)) text = PyUnicode_AsUTF8(value);
#else
  if (PyString_Check(value)) text = PyString_AsString(value);
#endif
  if (text != nullptr && strcmp(text, kSkip) == 0) {
    *overrun = Overrun::kSkip;
    return true;
  }
  if (text != nullptr && strcmp(text, kDouble) == 0) {
    *overrun = Overrun::kDouble;
    return true;
  }
  // A str that cannot be encoded as UTF-8 leaves text null and its own error set.
  PyErr_Clear();
  PyErr_SetString(PyExc_ValueError, "overrun must be 'skip' or 'double'");
  return false;
}

const char* overrunName(Overrun overrun) {
  return overrun == Overrun::kSkip ? kSkip : kDouble;
}

}  // namespace tikkel
