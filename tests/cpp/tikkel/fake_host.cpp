#include "tests/cpp/tikkel/fake_host.h"

#include "binding/tikkel/timer_state.h"
#include "engine/common/clock.h"
#include "engine/tikkel/host.h"

namespace tikkel {

FakeHost& fakeHost() {
  // Never destroyed: a detached worker may still report while the test
  // process exits.
  static FakeHost* host = new FakeHost;
  return *host;
}

void FakeHost::reset() {
  std::lock_guard<std::mutex> guard(interpreterLock);
  callGenerations.clear();
  events.clear();
  ended = 0;
  duringCall = nullptr;
  handsOver = false;
  announcedCalls.clear();
  behindCalls.clear();
}

size_t FakeHost::calls() {
  std::lock_guard<std::mutex> guard(interpreterLock);
  return callGenerations.size();
}

bool hostCall(WorkerContext& context, bool behind) {
  FakeHost& host = fakeHost();
  if (!hostMayTick(context.generation)) return false;
  std::lock_guard<std::mutex> guard(host.interpreterLock);
  // As the binding does: tested again under the lock, which stop and start
  // hold.
  if (!hostMayTick(context.generation)) return false;
  host.callGenerations.push_back(context.generation);
  host.events.push_back("call");
  host.announcedCalls.push_back(context.announced);
  host.behindCalls.push_back(behind);
  context.announced = false;
  if (host.handsOver) {
    context.busyCpu = 0;
    context.preparedNs = 20 * kNanosPerMicro;
  }
  if (host.duringCall != nullptr) host.duringCall();
  return true;
}

void hostPrint(WorkerContext& /*context*/, const char* line) {
  FakeHost& host = fakeHost();
  std::lock_guard<std::mutex> guard(host.interpreterLock);
  host.events.push_back(line);
}

// Nothing to prepare: the announcement is only recorded.
void hostAnnounceCall(WorkerContext& context) { context.announced = true; }

// The stand-in keeps no lines (it records each as it is printed) and has
// nothing to make ready.
void hostWorkerReady(WorkerContext& /*context*/) {}

void hostWorkerEnded(WorkerContext& context) {
  ++fakeHost().ended;
  if (context.startedByHost) workerFinished();
}

}  // namespace tikkel
