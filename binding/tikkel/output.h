// The module's lines on standard output.
//
// On Python 2, C's stdio stream is the one that `print` writes to as well,
// so the lines go there. On Python 3, sys.stdout keeps a buffer of its own,
// so the lines go through it (PySys_WriteStdout, under the interpreter lock)
// to keep their order with the program's own output. A worker, which holds
// the lock only around a call, keeps its lines until its next call or its
// end and writes them then.
#ifndef TIKKEL_BINDING_TIKKEL_OUTPUT_H_
#define TIKKEL_BINDING_TIKKEL_OUTPUT_H_

#include "engine/tikkel/host.h"

namespace tikkel {

// Prints `line` and a newline. Holds the interpreter lock.
void printLine(const char* line);

// Writes the lines that a worker has kept. Holds the interpreter lock.
void writeWorkerLines(WorkerContext& context);

}  // namespace tikkel

#endif  // TIKKEL_BINDING_TIKKEL_OUTPUT_H_
