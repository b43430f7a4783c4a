// tikkel_timers.TimerStats: the record that a timer's stats() returns, a
// struct sequence (a tuple whose items also answer by name).
#ifndef TIKKEL_BINDING_TIKKEL_TIMERS_STATS_RECORD_H_
#define TIKKEL_BINDING_TIKKEL_TIMERS_STATS_RECORD_H_

#include "binding/common/compat.h"
#include "binding/tikkel_timers/shared_state.h"

namespace tikkel {

extern PyTypeObject TimerStatsType;

// Readies the type. Returns false with the host's error set on failure.
// Holds the interpreter lock.
bool readyStatsRecordType();

// A new record of the calls of `timer` since its last start or reset, its
// interval now and the worker's scheduling; null with an exception set.
PyObject* statsRecord(const TimerCore& timer);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_TIMERS_STATS_RECORD_H_
