// The engine's shared words under concurrent use (run under ThreadSanitizer
// in CI as well).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/tick_loop.h"

namespace tikkel {
namespace {

TEST(Concurrency, ThreadsTakingTheirFirstReadingTogetherShareOneEpoch) {
  std::atomic<bool> go{false};
  std::vector<int64_t> epochs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < epochs.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      epochs[i] = clockEpoch();
      timestamp();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<int64_t>(epochs.begin(), epochs.end()).size(), 1u);
  EXPECT_EQ(clockEpoch(), epochs[0]);
}

TEST(Concurrency, StoresRacingTheDoublingAreNeverLost) {
  // Each round: one thread stores a fresh interval while another doubles.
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

}  // namespace
}  // namespace tikkel
