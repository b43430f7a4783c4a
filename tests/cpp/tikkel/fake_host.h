// A stand-in for the interpreter's side of the worker's seam: it records
// the worker's calls, lines and ends instead of calling into Python. A
// mutex stands for the interpreter lock; host-side operations in the tests
// hold it, as the module functions hold the interpreter lock.
#ifndef TIKKEL_TESTS_CPP_TIKKEL_FAKE_HOST_H_
#define TIKKEL_TESTS_CPP_TIKKEL_FAKE_HOST_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tikkel {

struct FakeHost {
  std::mutex interpreterLock;
  // Under interpreterLock:
  std::vector<uint32_t> callGenerations;  // the generation of each call
  std::vector<std::string> events;        // "call" and each printed line
  // Workers that have ended (hostWorkerEnded).
  std::atomic<int> ended{0};
  // Runs inside each call, holding interpreterLock (a slow callback, say).
  void (*duringCall)() = nullptr;
  // Each call reports that a busy thread on processor 0 handed the lock
  // over, 20 us after it was asked.
  bool handsOver = false;
  // Under interpreterLock: was each call announced before it was made, and
  // did it follow a tick that ended behind?
  std::vector<bool> announcedCalls;
  std::vector<bool> behindCalls;

  void reset();
  size_t calls();
};

FakeHost& fakeHost();

}  // namespace tikkel

#endif  // TIKKEL_TESTS_CPP_TIKKEL_FAKE_HOST_H_
