// A timer's call statistics: the percentiles against exact ones, the counts,
// the periods that start() and reset_stats() begin, and readers beside the
// writing worker (run under ThreadSanitizer in CI as well).
#include "engine/tikkel_timers/timer_stats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tikkel {
namespace {

constexpr int64_t us(int64_t n) { return n * kNanosPerMicro; }
constexpr int64_t ms(int64_t n) { return n * kNanosPerMilli; }
constexpr int64_t s(int64_t n) { return n * kNanosPerSecond; }

// The benchmark's percentile (bench/stats.py) of values in nanoseconds:
// sorted[min(n - 1, round(p / 100.0 * (n - 1)))], Python 2.7's round.
int64_t exactPercentile(std::vector<int64_t> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const size_t i = std::min(
      n - 1, static_cast<size_t>(std::round(p / 100.0 * static_cast<double>(n - 1))));
  return values[i];
}

double toUs(int64_t ns) { return static_cast<double>(ns) / kNanosPerMicro; }

// Whether a reported percentile (us) is as good as promised against the
// exact one (ns): within 1 % or 1 us, whichever is larger; beyond the
// histogram's top, the largest value.
::testing::AssertionResult closeTo(double reported, int64_t exactNs,
                                   int64_t maxNs) {
  if (static_cast<uint64_t>(exactNs) >= kStatsTopNs) {
    if (reported == toUs(maxNs)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << reported << " us, beyond the top, is not the largest value "
           << toUs(maxNs) << " us";
  }
  const double exact = toUs(exactNs);
  const double tolerance = std::max(0.01 * exact, 1.0);
  if (std::fabs(reported - exact) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << reported << " us against exact "
                                       << exact << " us";
}

void recordAll(TimerStats& stats, const std::vector<int64_t>& late,
               const std::vector<int64_t>& run) {
  for (size_t i = 0; i < late.size(); ++i) {
    CallRecord call;
    call.lateNs = late[i];
    call.runNs = run[i];
    stats.record(stats.period(), call);
  }
}

void expectSameSummary(const StatsSummary& a, const StatsSummary& b,
                       const char* what) {
  EXPECT_EQ(a.calls, b.calls) << what;
  EXPECT_EQ(a.missed, b.missed) << what;
  EXPECT_EQ(a.slowdowns, b.slowdowns) << what;
  EXPECT_EQ(a.errors, b.errors) << what;
  EXPECT_EQ(a.lateP50, b.lateP50) << what;
  EXPECT_EQ(a.lateP90, b.lateP90) << what;
  EXPECT_EQ(a.lateP99, b.lateP99) << what;
  EXPECT_EQ(a.lateP999, b.lateP999) << what;
  EXPECT_EQ(a.lateMax, b.lateMax) << what;
  EXPECT_EQ(a.runP50, b.runP50) << what;
  EXPECT_EQ(a.runP99, b.runP99) << what;
  EXPECT_EQ(a.runMax, b.runMax) << what;
}

// Uniform in [0, 1), the same on every platform (the standard's engines are
// fixed; its distributions are not).
double uniform(std::mt19937_64& rng) {
  return static_cast<double>(rng() >> 11) * 0x1p-53;
}

std::vector<int64_t> drawn(size_t n, double (*draw)(std::mt19937_64&)) {
  std::mt19937_64 rng(n);
  std::vector<int64_t> v(n);
  for (int64_t& x : v) x = static_cast<int64_t>(draw(rng));
  return v;
}

struct Distribution {
  const char* what;
  std::vector<int64_t> late;
};

TEST(TimerStats, PercentilesAreWithinOnePercentOrAMicrosecondOfExact) {
  std::vector<int64_t> beyond = drawn(5000, [](std::mt19937_64& r) {
    return uniform(r) < 0.98 ? 8e3 + 4e3 * uniform(r)
                             : 20e9 + 40e9 * uniform(r);
  });
  beyond.push_back(INT64_MAX);
  const Distribution cases[] = {
      {"a single call", {us(37) + 250}},
      {"constant", std::vector<int64_t>(1000, us(250))},
      {"uniform, 0 to 2 ms",
       drawn(10001, [](std::mt19937_64& r) { return 2e6 * uniform(r); })},
      {"below a microsecond",
       drawn(999, [](std::mt19937_64& r) { return 1e3 * uniform(r); })},
      {"bimodal: 90 % near 5 us, 10 % near 3 ms",
       drawn(20000,
             [](std::mt19937_64& r) {
               return uniform(r) < 0.9 ? 3e3 + 4e3 * uniform(r)
                                       : 2.5e6 + 1e6 * uniform(r);
             })},
      // Pareto, alpha 0.5 from 2 us: p50 8 us, p99 20 ms, p999 2 s, and
      // some hundreds cut at 10 s.
      {"heavy tail",
       drawn(100000,
             [](std::mt19937_64& r) {
               const double u = 1.0 - uniform(r);
               return std::min(2e3 / (u * u), 10e9);
             })},
      {"negative lateness counts as none",
       drawn(4000, [](std::mt19937_64& r) { return -50e3 + 100e3 * uniform(r); })},
      {"2 % beyond the top, one at the largest int64", beyond},
      {"across the top: 10 to 30 s",
       drawn(3001, [](std::mt19937_64& r) { return 10e9 + 20e9 * uniform(r); })},
      // The median's rank is 0.5, which rounds up: the second value.
      {"two calls far apart", {us(10), s(5)}},
      {"every value in one linear bucket",
       drawn(500, [](std::mt19937_64& r) { return 2048 + 1023 * uniform(r); })},
  };
  for (const Distribution& c : cases) {
    // The running times: other values than the lateness of the same call.
    std::vector<int64_t> run(c.late.rbegin(), c.late.rend());
    for (int64_t& v : run) v = std::max<int64_t>(v / 3 + us(1), 0);
    auto stats = std::make_unique<TimerStats>();
    recordAll(*stats, c.late, run);
    const StatsSummary got = stats->summary();

    std::vector<int64_t> late = c.late;
    for (int64_t& v : late) v = std::max<int64_t>(v, 0);
    const int64_t lateMax = *std::max_element(late.begin(), late.end());
    const int64_t runMax = *std::max_element(run.begin(), run.end());
    EXPECT_EQ(got.calls, late.size()) << c.what;
    EXPECT_EQ(got.lateMax, toUs(lateMax)) << c.what;
    EXPECT_EQ(got.runMax, toUs(runMax)) << c.what;
    EXPECT_TRUE(closeTo(got.lateP50, exactPercentile(late, 50), lateMax)) << c.what;
    EXPECT_TRUE(closeTo(got.lateP90, exactPercentile(late, 90), lateMax)) << c.what;
    EXPECT_TRUE(closeTo(got.lateP99, exactPercentile(late, 99), lateMax)) << c.what;
    EXPECT_TRUE(closeTo(got.lateP999, exactPercentile(late, 99.9), lateMax)) << c.what;
    EXPECT_TRUE(closeTo(got.runP50, exactPercentile(run, 50), runMax)) << c.what;
    EXPECT_TRUE(closeTo(got.runP99, exactPercentile(run, 99), runMax)) << c.what;
    // Never above the largest value, whatever the buckets.
    EXPECT_LE(got.lateP999, got.lateMax) << c.what;
    EXPECT_LE(got.runP99, got.runMax) << c.what;
  }
}

TEST(TimerStats, EveryValueBelowTheTopIsReportedWithinTolerance) {
  // The median of {0, v, 2^40 ns} is v, and neither the smallest nor the
  // largest value is near enough to hide a bucket's error by clamping. The
  // values: every 7 ns up to 2^17 ns, then steps of 0.1 %, then either side
  // of each power of two.
  std::vector<int64_t> values;
  for (int64_t v = 0; v < (int64_t{1} << 17); v += 7) values.push_back(v);
  for (double v = 1 << 17; v < static_cast<double>(kStatsTopNs); v *= 1.001) {
    values.push_back(static_cast<int64_t>(v));
  }
  for (uint32_t k = 1; k <= kStatsTopOctave; ++k) {
    values.push_back((int64_t{1} << k) - 1);
    if (k < kStatsTopOctave) values.push_back(int64_t{1} << k);
  }
  auto stats = std::make_unique<TimerStats>();
  const int64_t big = int64_t{1} << 40;
  for (int64_t v : values) {
    stats->beginPeriod();
    recordAll(*stats, {0, v, big}, {big, v, 0});
    const StatsSummary got = stats->summary();
    ASSERT_TRUE(closeTo(got.lateP50, v, big)) << v << " ns";
    ASSERT_TRUE(closeTo(got.runP50, v, big)) << v << " ns";
  }
}

TEST(TimerStats, CountsCallsMissedDeadlinesSlowDownsAndErrors) {
  struct Case {
    const char* what;
    std::vector<CallRecord> calls;
    uint64_t missed, slowdowns, errors;
  };
  CallRecord plain;
  CallRecord skipped;
  skipped.missed = 3;
  CallRecord slowed;
  slowed.slowedDown = true;
  CallRecord raisedAndSkipped;
  raisedAndSkipped.raised = true;
  raisedAndSkipped.missed = 2;
  CallRecord hugeMiss;
  hugeMiss.missed = UINT64_MAX - 1;
  const Case cases[] = {
      {"plain calls", {plain, plain, plain}, 0, 0, 0},
      {"missed deadlines add up", {skipped, plain, skipped}, 6, 0, 0},
      {"slow-downs", {slowed, plain, slowed, slowed}, 0, 3, 0},
      {"a raise counts whatever else", {raisedAndSkipped, skipped}, 5, 0, 1},
      {"missed deadlines saturate", {hugeMiss, skipped, skipped}, UINT64_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    TimerStats stats;
    for (const CallRecord& call : c.calls) stats.record(stats.period(), call);
    const StatsSummary got = stats.summary();
    EXPECT_EQ(got.calls, c.calls.size()) << c.what;
    EXPECT_EQ(got.missed, c.missed) << c.what;
    EXPECT_EQ(got.slowdowns, c.slowdowns) << c.what;
    EXPECT_EQ(got.errors, c.errors) << c.what;
  }
}

TEST(TimerStats, CountsCarryPastThirtyTwoBits) {
  // The counts live in two 32-bit words; 2^32 calls are out of a test's
  // reach, so the carry is shown on the word itself.
  StatsWord64 word;
  word.write(0xFFFFFFFFu);
  word.increment();
  EXPECT_EQ(word.own(), uint64_t{1} << 32);
  EXPECT_EQ(word.read(), uint64_t{1} << 32);
  word.write((uint64_t{5} << 32) | 0xFFFFFFFFu);
  word.increment();
  word.increment();
  EXPECT_EQ(word.read(), (uint64_t{6} << 32) | 1);
  word.write(7);
  EXPECT_EQ(word.read(), 7u);
}

TEST(TimerStatsPeriod, ACallThatBeganBeforeAResetIsDropped) {
  TimerStats stats;
  CallRecord call;
  call.lateNs = us(10);
  stats.record(stats.period(), call);
  // A reset comes while the next call runs: that call is not counted.
  const uint32_t began = stats.period();
  stats.beginPeriod();
  call.lateNs = ms(5);
  call.raised = true;
  stats.record(began, call);
  expectSameSummary(stats.summary(), StatsSummary(), "the call across the reset");
  // The next one is, and one that began before the reset but is recorded
  // after it, still is not.
  call.lateNs = us(20);
  call.raised = false;
  stats.record(stats.period(), call);
  call.lateNs = ms(7);
  stats.record(began, call);
  const StatsSummary got = stats.summary();
  EXPECT_EQ(got.calls, 1u);
  EXPECT_EQ(got.errors, 0u);
  EXPECT_EQ(got.lateMax, 20.0);
  EXPECT_EQ(got.lateP999, 20.0);
}

TEST(TimerStatsPeriod, ANewPeriodStartsEmptyWhateverTheLastOneLeft) {
  // What the previous period held, and the calls of the new one; the new
  // period must read as a fresh object with only the new calls would.
  struct Case {
    const char* what;
    std::vector<int64_t> before;
    std::vector<int64_t> after;
  };
  const Case cases[] = {
      {"nothing before", {}, {us(3), us(4), us(12)}},
      {"narrow before, narrow after", {us(7), us(8), us(9)}, {us(3), us(12)}},
      {"wide before, below it after",
       {0, us(90), ms(40), s(3), s(40), INT64_MAX},
       {us(2), us(5), us(5), us(6)}},
      {"before lay below the new calls", {0, 100, 2000}, {ms(3), ms(4)}},
  };
  for (const Case& c : cases) {
    TimerStats stats;
    for (int64_t late : c.before) {
      CallRecord call;
      call.lateNs = late;
      call.runNs = late / 2;
      call.missed = 4;
      call.slowedDown = true;
      call.raised = true;
      stats.record(stats.period(), call);
    }
    stats.beginPeriod();
    // Right after a reset, and after another with no call between them.
    expectSameSummary(stats.summary(), StatsSummary(), c.what);
    stats.beginPeriod();
    expectSameSummary(stats.summary(), StatsSummary(), c.what);

    TimerStats fresh;
    for (int64_t late : c.after) {
      CallRecord call;
      call.lateNs = late;
      call.runNs = late + us(1);
      stats.record(stats.period(), call);
      fresh.record(fresh.period(), call);
    }
    expectSameSummary(stats.summary(), fresh.summary(), c.what);
  }
}

CallRecord callOf(int64_t late, uint64_t missed = 0, bool raised = false) {
  CallRecord call;
  call.lateNs = late;
  call.runNs = late * 2 + us(1);
  call.missed = missed;
  call.slowedDown = late % 3 == 0;
  call.raised = raised;
  return call;
}

TEST(TimerStatsHoldOff, CallsHeldBackCountAsAnyOthers) {
  // Calls before a reader holds the worker off, while it does (up to the
  // held list and past it, which folds the list in while still held), and
  // after; at each step the summary must be the one of an object that was
  // never held off.
  struct Case {
    const char* what;
    int before, held, after;
  };
  const Case cases[] = {
      {"held calls only", 0, 3, 0},
      {"held beside recorded ones", 40, 5, 0},
      {"a full list", 10, static_cast<int>(kStatsHeldCalls), 0},
      {"past a full list", 10, static_cast<int>(kStatsHeldCalls) * 2 + 3, 0},
      {"folded in after the hold", 10, 7, 2},
  };
  for (const Case& c : cases) {
    TimerStats stats;
    TimerStats plain;
    std::mt19937_64 rng(c.before + c.held);
    auto next = [&] {
      // Spread over buckets and groups, a raise now and then.
      const int64_t late = static_cast<int64_t>(std::exp2(10 + uniform(rng) * 22));
      const CallRecord call = callOf(late, rng() % 3, rng() % 4 == 0);
      stats.record(stats.period(), call);
      plain.record(plain.period(), call);
    };
    for (int i = 0; i < c.before; ++i) next();
    stats.holdWrites();
    for (int i = 0; i < c.held; ++i) {
      next();
      expectSameSummary(stats.summary(), plain.summary(), c.what);
    }
    stats.releaseWrites();
    expectSameSummary(stats.summary(), plain.summary(), c.what);
    for (int i = 0; i < c.after; ++i) next();
    expectSameSummary(stats.summary(), plain.summary(), c.what);
  }
}

TEST(TimerStatsHoldOff, HeldCallsFollowThePeriodRules) {
  TimerStats stats;
  stats.record(stats.period(), callOf(us(400)));
  stats.holdWrites();
  stats.record(stats.period(), callOf(us(7), 1, true));
  // A reset drops the held call with the rest, and a call that began
  // before it is dropped too.
  const uint32_t began = stats.period();
  stats.beginPeriod();
  expectSameSummary(stats.summary(), StatsSummary(), "right after the reset");
  stats.record(began, callOf(ms(9)));
  expectSameSummary(stats.summary(), StatsSummary(), "a call across the reset");
  // Held calls of the new period count alone: the words still tagged with
  // the last period do not.
  TimerStats plain;
  for (int64_t late : {us(3), us(5), ms(2)}) {
    stats.record(stats.period(), callOf(late));
    plain.record(plain.period(), callOf(late));
  }
  expectSameSummary(stats.summary(), plain.summary(), "held in a new period");
  // A reset while calls are held, then a call of the new period, still
  // held off: the old held calls go, the new one counts.
  stats.beginPeriod();
  stats.record(stats.period(), callOf(us(11)));
  TimerStats one;
  one.record(one.period(), callOf(us(11)));
  expectSameSummary(stats.summary(), one.summary(), "held across a reset");
  stats.releaseWrites();
  stats.record(stats.period(), callOf(us(12)));
  one.record(one.period(), callOf(us(12)));
  expectSameSummary(stats.summary(), one.summary(), "folded after the reset");
}

// The writer of the two-thread tests records the calls of a period as
// call i = 0, 1, 2, ... of it: lateness i us, running time 100 + 3i us,
// (the period + 1) missed deadlines, a slow-down each, and a raise every
// other call. So a consistent summary of c calls of period p is known in
// full.
CallRecord nthCall(uint64_t i, uint32_t period) {
  CallRecord call;
  call.lateNs = static_cast<int64_t>(i) * us(1);
  call.runNs = us(100) + static_cast<int64_t>(i) * us(3);
  call.missed = period + uint64_t{1};
  call.slowedDown = true;
  call.raised = i % 2 == 1;
  return call;
}

// What is wrong with a summary of nthCall's calls that was read between
// two readings of the period, periodBefore and periodAfter (it must be of
// a period between them); empty if nothing.
std::string inconsistency(const StatsSummary& got, uint32_t periodBefore,
                          uint32_t periodAfter) {
  const uint64_t c = got.calls;
  if (c == 0) {
    const bool empty = got.missed == 0 && got.slowdowns == 0 && got.errors == 0 &&
                       got.lateMax == 0 && got.lateP50 == 0 && got.runMax == 0 &&
                       got.runP99 == 0;
    return empty ? "" : "no calls, but not all zero";
  }
  if (got.missed % c != 0) return "missed deadlines of several periods";
  const uint64_t period = got.missed / c - 1;
  if (period < periodBefore || period > periodAfter) {
    return "the calls of period " + std::to_string(period) + ", read in " +
           std::to_string(periodBefore) + " to " + std::to_string(periodAfter);
  }
  if (got.slowdowns != c || got.errors != c / 2) return "counts of different calls";
  const int64_t lateMax = static_cast<int64_t>(c - 1) * us(1);
  const int64_t runMax = us(100) + static_cast<int64_t>(c - 1) * us(3);
  if (got.lateMax != toUs(lateMax) || got.runMax != toUs(runMax)) {
    return "largest values of other calls than those counted";
  }
  auto lateAt = [&](double p) {
    return static_cast<int64_t>(statsPercentileRank(c, p)) * us(1);
  };
  auto runAt = [&](double p) {
    return us(100) + static_cast<int64_t>(statsPercentileRank(c, p)) * us(3);
  };
  if (!closeTo(got.lateP50, lateAt(50), lateMax) ||
      !closeTo(got.lateP90, lateAt(90), lateMax) ||
      !closeTo(got.lateP99, lateAt(99), lateMax) ||
      !closeTo(got.lateP999, lateAt(99.9), lateMax) ||
      !closeTo(got.runP50, runAt(50), runMax) ||
      !closeTo(got.runP99, runAt(99), runMax)) {
    return "percentiles of other calls than those counted (" +
           std::to_string(c) + " calls, late p50 " + std::to_string(got.lateP50) +
           " us)";
  }
  return "";
}

TEST(TimerStatsConcurrency, ReadersAndResetsBesideTheWriterSeeConsistentSummaries) {
  // One worker records a call after every few atomic increments (far less
  // than any Python call takes); two readers read, and a third resets
  // every 50th read and reads at once. Each summary must be one state of
  // one period, no older than the period when the read began. The worker
  // goes on until it has recorded kCalls calls and every reader has read
  // kReads times, so that they overlap on any machine.
  auto stats = std::make_unique<TimerStats>();
  constexpr uint64_t kCalls = 200000;
  constexpr uint64_t kReads = 3000;
  constexpr size_t kReaders = 3;
  std::atomic<bool> done{false};
  std::atomic<size_t> readersDone{0};
  std::atomic<uint64_t> work{0};  // the callback's stand-in
  std::thread writer([&] {
    uint32_t last = stats->period();
    uint64_t i = 0;
    for (uint64_t k = 0; k < kCalls || readersDone < kReaders; ++k) {
      const uint32_t period = stats->period();
      if (period != last) {
        last = period;
        i = 0;
      }
      stats->record(period, nthCall(i++, period));
      for (int j = 0; j < 16; ++j) work.fetch_add(1, std::memory_order_relaxed);
    }
    done = true;
  });
  struct Seen {
    uint64_t reads = 0;
    uint64_t withCalls = 0;
    std::string fault;
  };
  std::vector<Seen> seen(kReaders);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const bool resets = r == 0;
      Seen& mine = seen[r];
      while (!done) {
        if (resets && mine.reads % 50 == 0) stats->beginPeriod();
        const uint32_t before = stats->period();
        const StatsSummary got = stats->summary();
        if (mine.fault.empty()) {
          mine.fault = inconsistency(got, before, stats->period());
        }
        if (got.calls > 0) ++mine.withCalls;
        if (++mine.reads == kReads) ++readersDone;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  for (const Seen& mine : seen) {
    EXPECT_EQ(mine.fault, "") << "after " << mine.reads << " reads";
    // The reader did read recorded calls, not only empty periods.
    EXPECT_GT(mine.withCalls, 0u);
  }
  const uint32_t period = stats->period();
  EXPECT_EQ(inconsistency(stats->summary(), period, period), "");
}

TEST(TimerStatsConcurrency, AChildForkedWhileTheWorkerWritesCanReadAndRecord) {
  // The worker records nthCall's calls with the worker held off
  // throughout, so that it holds kStatsHeldCalls calls and then folds them
  // in with the next: it is inside a write about half the time, and a
  // write cut off there leaves counts that do not agree. A child forked at
  // any moment, after afterFork(), reads a consistent summary (none if the
  // write was cut off), and records and reads as a fresh object would.
  auto stats = std::make_unique<TimerStats>();
  stats->holdWrites();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> recorded{0};
  std::thread writer([&] {
    uint64_t i = 0;
    while (!done) {
      stats->record(stats->period(), nthCall(i++, stats->period()));
      recorded.store(i, std::memory_order_relaxed);
    }
  });
  int cutOff = 0;
  std::string fault;
  constexpr int kForks = 20;
  for (int round = 0; round < kForks && fault.empty(); ++round) {
    // The worker has gone on since the last fork.
    const uint64_t since = recorded.load();
    while (recorded.load() < since + 1000) std::this_thread::yield();
    const pid_t child = fork();
    if (child < 0) {
      fault = "fork failed";
      break;
    }
    if (child == 0) {
      alarm(60);  // a summary that never returns ends the child
      const bool wasWriting = stats->afterFork();
      const uint32_t period = stats->period();
      const StatsSummary before = stats->summary();
      bool good = inconsistency(before, period, period).empty() &&
                  (!wasWriting || before.calls == 0);
      stats->beginPeriod();
      stats->record(stats->period(), nthCall(0, stats->period()));
      const StatsSummary after = stats->summary();
      good = good && after.calls == 1 &&
             inconsistency(after, period + 1, period + 1).empty();
      _exit(good ? (wasWriting ? 1 : 0) : 2);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1) {
      fault = "child of round " + std::to_string(round) + ": status " +
              std::to_string(status);
    }
    cutOff += WEXITSTATUS(status) == 1 ? 1 : 0;
  }
  done = true;
  writer.join();
  stats->releaseWrites();
  EXPECT_EQ(fault, "");
  // Some forks did cut a write off (about half of them do).
  EXPECT_GT(cutOff, 0);
}

}  // namespace
}  // namespace tikkel
