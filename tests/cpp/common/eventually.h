// For tests with real threads: waits, with a generous bound, until a
// condition holds.
#ifndef TIKKEL_TESTS_CPP_COMMON_EVENTUALLY_H_
#define TIKKEL_TESTS_CPP_COMMON_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace tikkel {

// True once cond() holds, false if it still does not after `limit`.
template <class Cond>
bool eventually(Cond cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tikkel

#endif  // TIKKEL_TESTS_CPP_COMMON_EVENTUALLY_H_
