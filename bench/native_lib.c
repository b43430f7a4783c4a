/* The C functions of the benchmark's NativeTimer cells (native_cells.py),
 * built at run time with the system's cc into a temporary folder and loaded
 * with ctypes; nothing of it is committed built.
 *
 * native_nothing and native_note are the functions a NativeTimer calls;
 * native_hold is the main thread's long C call, loaded through ctypes.PyDLL
 * so that the interpreter lock stays held throughout. */
#include <stdint.h>
#include <time.h>

#define EXPORTED __attribute__((visibility("default")))

static int64_t monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* void (void *): returns at once. */
EXPORTED void native_nothing(void *data) { (void)data; }

/* void (int64_t, void *): notes the call's deadline and a CLOCK_MONOTONIC
 * reading as it begins into the log given as its data, int64 words:
 *
 *   word 0      calls so far, stored after the pair with release order, so
 *               that a reader that sees the count sees the pair
 *   word 1      capacity: the pairs the log holds; a call beyond it is
 *               counted but not noted
 *   word 2 + 2k, 2 + 2k + 1
 *               the deadline and the reading of call k, in nanoseconds
 *
 * Only the worker writes the log while the timer runs. */
EXPORTED void native_note(int64_t deadline_ns, void *data) {
  const int64_t now = monotonic_ns();
  int64_t *log = (int64_t *)data;
  const int64_t calls = __atomic_load_n(&log[0], __ATOMIC_RELAXED);
  if (calls < log[1]) {
    log[2 + 2 * calls] = deadline_ns;
    log[3 + 2 * calls] = now;
  }
  __atomic_store_n(&log[0], calls + 1, __ATOMIC_RELEASE);
}

/* The main thread's long call: spins for duration_ns and writes the
 * CLOCK_MONOTONIC readings at its start and end into span[0] and span[1].
 * Called through ctypes.PyDLL, it holds the interpreter lock all along. */
EXPORTED void native_hold(int64_t duration_ns, int64_t *span) {
  const int64_t start = monotonic_ns();
  int64_t now = start;
  while (now - start < duration_ns) now = monotonic_ns();
  span[0] = start;
  span[1] = now;
}
