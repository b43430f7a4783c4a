#include "binding/output.h"

#include <stdio.h>
#include <string.h>

#include "binding/compat.h"

namespace tikkel {

void printLine(const char* line) {
#if TIKKEL_PY3
  PySys_WriteStdout("%s\n", line);
#else
  puts(line);
#endif
}

bool workerLinesWaitForLock() { return TIKKEL_PY3 != 0; }

void writeWorkerLines(WorkerContext& context) {
  if (context.pendingLength == 0) return;
  // PySys_WriteStdout cuts its output at 1000 bytes; the kept lines are
  // fewer than that.
  PySys_WriteStdout("%s", context.pending);
  context.pendingLength = 0;
  context.pending[0] = '\0';
}

// The worker's lines (engine/host.h).
void hostPrint(WorkerContext& context, const char* line) {
  if (!workerLinesWaitForLock()) {
    puts(line);
    return;
  }
  const size_t length = strlen(line);
  const size_t room = sizeof context.pending - context.pendingLength;
  if (length + 2 > room) {
    // Only reached if lines pile up without a call to write them, which the
    // worker's few lines between two calls never do: drop the line rather
    // than cut it.
    return;
  }
  memcpy(context.pending + context.pendingLength, line, length);
  context.pendingLength += static_cast<uint32_t>(length);
  context.pending[context.pendingLength++] = '\n';
  context.pending[context.pendingLength] = '\0';
}

}  // namespace tikkel
