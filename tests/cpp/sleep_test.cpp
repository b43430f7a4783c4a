// The real sleep: it never ends before its deadline, signals or not.
#include "engine/sleep.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "engine/clock.h"

namespace tikkel {
namespace {

// True if the monotonic clock has reached the start of clock millisecond
// `deadline`.
bool reached(uint32_t deadline) {
  const int64_t epoch = clockEpoch();
  const int64_t now = monotonicNanos();
  return now >= instantOf(epoch, now, deadline);
}

TEST(Millisleep, NeverWakesBeforeTheDeadline) {
  for (uint32_t ms : {0u, 1u, 2u, 3u, 5u}) {
    for (int i = 0; i < 10; ++i) {
      const uint32_t deadline = timestamp() + ms;
      millisleep(deadline);
      EXPECT_TRUE(reached(deadline)) << "deadline +" << ms << " ms";
    }
  }
}

TEST(Millisleep, ReturnsAtOnceForAPassedDeadline) {
  const uint32_t deadline = timestamp();
  millisleep(deadline - 1000);  // would take a second if it slept
  EXPECT_EQ(timeLeft(timestamp(), deadline) < 500, true);
}

void onSignal(int) {}

TEST(Millisleep, ResumesAfterSignalsAndStillDoesNotWakeEarly) {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the sleep sees EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

  std::atomic<bool> done{false};
  std::atomic<bool> early{false};
  pthread_t sleeper_id;
  std::atomic<bool> ready{false};
  std::thread sleeper([&] {
    sleeper_id = pthread_self();
    ready = true;
    for (int i = 0; i < 20; ++i) {
      const uint32_t deadline = timestamp() + 5;
      millisleep(deadline);
      if (!reached(deadline)) early = true;
    }
    done = true;
  });
  while (!ready) std::this_thread::yield();
  int sent = 0;
  while (!done) {
    pthread_kill(sleeper_id, SIGUSR1);
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sleeper.join();
  EXPECT_FALSE(early);
  EXPECT_GT(sent, 20);
}

}  // namespace
}  // namespace tikkel
