// The timers waiting for their next call, earliest deadline first: a binary
// heap of slots that each timer carries, so that a stop takes its timer out
// in O(log n) without a search.
//
// Trivially destructible, as every object with static storage here: a
// worker may still use the queue while the process exits. It grows with
// realloc (or the allocator that tests give it) and never shrinks, and room
// can be reserved ahead, so that putting back a slot that was taken out
// never needs memory. The caller serialises every use (the timers' state
// lock).
#ifndef TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_QUEUE_H_
#define TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_QUEUE_H_

#include <stdlib.h>

#include <cstdint>

namespace tikkel {

// A timer's place in the queue.
struct TimerSlot {
  int64_t deadlineNs = 0;
  // Breaks ties between equal deadlines: the order of insertion.
  uint64_t order = 0;
  // Where the slot is in the heap, -1 while it is not queued.
  int32_t index = -1;
  // Its owner, for whoever takes the slot out.
  void* owner = nullptr;
};

struct TimerQueue {
  TimerSlot** items = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;
  uint64_t inserted = 0;
  void* (*reallocate)(void*, size_t) = realloc;

  bool empty() const { return size == 0; }
  TimerSlot* top() const { return size == 0 ? nullptr : items[0]; }

  // Makes room for `count` slots in all. Returns false, leaving the queue
  // as it was, if memory for them could not be had.
  bool reserve(uint32_t count) {
    if (count <= capacity) return true;
    uint32_t grown = capacity == 0 ? 16 : capacity;
    while (grown < count) {
      if (grown > UINT32_MAX / 2 / sizeof(TimerSlot*)) return false;
      grown *= 2;
    }
    void* more = reallocate(items, sizeof(TimerSlot*) * grown);
    if (more == nullptr) return false;
    items = static_cast<TimerSlot**>(more);
    capacity = grown;
    return true;
  }

  // Queues `slot` for its deadline. Returns false, leaving the queue as it
  // was, if memory for it could not be had; never once room for it was
  // reserved.
  bool push(TimerSlot* slot) {
    if (!reserve(size + 1)) return false;
    slot->order = inserted++;
    slot->index = static_cast<int32_t>(size);
    items[size++] = slot;
    siftUp(slot->index);
    return true;
  }

  // Takes `slot` out, if it is queued.
  void remove(TimerSlot* slot) {
    const int32_t i = slot->index;
    if (i < 0) return;
    slot->index = -1;
    const uint32_t last = --size;
    if (static_cast<uint32_t>(i) == last) return;
    // The last slot fills the gap, and moves down or up to where it
    // belongs.
    TimerSlot* moved = items[last];
    place(i, moved);
    siftDown(i);
    siftUp(moved->index);
  }

  // Empties the queue (in a fork's child), marking each slot unqueued.
  void clear() {
    for (uint32_t i = 0; i < size; ++i) items[i]->index = -1;
    size = 0;
  }

 private:
  static bool before(const TimerSlot* a, const TimerSlot* b) {
    return a->deadlineNs != b->deadlineNs ? a->deadlineNs < b->deadlineNs
                                          : a->order < b->order;
  }
  void place(int32_t i, TimerSlot* slot) {
    items[i] = slot;
    slot->index = i;
  }
  void siftUp(int32_t i) {
    TimerSlot* slot = items[i];
    while (i > 0) {
      const int32_t parent = (i - 1) / 2;
      if (!before(slot, items[parent])) break;
      place(i, items[parent]);
      i = parent;
    }
    place(i, slot);
  }
  void siftDown(int32_t i) {
    TimerSlot* slot = items[i];
    const int32_t n = static_cast<int32_t>(size);
    for (;;) {
      int32_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(items[child + 1], items[child])) ++child;
      if (!before(items[child], slot)) break;
      place(i, items[child]);
      i = child;
    }
    place(i, slot);
  }
};

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIKKEL_TIMERS_TIMER_QUEUE_H_
