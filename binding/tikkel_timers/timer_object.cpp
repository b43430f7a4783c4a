#include "binding/tikkel_timers/timer_object.h"

namespace tikkel {

// Under the control lock: the retired callback, to be given back once the
// lock is let go, if no call of it is under way any more.
PyObject* takeRetired(TimerObject* timer) {
  PyObject* retired = timer->retired;
  if (retired == nullptr || retired == timer->calling) return nullptr;
  timer->retired = nullptr;
  return retired;
}

void releaseRetired(TimerObject* timer) {
  PyObject* retired;
  {
    ControlLock lock;
    retired = takeRetired(timer);
  }
  Py_XDECREF(retired);
}

bool beginCall(TimerObject* timer, const CallTicket& ticket,
               PyObject** callback) {
  ControlLock lock;
  if (!ticketCurrent(ticket)) return false;
  timer->calling = timer->callback;
  *callback = timer->calling;
  return true;
}

void endCall(TimerObject* timer) {
  ControlLock lock;
  timer->calling = nullptr;
}

}  // namespace tikkel
