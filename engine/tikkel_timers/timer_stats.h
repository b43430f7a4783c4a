// A timer's record of its calls since its last start() or reset_stats():
// counts, and the lateness and running time of its calls as percentiles.
// The worker writes it after each call without a lock; any thread reads it
// without one.
//
// Percentiles come from two histograms, one of lateness and one of running
// time, in nanoseconds. Below 2^16 ns (65.5 us) a bucket is 1024 ns wide;
// from there on each power of two [2^k, 2^(k+1)) is cut into 52 buckets
// of equal width, up to 2^34 ns (17.2 s): 1001 buckets with the last. A
// percentile is reported as the middle of the bucket that holds the value
// of its rank, clamped to the smallest and largest value recorded: within
// 512 ns of the exact value below 2^16 ns, and within 1/104 of it (0.96 %)
// above. Values from 2^34 ns on share the last bucket, and a percentile
// that falls there is reported as the largest value recorded: never above
// it, and never below the exact value. The largest values are kept
// exactly. Counts are 64-bit, and the sum of missed deadlines saturates.
//
// Concurrency. The worker is the one writer of everything but the period
// word and the hold-off count. It writes each call in one section between
// two stores of a sequence word, odd while it writes; a reader reads the
// words between two loads of that word, and reads again when it was odd or
// changed. start() and reset_stats() never write the worker's words: they
// advance the period word, and the worker, which tags its words with the
// period they count, sets them to the new period itself when it records
// the period's first call. A reader shows the words only when their tag
// is the current period, so a summary right after a reset is empty (or
// holds only calls that began after it), and the worker drops a call that
// began before the reset. A reader never stops the worker: one that
// retries holds the worker off, which then keeps its calls in a short
// list that readers add in (see TimerStats).
//
// Every shared word is a 32-bit std::atomic, lock-free on every processor
// the module builds for (a 64-bit atomic on 32-bit ARMv6 goes through
// libatomic, which may take a lock); 64-bit counts are kept in two such
// words, which the sequence check keeps together. The worker's stores
// are release stores and a reader's loads acquire loads: a reader that
// sees any store of a section has thereby seen the odd sequence word
// before it, so its second load of the sequence word tells it that the
// section ran. (The same with relaxed accesses and fences is not
// understood by ThreadSanitizer.) On x86 these are plain moves; on ARM
// the load-acquire and store-release instructions.
//
// Size: 17,368 bytes (checked below), all of it in the object, so it may
// be constructed anywhere (placement new into an interpreter's memory,
// new (std::nothrow)); no allocation ever, and trivially destructible.
// Alignment 8 (a uint64_t's), which malloc and the interpreter's
// allocators give.
#ifndef TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_STATS_H_
#define TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_STATS_H_

#include <atomic>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/common/clock.h"
#include "engine/common/cpu_relax.h"

namespace tikkel {

// One callback call, as the worker saw it.
struct CallRecord {
  int64_t lateNs = 0;       // the call's start against its own deadline
                            // (negative counts as 0)
  int64_t runNs = 0;        // the callback's running time (negative as 0)
  uint64_t missed = 0;      // deadlines passed over after it ("skip")
  bool slowedDown = false;  // it doubled the interval ("double")
  bool raised = false;      // the callback raised
};

// What stats() shows of the current period; times in microseconds. All
// zero when no call was recorded in the period.
struct StatsSummary {
  uint64_t calls = 0;
  uint64_t missed = 0;
  uint64_t slowdowns = 0;
  uint64_t errors = 0;
  double lateP50 = 0, lateP90 = 0, lateP99 = 0, lateP999 = 0, lateMax = 0;
  double runP50 = 0, runP99 = 0, runMax = 0;
};

// The histograms' buckets (see the top of this file).
constexpr uint32_t kStatsLinearShift = 10;  // 1024 ns buckets below...
constexpr uint32_t kStatsFirstOctave = 16;  // ...2^16 ns
constexpr uint32_t kStatsTopOctave = 34;    // 2^34 ns on: the last bucket
constexpr uint32_t kStatsSubBuckets = 52;   // buckets per power of two
constexpr uint32_t kStatsLinearBuckets =
    1u << (kStatsFirstOctave - kStatsLinearShift);
constexpr uint32_t kStatsBuckets =
    kStatsLinearBuckets +
    (kStatsTopOctave - kStatsFirstOctave) * kStatsSubBuckets + 1;
// The first value beyond the buckets of known width.
constexpr uint64_t kStatsTopNs = uint64_t{1} << kStatsTopOctave;

// The bucket of a value in nanoseconds.
inline uint32_t statsBucketOf(uint64_t ns) {
  if (ns < (uint64_t{1} << kStatsFirstOctave)) {
    return static_cast<uint32_t>(ns >> kStatsLinearShift);
  }
  if (ns >= kStatsTopNs) return kStatsBuckets - 1;
  const uint32_t octave = 63 - static_cast<uint32_t>(__builtin_clzll(ns));
  // Below 2^33 times 52: no overflow.
  const uint64_t offset = ns - (uint64_t{1} << octave);
  const uint32_t sub = static_cast<uint32_t>((offset * kStatsSubBuckets) >> octave);
  return kStatsLinearBuckets + (octave - kStatsFirstOctave) * kStatsSubBuckets +
         sub;
}

// The middle of a bucket of known width (not the last), in nanoseconds.
inline double statsBucketMiddle(uint32_t bucket) {
  if (bucket < kStatsLinearBuckets) {
    return (bucket + 0.5) * static_cast<double>(1u << kStatsLinearShift);
  }
  const uint32_t octave =
      kStatsFirstOctave + (bucket - kStatsLinearBuckets) / kStatsSubBuckets;
  const uint32_t sub = (bucket - kStatsLinearBuckets) % kStatsSubBuckets;
  return std::ldexp(1.0 + (sub + 0.5) / kStatsSubBuckets,
                    static_cast<int>(octave));
}

// The rank, from 0, of the p-th percentile of n sorted values, as the
// benchmark takes it (bench/stats.py): min(n - 1, round(p / 100 * (n - 1))),
// in doubles as Python computes it, halves rounded away from zero as
// Python 2.7's round() does (Python 3's rounds them to even).
inline uint64_t statsPercentileRank(uint64_t n, double p) {
  if (n == 0) return 0;
  const double last = static_cast<double>(n - 1);
  const double rank = std::round(p / 100.0 * last);
  return rank >= last ? n - 1 : static_cast<uint64_t>(rank);
}

// A 64-bit count or time in two 32-bit words. The worker is its one
// writer (write, own); readers use read only between the two loads of the
// sequence word, which tells them when the halves came from two writes.
struct StatsWord64 {
  std::atomic<uint32_t> lo{0};
  std::atomic<uint32_t> hi{0};

  // The worker: its own last write (relaxed: no other thread writes it).
  uint64_t own() const {
    return (static_cast<uint64_t>(hi.load(std::memory_order_relaxed)) << 32) |
           lo.load(std::memory_order_relaxed);
  }
  // The worker, inside a section: release stores (see the top of this
  // file); the high word only when it changes.
  void write(uint64_t v) {
    lo.store(static_cast<uint32_t>(v), std::memory_order_release);
    const uint32_t high = static_cast<uint32_t>(v >> 32);
    if (hi.load(std::memory_order_relaxed) != high) {
      hi.store(high, std::memory_order_release);
    }
  }
  void increment() {
    const uint32_t low = lo.load(std::memory_order_relaxed) + 1;
    lo.store(low, std::memory_order_release);
    if (low == 0) {
      hi.store(hi.load(std::memory_order_relaxed) + 1,
               std::memory_order_release);
    }
  }
  // A reader, between the sequence loads: acquire loads.
  uint64_t read() const {
    const uint32_t low = lo.load(std::memory_order_acquire);
    return (static_cast<uint64_t>(hi.load(std::memory_order_acquire)) << 32) |
           low;
  }
};

// The buckets in groups of 16 consecutive ones, with a total for each, so
// that a reader finds the group of a rank from the totals and reads the
// buckets of that group only.
constexpr uint32_t kStatsGroupShift = 4;
constexpr uint32_t kStatsGroups =
    (kStatsBuckets + (1u << kStatsGroupShift) - 1) >> kStatsGroupShift;
static_assert(kStatsGroups <= 64, "a stale mark for each group in 64 bits");

// A percentile as reported: the middle of its bucket, clamped to the
// smallest and largest value; in the last bucket, the largest value.
double statsReportedUs(uint32_t bucket, uint64_t lowNs, uint64_t highNs);

// Every group, a bit each.
constexpr uint64_t kStatsAllGroups =
    kStatsGroups == 64 ? ~uint64_t{0} : (uint64_t{1} << kStatsGroups) - 1;

// One histogram with its group totals and its smallest and largest value.
// Written by the worker, read by readers, as StatsWord64 says; min and max
// mean nothing while the period's call count is 0.
//
// A new period only marks every group stale: a stale group's total and
// buckets still hold the last period's counts, and count as 0. The worker
// zeroes a stale group when it first adds a value to it in the period, and
// a reader reads nothing of a stale group. So the first call of a period
// costs a store, not a clear of the whole histogram.
struct StatsHistogram {
  StatsWord64 min;
  StatsWord64 max;
  StatsWord64 stale;  // the stale groups, a bit each
  StatsWord64 groups[kStatsGroups];
  StatsWord64 buckets[kStatsBuckets];
  // The worker's own copy of `stale` (and afterFork's).
  uint64_t staleGroups = 0;

  // The worker: adds a value; `first` when it is the period's first.
  void add(uint64_t ns, bool first) {
    const uint32_t bucket = statsBucketOf(ns);
    const uint32_t group = bucket >> kStatsGroupShift;
    const uint64_t bit = uint64_t{1} << group;
    if ((staleGroups & bit) != 0) {
      const uint32_t start = group << kStatsGroupShift;
      for (uint32_t b = start;
           b < start + (1u << kStatsGroupShift) && b < kStatsBuckets; ++b) {
        if (buckets[b].own() != 0) buckets[b].write(0);
      }
      groups[group].write(0);
      staleGroups &= ~bit;
      stale.write(staleGroups);
    }
    buckets[bucket].increment();
    groups[group].increment();
    if (first) {
      min.write(ns);
      max.write(ns);
    } else if (ns < min.own()) {
      min.write(ns);
    } else if (ns > max.own()) {
      max.write(ns);
    }
  }
  // The worker, at a new period.
  void clear() {
    staleGroups = kStatsAllGroups;
    stale.write(staleGroups);
  }
  // The worker: empties it whatever it holds.
  void clearAll();
  // A reader, between the sequence loads: the buckets of the percentiles
  // ps (ascending, `count` of them) of n values, into `at`, and the
  // smallest and largest value. The values are those in the histogram if
  // `counted`, and the `heldCount` values in `held` (ascending). It reads
  // the group totals up to the last rank's group and the buckets of the
  // groups that hold a rank only, a few hundred words at most however
  // widely the values spread, so that the read is short beside the
  // worker's writes. Words torn by a concurrent write give numbers that
  // the sequence check then discards, but never a read out of bounds.
  void locate(bool counted, const uint64_t* held, uint32_t heldCount,
              uint64_t n, const double* ps, uint32_t count, uint32_t* at,
              uint64_t* lowOut, uint64_t* highOut) const;

};

// A call that the worker recorded while a reader held it off (see
// TimerStats): written once by the worker before it is counted, read by
// readers, as StatsWord64 says.
struct StatsHeldCall {
  StatsWord64 lateNs;
  StatsWord64 runNs;
  StatsWord64 missed;
  std::atomic<uint32_t> flags{0};  // kSlowedDown | kRaised

  static constexpr uint32_t kSlowedDown = 1;
  static constexpr uint32_t kRaised = 2;

  void write(uint64_t late, uint64_t run, const CallRecord& call) {
    lateNs.write(late);
    runNs.write(run);
    missed.write(call.missed);
    flags.store((call.slowedDown ? kSlowedDown : 0) | (call.raised ? kRaised : 0),
                std::memory_order_release);
  }
};

// Calls held back at most, while readers hold the worker off. More give a
// reader longer to read in beside a worker that records very often, but
// make the call that folds them in dearer: with 8, that call costs at most
// about 0.2 us (bench/cpp/timer_stats_bench.cpp), and a reader beside a
// worker that records every 250 ns still reads in some microseconds.
constexpr uint32_t kStatsHeldCalls = 8;

// The record of one timer's calls in the current period.
//
// A reader whose read the worker's writes spoil holds the worker off: the
// worker then leaves the histograms alone and puts each call in a list of
// up to kStatsHeldCalls held calls instead, which readers add in, and
// folds the list into the histograms at its first call once no reader
// holds it off, or once the list is full. So a reader that tries again
// right after a write has kStatsHeldCalls calls' time to read in, however
// often the worker records: a worker that recorded every 250 ns would
// otherwise leave a reader, which needs some hundreds of nanoseconds,
// little chance. Held calls that are never folded in (the timer stopped)
// are still read.
class TimerStats {
 public:
  // Host threads (start(), reset_stats()): begins a new period; the calls
  // recorded so far no longer count. Any number of threads may call it at
  // once; it writes the period word only.
  void beginPeriod() { period_.fetch_add(1, std::memory_order_relaxed); }

  // The worker, before a call: the period the call begins in, to pass to
  // record() after it.
  uint32_t period() const { return period_.load(std::memory_order_relaxed); }

  // The worker only: records a call that began in `period`. A call that
  // began before the latest beginPeriod() is dropped. No lock, no
  // allocation, no system call. The first call of a period clears what the
  // last one left, and a call after a hold-off folds the held calls in.
  void record(uint32_t period, const CallRecord& call) {
    if (period != period_.load(std::memory_order_relaxed)) return;
    const uint64_t late = call.lateNs > 0 ? static_cast<uint64_t>(call.lateNs) : 0;
    const uint64_t run = call.runNs > 0 ? static_cast<uint64_t>(call.runNs) : 0;
    const uint32_t held = heldCount_.load(std::memory_order_relaxed);
    if (holdOff_.load(std::memory_order_relaxed) != 0 && held < kStatsHeldCalls &&
        (held == 0 || heldPeriod_.load(std::memory_order_relaxed) == period)) {
      if (held == 0) heldPeriod_.store(period, std::memory_order_release);
      held_[held].write(late, run, call);
      heldCount_.store(held + 1, std::memory_order_release);
      return;
    }
    const uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    if (held > 0) {
      const uint32_t heldPeriod = heldPeriod_.load(std::memory_order_relaxed);
      for (uint32_t i = 0; i < held; ++i) {
        const StatsHeldCall& h = held_[i];
        const uint32_t flags = h.flags.load(std::memory_order_relaxed);
        add(heldPeriod, h.lateNs.own(), h.runNs.own(), h.missed.own(),
            (flags & StatsHeldCall::kSlowedDown) != 0,
            (flags & StatsHeldCall::kRaised) != 0);
      }
      heldCount_.store(0, std::memory_order_release);
    }
    add(period, late, run, call.missed, call.slowedDown, call.raised);
    sequence_.store(s + 2, std::memory_order_release);
  }

  // Any thread, no lock: the summary of the current period, from one
  // consistent state of the words. A read that the worker's writes spoil
  // is tried again, from the second try on with the worker held off (see
  // the class comment): at once after a write that ended during the read,
  // since the held calls' time begins there; while the worker is inside a
  // write, after a brief spin, then a yield, then a sleep of 50 us, so
  // that a worker pre-empted in mid-write (on the reader's own processor,
  // say) gets to finish it.
  StatsSummary summary() const;


  // Any thread: holds the worker off until the matching releaseWrites()
  // (summary() does it itself). Holders are counted.
  void holdWrites() const { holdOff_.fetch_add(1, std::memory_order_relaxed); }
  void releaseWrites() const { holdOff_.fetch_sub(1, std::memory_order_relaxed); }

  // In a forked child, before any worker starts there and while no other
  // thread uses the object. Readers of the parent that held the worker off
  // are gone: their hold is dropped. A fork that came while the worker
  // wrote leaves the sequence word odd for good, and every summary() would
  // wait for a write that never ends: then the period's words are cleared
  // and the sequence made even, and it returns true. A record that was
  // complete at the fork stays readable.
  bool afterFork();


 private:
  // The worker, inside a section: adds one call of `period`, turning the
  // words over to that period first if they count another.
  void add(uint32_t period, uint64_t late, uint64_t run, uint64_t missed,
           bool slowedDown, bool raised) {
    uint64_t calls = calls_.own();
    if (dataPeriod_.load(std::memory_order_relaxed) != period) {
      if (calls > 0) {
        late_.clear();
        run_.clear();
        calls = 0;
      }
      missed_.write(0);
      slowdowns_.write(0);
      errors_.write(0);
      dataPeriod_.store(period, std::memory_order_release);
    }
    late_.add(late, calls == 0);
    run_.add(run, calls == 0);
    calls_.write(calls + 1);
    if (missed > 0) missed_.write(saturatingSum(missed_.own(), missed));
    if (slowedDown) slowdowns_.write(slowdowns_.own() + 1);
    if (raised) errors_.write(errors_.own() + 1);
  }

  static uint64_t saturatingSum(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }

  // Sorts a reader's copy of the held calls' values (a few: insertion).
  static void sortHeld(uint64_t* v, uint32_t n);


  // What one try at reading came to: a consistent state; none, as the
  // worker was inside a write; none, as it wrote during the read.
  enum class Read { kDone, kWriting, kWritten };

  // One try at reading a consistent state. The percentiles' buckets are
  // found inside the read, their values worked out after it.
  Read tryRead(StatsSummary* out) const;


  // The wait before the next try while the worker is inside a write, the
  // `waits`-th in a row.
  static void pause(uint32_t waits);


  // The current period. Written by host threads (beginPeriod, one
  // read-modify-write each, so that none is lost), read by the worker
  // (period, record) and by readers. Relaxed throughout: it publishes no
  // other word, and a thread that reset, or that learnt of a reset through
  // its own synchronisation, reads that value or a later one by coherence.
  std::atomic<uint32_t> period_{0};
  // How many readers hold the worker off. Written by readers (holdWrites,
  // releaseWrites: read-modify-writes), read by the worker (record); by
  // afterFork in a child. Relaxed: it orders nothing, it only tells the
  // worker where to write, and the sequence word keeps the reads
  // consistent wherever that is.
  mutable std::atomic<uint32_t> holdOff_{0};
  // The sequence word: odd while the worker writes a section. Written by
  // the worker (relaxed to odd: the release stores of the section order it
  // before them; release to even, after them), read by readers (acquire
  // before the section's words, relaxed after them: their acquire loads
  // keep it after).
  std::atomic<uint32_t> sequence_{0};
  // The rest: written by the worker, inside a section except for a held
  // call (release stores), read by readers between the sequence loads
  // (acquire loads). A held call is written before heldCount_ counts it and
  // not again until a section has emptied the list, so a reader that reads
  // heldCount_ and then the calls it counts sees them whole.
  std::atomic<uint32_t> dataPeriod_{0};  // the period the words count
  std::atomic<uint32_t> heldCount_{0};
  std::atomic<uint32_t> heldPeriod_{0};  // the period of the held calls
  StatsWord64 calls_;
  StatsWord64 missed_;
  StatsWord64 slowdowns_;
  StatsWord64 errors_;
  StatsHeldCall held_[kStatsHeldCalls];
  StatsHistogram late_;
  StatsHistogram run_;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the statistics' words must be lock-free");
static_assert(std::is_trivially_destructible<TimerStats>::value,
              "a TimerStats may live in memory that is freed without a "
              "destructor call");
static_assert(sizeof(TimerStats) == 17368 && alignof(TimerStats) <= 8,
              "the size and alignment stated at the top of this file");

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_STATS_H_
