// The timers' queue: earliest deadline first, ties in insertion order, and
// a slot taken out from anywhere.
#include "engine/tikkel_timers/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tikkel {
namespace {

TEST(TimerQueue, TakesOutEarliestFirstAfterRandomPushesAndRemovals) {
  std::mt19937 random(7);
  std::vector<TimerSlot> slots(300);
  TimerQueue queue;
  // The reference: (deadline, order) of each queued slot.
  std::vector<std::pair<int64_t, uint64_t>> expected;
  for (int round = 0; round < 20000; ++round) {
    TimerSlot& slot = slots[random() % slots.size()];
    if (slot.index < 0) {
      slot.deadlineNs = static_cast<int64_t>(random() % 50);  // many ties
      ASSERT_TRUE(queue.push(&slot));
      expected.emplace_back(slot.deadlineNs, slot.order);
    } else if (random() % 3 == 0) {
      expected.erase(std::find(expected.begin(), expected.end(),
                               std::make_pair(slot.deadlineNs, slot.order)));
      queue.remove(&slot);
      ASSERT_EQ(slot.index, -1);
    } else {
      TimerSlot* top = queue.top();
      const auto earliest = *std::min_element(expected.begin(), expected.end());
      ASSERT_EQ(std::make_pair(top->deadlineNs, top->order), earliest);
      queue.remove(top);
      expected.erase(std::find(expected.begin(), expected.end(), earliest));
    }
    ASSERT_EQ(queue.size, expected.size());
  }
  // A cleared queue holds nothing, and every slot knows it.
  queue.clear();
  EXPECT_TRUE(queue.empty());
  for (const TimerSlot& slot : slots) EXPECT_EQ(slot.index, -1);
  free(queue.items);
}

}  // namespace
}  // namespace tikkel
