// What a timer's call statistics cost: the worker's record() of each call,
// the first call of a period (which clears the last one's buckets), the
// calls while a reader holds the worker off, and a reader's summary(),
// alone and beside a recording worker.
//
//   cmake --build build --target bench-stats
//
// The figures are per call of the function measured, in nanoseconds.
#include "engine/tikkel_timers/timer_stats.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace tikkel {
namespace {

// Calls as a timer at 1 ms on a loaded host shows them: lateness mostly
// 2 to 30 us, 1 % from 100 us to 2 ms; running times 5 to 50 us; a missed
// deadline now and then. Drawn once, so that the benchmark measures the
// record, not a random number generator.
std::vector<CallRecord> typicalCalls() {
  std::mt19937_64 rng(42);
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
  std::vector<CallRecord> calls(4096);
  for (CallRecord& call : calls) {
    call.lateNs = static_cast<int64_t>(
        uniform() < 0.99 ? 2e3 + 28e3 * uniform() : 100e3 + 1.9e6 * uniform());
    call.runNs = static_cast<int64_t>(5e3 + 45e3 * uniform());
    call.missed = uniform() < 0.001 ? 1 : 0;
    call.raised = uniform() < 0.001;
  }
  return calls;
}

// The same, but spread over every bucket: lateness from 0 to 30 s.
std::vector<CallRecord> wideCalls() {
  std::vector<CallRecord> calls = typicalCalls();
  std::mt19937_64 rng(7);
  for (CallRecord& call : calls) {
    const double exponent = static_cast<double>(rng() >> 11) * 0x1p-53 * 35;
    call.lateNs = static_cast<int64_t>(std::exp2(exponent));
    call.runNs = call.lateNs / 2;
  }
  return calls;
}

void BM_Record(benchmark::State& state) {
  const std::vector<CallRecord> calls = typicalCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  size_t i = 0;
  for (auto _ : state) {
    stats->record(stats->period(), calls[i]);
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(stats->summary());
}
BENCHMARK(BM_Record);

// The first call of a period, which clears what the last one left: the
// group totals of the last period's 4096 calls (typical: 2 us to 2 ms;
// wide: 1 ns to 30 s, every group), and the stale buckets of the group
// the call falls in. Timed by the clock around that one
// record() alone (BM_RecordTimedAlone: the same timing around an
// ordinary record, clock readings included).
void BM_FirstRecordOfPeriod(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  const std::vector<CallRecord> calls = wide ? wideCalls() : typicalCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  for (auto _ : state) {
    for (const CallRecord& call : calls) stats->record(stats->period(), call);
    stats->beginPeriod();
    const uint32_t period = stats->period();
    const int64_t start = monotonicNanos();
    stats->record(period, calls[0]);
    const int64_t end = monotonicNanos();
    state.SetIterationTime(static_cast<double>(end - start) * 1e-9);
  }
  state.SetLabel(wide ? "wide" : "typical");
}
// A fixed count: each iteration records 4096 calls outside the timing.
BENCHMARK(BM_FirstRecordOfPeriod)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20000);

void BM_RecordTimedAlone(benchmark::State& state) {
  const std::vector<CallRecord> calls = typicalCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t period = stats->period();
    const int64_t start = monotonicNanos();
    stats->record(period, calls[i]);
    const int64_t end = monotonicNanos();
    state.SetIterationTime(static_cast<double>(end - start) * 1e-9);
    i = (i + 1) & 4095;
  }
}
BENCHMARK(BM_RecordTimedAlone)->UseManualTime();

// A reader holds the worker off throughout: each call goes to the held
// list, and every (kStatsHeldCalls + 1)-th folds the held ones in. Per
// record(), on average.
void BM_RecordWhileHeldOff(benchmark::State& state) {
  const std::vector<CallRecord> calls = typicalCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  stats->holdWrites();
  size_t i = 0;
  for (auto _ : state) {
    stats->record(stats->period(), calls[i]);
    i = (i + 1) & 4095;
  }
  stats->releaseWrites();
}
BENCHMARK(BM_RecordWhileHeldOff);

// A value in the first bucket of a group of buckets.
int64_t inGroup(uint32_t group) {
  return static_cast<int64_t>(statsBucketMiddle(group << kStatsGroupShift));
}

// The first record() after a hold-off, which folds in a full list of held
// calls, timed as BM_FirstRecordOfPeriod is. Typical: calls of one period.
// Wide, the worst: the calls of a period spread over every bucket, then a
// reset, and the held calls of the new period and the one that folds them
// in each in a stale group of its own, whose old counts it clears.
void BM_FoldOfHeldCalls(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  const std::vector<CallRecord> calls = typicalCalls();
  const std::vector<CallRecord> spread = wideCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  size_t i = 0;
  for (auto _ : state) {
    if (wide) {
      for (const CallRecord& call : spread) stats->record(stats->period(), call);
      stats->beginPeriod();
    }
    stats->holdWrites();
    for (uint32_t k = 0; k < kStatsHeldCalls; ++k) {
      CallRecord call = calls[i];
      if (wide) call.lateNs = call.runNs = inGroup(1 + 3 * k);
      stats->record(stats->period(), call);
      i = (i + 1) & 4095;
    }
    stats->releaseWrites();
    CallRecord last = calls[i];
    if (wide) last.lateNs = last.runNs = inGroup(1 + 3 * kStatsHeldCalls);
    const uint32_t period = stats->period();
    const int64_t start = monotonicNanos();
    stats->record(period, last);
    const int64_t end = monotonicNanos();
    state.SetIterationTime(static_cast<double>(end - start) * 1e-9);
    i = (i + 1) & 4095;
  }
  state.SetLabel(wide ? "wide" : "typical");
}
// A fixed count, as each wide iteration records 4096 calls untimed.
BENCHMARK(BM_FoldOfHeldCalls)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20000);

void BM_Summary(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  const std::vector<CallRecord> calls = wide ? wideCalls() : typicalCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  for (int round = 0; round < 25; ++round) {
    for (const CallRecord& call : calls) stats->record(stats->period(), call);
  }
  for (auto _ : state) benchmark::DoNotOptimize(stats->summary());
  state.SetLabel(wide ? "wide" : "typical");
}
BENCHMARK(BM_Summary)->Arg(0)->Arg(1);

// A worker records the typical calls every `pace` ns (0: back to back)
// on another thread while this one reads; real time per summary(),
// retries and pauses included.
void BM_SummaryBesideWriter(benchmark::State& state) {
  const int64_t pace = state.range(0);
  const std::vector<CallRecord> calls = typicalCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  std::atomic<bool> done{false};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    size_t i = 0;
    int64_t next = monotonicNanos();
    while (!done.load(std::memory_order_relaxed)) {
      stats->record(stats->period(), calls[i]);
      i = (i + 1) & 4095;
      if (i == 0) started.store(true, std::memory_order_relaxed);
      next += pace;
      while (pace > 0 && monotonicNanos() < next) {
      }
    }
  });
  // Timed once the worker is under way, with a full round of calls in.
  while (!started.load(std::memory_order_relaxed)) std::this_thread::yield();
  for (auto _ : state) benchmark::DoNotOptimize(stats->summary());
  done = true;
  writer.join();
}
BENCHMARK(BM_SummaryBesideWriter)
    ->Arg(0)
    ->Arg(250)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime();

// The worker's record() while another thread reads summaries back to
// back: what the readers' traffic on its cache lines costs it.
void BM_RecordBesideReader(benchmark::State& state) {
  const std::vector<CallRecord> calls = typicalCalls();
  std::unique_ptr<TimerStats> stats(new TimerStats());
  for (const CallRecord& call : calls) stats->record(stats->period(), call);
  std::atomic<bool> done{false};
  std::atomic<bool> started{false};
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      benchmark::DoNotOptimize(stats->summary());
      started.store(true, std::memory_order_relaxed);
    }
  });
  while (!started.load(std::memory_order_relaxed)) std::this_thread::yield();
  size_t i = 0;
  for (auto _ : state) {
    stats->record(stats->period(), calls[i]);
    i = (i + 1) & 4095;
  }
  done = true;
  reader.join();
}
BENCHMARK(BM_RecordBesideReader)->UseRealTime();

}  // namespace
}  // namespace tikkel

BENCHMARK_MAIN();
