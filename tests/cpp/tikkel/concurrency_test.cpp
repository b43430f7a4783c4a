// The engine's shared words under concurrent use (run under ThreadSanitizer
// in CI as well).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "engine/common/clock.h"
#include "engine/tikkel/tick_loop.h"

namespace tikkel {
namespace {

TEST(Concurrency, ThreadsTakingTheirFirstReadingTogetherShareOneEpoch) {
  // A fresh epoch word, so that the race is a real first reading whatever
  // ran before in this process.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int64_t> epoch{kNoEpoch};
    std::atomic<bool> go{false};
    std::vector<int64_t> epochs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < epochs.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        epochs[i] = fixEpoch(epoch, monotonicNanos());
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(std::set<int64_t>(epochs.begin(), epochs.end()).size(), 1u);
    ASSERT_EQ(epoch.load(), epochs[0]);
  }
}

TEST(Concurrency, StoresRacingTheDoublingAreNeverLost) {
  // Real threads: one stores a fresh interval while another doubles.
  // Whatever the order, the result is that interval or its double, never
  // a value derived from the interval before the store.
  for (uint32_t round = 1; round <= 2000; ++round) {
    std::atomic<uint32_t> msecs{7};
    const uint32_t fresh = 1000 + round;
    std::thread storer([&] { msecs.store(fresh); });
    std::thread doubler([&] { slowDown(msecs); });
    storer.join();
    doubler.join();
    const uint32_t v = msecs.load();
    ASSERT_TRUE(v == fresh || v == 2 * fresh) << v;
  }
}

TEST(Concurrency, AStoreBetweenTheReadAndTheExchangeIsDoubledAndReported) {
  // The race made certain: the store lands exactly between the doubling's
  // read and its exchange. A doubling that wrote back twice what it read
  // would leave 14 and report 7 to 14.
  std::atomic<uint32_t> msecs{7};
  const SlowDown applied = slowDownWith(msecs, [&] { msecs.store(300); });
  EXPECT_EQ(msecs.load(), 600u);
  EXPECT_EQ(applied.from, 300u);
  EXPECT_EQ(applied.to, 600u);
}

TEST(Concurrency, AStartRightAfterTheCheckIsNeitherDoubledNorReported) {
  // The worker's question lands just before a new start, which stores its
  // generation and then its interval, as startWorker does: the exchange
  // finds the interval changed, and the question asked again finds the
  // worker superseded. A timeout_add on the running timer (no new
  // generation) at the same point has its interval doubled, as before.
  struct Case {
    bool newGeneration;
    bool doubled;
    uint32_t after;
  };
  const Case cases[] = {{true, false, 300}, {false, true, 600}};
  for (const Case& c : cases) {
    std::atomic<uint32_t> msecs{7};
    std::atomic<uint32_t> generation{1};
    int asked = 0;
    SlowDown applied{};
    const bool doubled = slowDownWhile(
        msecs,
        [&] {
          const bool current = generation.load() == 1;
          if (asked++ == 0) {
            if (c.newGeneration) generation.store(2);
            msecs.store(300);
          }
          return current;
        },
        applied);
    EXPECT_EQ(doubled, c.doubled) << c.newGeneration;
    EXPECT_EQ(msecs.load(), c.after) << c.newGeneration;
    EXPECT_EQ(asked, 2) << c.newGeneration;
    if (c.doubled) {
      EXPECT_EQ(applied.from, 300u);
      EXPECT_EQ(applied.to, 600u);
    }
  }
}

TEST(Concurrency, ASupersedingStartRacingTheDoublingKeepsItsInterval) {
  // Real threads: one starts anew (the generation, then the interval, as
  // startWorker does) while the old worker doubles only while its
  // generation is current. Whatever the order, the new interval stays as
  // it was stored; the old one may be doubled only before that store.
  for (uint32_t round = 1; round <= 2000; ++round) {
    std::atomic<uint32_t> msecs{7};
    std::atomic<uint32_t> generation{1};
    const uint32_t fresh = 1000 + round;
    std::thread starter([&] {
      generation.store(2);
      msecs.store(fresh);
    });
    SlowDown applied{};
    bool doubled = false;
    std::thread worker([&] {
      doubled = slowDownWhile(
          msecs, [&] { return generation.load() == 1; }, applied);
    });
    starter.join();
    worker.join();
    ASSERT_EQ(msecs.load(), fresh);
    if (doubled) {
      ASSERT_EQ(applied.from, 7u);
      ASSERT_EQ(applied.to, 14u);
    }
  }
}

}  // namespace
}  // namespace tikkel
