/*
 * Turns a timer's statistics into the Python record that a caller reads by position or by name. A
 * module start has to run readyStatsRecordType first, since statsRecord makes instances of the
 * type that it fills in. statsRecord then takes one summary from the timer's TimerStats, adds the
 * interval and the worker's scheduling from the TimerCore, and converts each value with the
 * helpers here. A failed conversion gives up the whole record, so a caller gets either a full
 * record or null.
 */
#include "binding/tikkel_timers/stats_record.h"

#include <sched.h>

#include <atomic>

#if !TIKKEL_PY3
#include <structseq.h>  // Python 3's Python.h includes it
#endif

#include "engine/common/clock.h"
#include "engine/tikkel_timers/timer_stats.h"

namespace tikkel {
namespace {

// A count as Python shows it: an int (on 2.7, a long only past an int's
// range, as 2.7's own counts are).
PyObject* countObject(uint64_t count) {
#if TIKKEL_PY3
  return PyLong_FromUnsignedLongLong(count);
#else
  // The bound also keeps the cast whole where size_t has 32 bits: a larger count goes the long way
  // instead of losing its upper half.
  return count <= static_cast<uint64_t>(PY_SSIZE_T_MAX)
             ? PyInt_FromSize_t(static_cast<size_t>(count))
             : PyLong_FromUnsignedLongLong(count);
#endif
}

// The scheduling in policyCode form, as stats() shows it.
PyObject* policyText(int32_t code) {
  if (code < 0) Py_RETURN_NONE;
  // Undoes policyCode's policy * 1000 + priority: with SCHED_RR as 2, as on Linux, 2050 gives
  // policy 2 and priority 50, hence "SCHED_RR 50".
  const int policy = code / 1000;
  const int priority = code % 1000;
  switch (policy) {
    case SCHED_RR:
      return TIKKEL_TEXT_FROM_FORMAT("SCHED_RR %d", priority);
    case SCHED_FIFO:
      return TIKKEL_TEXT_FROM_FORMAT("SCHED_FIFO %d", priority);
    case SCHED_OTHER:
      return TIKKEL_TEXT_FROM_STRING("SCHED_OTHER");
#ifdef SCHED_BATCH
    case SCHED_BATCH:
      return TIKKEL_TEXT_FROM_STRING("SCHED_BATCH");
#endif
#ifdef SCHED_IDLE
    case SCHED_IDLE:
      return TIKKEL_TEXT_FROM_STRING("SCHED_IDLE");
#endif
    default:
      return TIKKEL_TEXT_FROM_FORMAT("policy %d", policy);
  }
}

// The order is that of `items` in statsRecord, which fills the record by position: a field added
// or moved here must be added or moved there too.
PyStructSequence_Field statsFields[] = {
    {const_cast<char*>("calls"), const_cast<char*>("calls made")},
    {const_cast<char*>("missed"),
     const_cast<char*>("deadlines passed over after calls that overran "
                       "(\"skip\")")},
    {const_cast<char*>("slowdowns"),
     const_cast<char*>("times the interval was doubled (\"double\")")},
    {const_cast<char*>("errors"),
     const_cast<char*>("calls whose callback raised")},
    {const_cast<char*>("late_p50"),
     const_cast<char*>("median lateness of a call's start against its "
                       "deadline, in microseconds")},
    {const_cast<char*>("late_p90"),
     const_cast<char*>("90th percentile of the lateness, us")},
    {const_cast<char*>("late_p99"),
     const_cast<char*>("99th percentile of the lateness, us")},
    {const_cast<char*>("late_p999"),
     const_cast<char*>("99.9th percentile of the lateness, us")},
    {const_cast<char*>("late_max"),
     const_cast<char*>("the largest lateness, us")},
    {const_cast<char*>("run_p50"),
     const_cast<char*>("median running time of the callback, us")},
    {const_cast<char*>("run_p99"),
     const_cast<char*>("99th percentile of the running time, us")},
    {const_cast<char*>("run_max"),
     const_cast<char*>("the longest running time, us")},
    {const_cast<char*>("interval"),
     const_cast<char*>("the timer's interval now, in seconds")},
    {const_cast<char*>("policy"),
     const_cast<char*>("the scheduling of the worker that called the timer, "
                       "e.g. 'SCHED_RR 50' or 'SCHED_OTHER'; None before "
                       "any call")},
    {nullptr, nullptr} /* sentinel */
};

// The 14 is how many fields the record shows as a sequence, and has to follow statsFields, its
// sentinel not counted.
PyStructSequence_Desc statsDesc = {
    const_cast<char*>("tikkel_timers.TimerStats"),
    const_cast<char*>(
        "A timer's calls since its last start() or reset_stats(): counts,\n"
        "the lateness of each call's start against its own deadline and the\n"
        "callback's running time, in microseconds (percentiles within 1 %\n"
        "or 1 us), the interval and the worker's scheduling."),
    statsFields,
    14,
};

}  // namespace

PyTypeObject TimerStatsType;

bool readyStatsRecordType() {
#if TIKKEL_PY3 && PY_VERSION_HEX >= 0x03040000
  return PyStructSequence_InitType2(&TimerStatsType, &statsDesc) == 0;
#else
  PyStructSequence_InitType(&TimerStatsType, &statsDesc);
  // The older call returns nothing, so the error indicator tells whether it failed; an exception
  // already pending on entry would read as a failure.
  return !PyErr_Occurred();
#endif
}

PyObject* statsRecord(const TimerCore& timer) {
  const StatsSummary s = timer.stats->summary();
  PyObject* record = PyStructSequence_New(&TimerStatsType);
  if (record == nullptr) return nullptr;
  // Each entry is a new reference, or null where its creation failed. The interval is made a
  // double before the division to keep the fraction: 1500000 ns gives 0.0015.
  PyObject* items[] = {
      countObject(s.calls),
      countObject(s.missed),
      countObject(s.slowdowns),
      countObject(s.errors),
      PyFloat_FromDouble(s.lateP50),
      PyFloat_FromDouble(s.lateP90),
      PyFloat_FromDouble(s.lateP99),
      PyFloat_FromDouble(s.lateP999),
      PyFloat_FromDouble(s.lateMax),
      PyFloat_FromDouble(s.runP50),
      PyFloat_FromDouble(s.runP99),
      PyFloat_FromDouble(s.runMax),
      PyFloat_FromDouble(static_cast<double>(timer.intervalNs.load()) /
                         kNanosPerSecond),
      policyText(timer.policy.load(std::memory_order_relaxed)),
  };
  bool failed = false;
  // Goes on after a failure, because SET_ITEM takes over each reference: once every slot is
  // filled, None in place of a null, releasing the record releases all the values.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof items / sizeof *items);
       ++i) {
    if (items[i] == nullptr) {
      failed = true;
      items[i] = Py_None;
      Py_INCREF(Py_None);
    }
    PyStructSequence_SET_ITEM(record, i, items[i]);
  }
  if (failed) {
    Py_DECREF(record);
    return nullptr;
  }
  return record;
}

}  // namespace tikkel
