#include "binding/tikkel/module_functions.h"

#include <time.h>

#include <cstdint>

#include "binding/tikkel/worker_calls.h"
#include "binding/common/interp_access.h"
#include "binding/common/lock_handoff.h"
#include "binding/tikkel/output.h"
#include "binding/tikkel/timer_state.h"
#include "engine/common/clock.h"

namespace tikkel {
namespace {

// Workers that may be alive at once before a start waits for some to end.
constexpr int32_t kMaxWorkersAlive = 64;
// How long a start waits for that at most.
constexpr int64_t kEndingWaitNs = 1000 * kNanosPerMilli;

// How often a start that waits for ending workers takes the interpreter
// lock back to look at signals, where no interrupted sleep says that one
// came (it went to another thread).
constexpr int64_t kSignalCheckNs = 10 * kNanosPerMilli;

// A stopped or superseded worker takes the interpreter lock once more as it
// ends (to give back its thread state and write its lines), and on Python 3
// threads busy in Python give the lock up only at the switch interval. A
// program that starts and stops the timer faster than that, from several
// threads, would pile up ending workers by the thousand, until the system
// refuses threads to every process. So a start waits, without the lock,
// while too many are still ending. Not inside a callback: the ending workers
// wait for that call to end.
//
// The wait looks at signals, holding the lock again, after a sleep that a
// signal cut short and every kSignalCheckNs: a handler's exception (a
// KeyboardInterrupt, say) ends it, and it returns false with that exception
// set. Nothing of the start has been stored by then.
bool waitForEndingWorkers() {
  if (workersAlive.load() < kMaxWorkersAlive || insideCallback()) return true;
  const int64_t start = monotonicNanos();
  for (;;) {
    Py_BEGIN_ALLOW_THREADS
    const int64_t checkAt = monotonicNanos() + kSignalCheckNs;
    for (;;) {
      const int64_t now = monotonicNanos();
      if (workersAlive.load() < kMaxWorkersAlive ||
          now - start >= kEndingWaitNs || now >= checkAt) {
        break;
      }
      timespec pause = {0, 100 * kNanosPerMicro};
      if (nanosleep(&pause, nullptr) != 0) break;  // a signal came
    }
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() != 0) return false;
    if (workersAlive.load() < kMaxWorkersAlive ||
        monotonicNanos() - start >= kEndingWaitNs) {
      return true;
    }
  }
}

}  // namespace

PyObject* tikkel_stop(PyObject* /*self*/, PyObject* args) {
  if (!PyArg_ParseTuple(args, "")) {
    printLine("Error in Tikkel stop. Syntax: stop()");
    return nullptr;
  }
  {
    ControlLock lock;
    stopTimer();
  }
  return Py_BuildValue("i", 0);
}

PyObject* tikkel_timeout_add(PyObject* /*self*/, PyObject* args) {
  int32_t msecs = 0;
  PyObject* callback = nullptr;  // borrowed from args
  if (!PyArg_ParseTuple(args, "iO:timeout_add", &msecs, &callback)) {
    printLine(
        "Error in Tikkel.start. Syntax: tikkel.timeout_add(msecs,callback)");
    return nullptr;
  }
  // Both checks come before any state changes, so that a refused call
  // leaves a running timer exactly as it was.
  if (msecs < 0) {
    PyErr_SetString(PyExc_ValueError, "Interval must not be negative");
    return nullptr;
  }
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "Callback function must be callable");
    return nullptr;
  }

  // The hand-over needs to know the main thread: a no-op once it does.
  learnMainThread();
  // Before the control lock: the wait lets the interpreter lock go, and the
  // ending workers may need the control lock (where there is no interpreter
  // lock) to finish the calls they are in. A signal handler's exception
  // ends the start there, with nothing stored.
  if (tikkelState.load() == 0 && !waitForEndingWorkers()) return nullptr;

  const char* line;
  PyObject* previous;
  int32_t state;
  {
    ControlLock lock;
    previous = replaceCallback(callback);
    callbackSet.store(1);
    if (tikkelState.load() != 0) {
      tikkelMSecs.store(static_cast<uint32_t>(msecs));
      line = "Timer already started";
    } else {
      noteInterpreter();
      const bool byMainThread = noteStartingThread();
      // The interval is stored there, after the new generation.
      line = startWorker(static_cast<uint32_t>(msecs), byMainThread) != 0
                 ? "Error initializing pthread"
                 : "PThread initialized";
    }
    state = tikkelState.load();
  }
  // Printing may run Python code (a sys.stdout of the program's own), so
  // not under the control lock.
  printLine(line);
  PyObject* result = Py_BuildValue("i", state);
  // Last, since giving back the replaced callback may run arbitrary code.
  // A worker calling it holds a reference of its own.
  Py_XDECREF(previous);
  return result;
}

// Python 3 reads a function's signature from the head of its documentation
// text, and a text that holds only the signature leaves the function without
// documentation (its __doc__ is None): inspect.signature() and help() show
// the parameters, nothing more. Python 2 would show the text itself.
#if TIKKEL_PY3
#define TIKKEL_SIGNATURE(text) text "\n--\n\n"
#else
#define TIKKEL_SIGNATURE(text) nullptr
#endif

PyMethodDef TikkelMethods[] = {
    {"stop", tikkel_stop, METH_VARARGS, TIKKEL_SIGNATURE("stop($module, /)")},
    {"timeout_add", tikkel_timeout_add, METH_VARARGS,
     TIKKEL_SIGNATURE("timeout_add($module, msecs, callback, /)")},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

}  // namespace tikkel
