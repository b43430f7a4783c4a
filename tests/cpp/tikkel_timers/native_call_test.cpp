// The signatures of a NativeTimer's C function, as ctypes, cffi, Cython and
// hand-written capsules spell them, and the call of each kind.
#include "engine/tikkel_timers/native_call.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tikkel {
namespace {

// The spellings that stand for a 64-bit signed integer only where long has
// 64 bits, and for an int only where it has 32.
constexpr bool kLong64 = sizeof(long) == 8;

TEST(ParseNativeSignature, AcceptsEachToolsSpellingsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool accepted;
    NativeSignature kind;  // where accepted
  };
  const NativeSignature data = NativeSignature::kData;
  const NativeSignature deadline = NativeSignature::kDeadlineData;
  const NativeSignature stop = NativeSignature::kStopOnNonZero;
  const Case cases[] = {
      // The three as messages spell them, and without any space or with
      // more.
      {"void (void *)", true, data},
      {"void (int64_t, void *)", true, deadline},
      {"int (int64_t, void *)", true, stop},
      {"void(void*)", true, data},
      {"  void\t(  void  * )\n", true, data},
      {"int(int64_t,void*)", true, stop},
      // The 64-bit parameter: cffi's and C's spellings, ctypes' through
      // scipy's naming (c_longlong), Cython's.
      {"void (long long, void *)", true, deadline},
      {"void (longlong, void *)", true, deadline},
      {"void (long long int, void *)", true, deadline},
      {"void (signed long long, void *)", true, deadline},
      {"void (signed long long int, void *)", true, deadline},
      {"int (PY_LONG_LONG, void *)", true, stop},
      {"int (signed PY_LONG_LONG, void *)", true, stop},
      // ctypes' c_int64 and numba's int64 are named "long" where long has
      // 64 bits; on 32-bit ARM long is an int and is refused there.
      {"void (long, void *)", kLong64, deadline},
      {"void (long int, void *)", kLong64, deadline},
      {"void (signed long, void *)", kLong64, deadline},
      {"int (long, void *)", kLong64, stop},
      // The result: int and its spellings; ctypes names c_int "long" where
      // the two are alike.
      {"signed int (int64_t, void *)", true, stop},
      {"int32_t (int64_t, void *)", true, stop},
      {"signed (longlong, void *)", true, stop},
      {"long (int64_t, void *)", !kLong64, stop},
      // Refused: unsigned or other widths.
      {"void (uint64_t, void *)", false, data},
      {"void (unsigned long long, void *)", false, data},
      {"void (ulonglong, void *)", false, data},
      {"void (int, void *)", false, data},
      {"void (int32_t, void *)", false, data},
      {"void (short, void *)", false, data},
      {"void (long long long, void *)", false, data},
      {"void (double, void *)", false, data},
      {"unsigned int (int64_t, void *)", false, data},
      {"uint32_t (int64_t, void *)", false, data},
      {"int64_t (int64_t, void *)", false, data},
      {"long long (int64_t, void *)", false, data},
      {"double (int64_t, void *)", false, data},
      {"void * (int64_t, void *)", false, data},
      // Refused: a result on the one-argument kind, none on the stopping
      // one.
      {"int (void *)", false, data},
      {"void (int64_t)", false, data},
      // Refused: other pointers, other arities, varargs, parameter names,
      // malformed text.
      {"void (char *)", false, data},
      {"void (int *)", false, data},
      {"void (void **)", false, data},
      {"void (const void *)", false, data},
      {"void (int64_t *, void *)", false, data},
      {"void ()", false, data},
      {"void (void)", false, data},
      {"void (void *, void *)", false, data},
      {"void (int64_t, void *, void *)", false, data},
      {"void (void *, int64_t)", false, data},
      {"void (void *, ...)", false, data},
      {"int (int64_t, void *, ...)", false, data},
      {"void (void *data)", false, data},
      {"void (*)(void *)", false, data},
      {"void (void *", false, data},
      {"void void *)", false, data},
      {"void (void *))", false, data},
      {"void (, void *)", false, data},
      {"void (void *,)", false, data},
      {"void (int64_t,, void *)", false, data},
      {"(void *)", false, data},
      {"", false, data},
      {"void", false, data},
      {"void (void[])", false, data},
      {"Void (void *)", false, data},
  };
  for (const Case& c : cases) {
    NativeSignature kind = NativeSignature::kData;
    const bool accepted = parseNativeSignature(c.text, &kind);
    EXPECT_EQ(accepted, c.accepted) << '"' << c.text << '"';
    if (accepted && c.accepted) {
      EXPECT_EQ(kind, c.kind) << '"' << c.text << '"';
    }
  }
  NativeSignature untouched = NativeSignature::kDeadlineData;
  EXPECT_FALSE(parseNativeSignature(nullptr, &untouched));
  EXPECT_EQ(untouched, NativeSignature::kDeadlineData);
}

TEST(ParseNativeSignature, ReadsBackTheNamesItPrints) {
  for (size_t i = 0; i < kNativeSignatureCount; ++i) {
    NativeSignature kind = NativeSignature::kData;
    ASSERT_TRUE(parseNativeSignature(kNativeSignatureNames[i], &kind))
        << kNativeSignatureNames[i];
    EXPECT_EQ(static_cast<size_t>(kind), i) << kNativeSignatureNames[i];
  }
}

// What the three functions below saw.
struct Seen {
  int calls = 0;
  int64_t deadline = -1;
  int stopAfter = 0;
};

void noteData(void* data) { ++static_cast<Seen*>(data)->calls; }

void noteDeadline(int64_t deadlineNs, void* data) {
  Seen* seen = static_cast<Seen*>(data);
  ++seen->calls;
  seen->deadline = deadlineNs;
}

int noteUntil(int64_t deadlineNs, void* data) {
  Seen* seen = static_cast<Seen*>(data);
  ++seen->calls;
  seen->deadline = deadlineNs;
  return seen->calls >= seen->stopAfter ? 7 : 0;
}

TEST(CallNative, PassesTheDeadlineAndDataByKindAndReportsAStop) {
  Seen seen;
  const NativeFunction data{reinterpret_cast<void*>(&noteData),
                            NativeSignature::kData, &seen};
  EXPECT_FALSE(callNative(data, 123));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.deadline, -1);

  seen = Seen();
  const NativeFunction deadline{reinterpret_cast<void*>(&noteDeadline),
                                NativeSignature::kDeadlineData, &seen};
  // A deadline past 32 bits, so that a narrowed argument would show.
  const int64_t far = (int64_t{1} << 40) + 5;
  EXPECT_FALSE(callNative(deadline, far));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.deadline, far);

  seen = Seen();
  seen.stopAfter = 3;
  const NativeFunction until{reinterpret_cast<void*>(&noteUntil),
                             NativeSignature::kStopOnNonZero, &seen};
  EXPECT_FALSE(callNative(until, far + 1));
  EXPECT_FALSE(callNative(until, far + 2));
  EXPECT_TRUE(callNative(until, far + 3));
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(seen.deadline, far + 3);
}

}  // namespace
}  // namespace tikkel
