// A C function that a worker calls directly, with no interpreter: its
// address, which of the accepted signatures it has, and its data pointer;
// the signatures' spellings, and the call.
//
// A signature is read from text in the style of Cython's and scipy's
// capsule names ("int (int64_t, void *)"), as ctypes, cffi, Cython and
// hand-written capsules spell it. The text is read once, when the function
// is handed over; the call itself only switches on the kind.
#ifndef TIKKEL_ENGINE_TIKKEL_TIMERS_NATIVE_CALL_H_
#define TIKKEL_ENGINE_TIKKEL_TIMERS_NATIVE_CALL_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tikkel {

// The accepted signatures. The values are those that the test build
// reports, in this order.
enum class NativeSignature : uint8_t {
  kData,           // void (void *): f(data)
  kDeadlineData,   // void (int64_t, void *): f(deadline_ns, data)
  kStopOnNonZero,  // int (int64_t, void *): a non-zero result stops the timer
};

constexpr size_t kNativeSignatureCount = 3;

// The accepted signatures as they are spelt in messages, by kind.
inline constexpr const char* kNativeSignatureNames[kNativeSignatureCount] = {
    "void (void *)", "void (int64_t, void *)", "int (int64_t, void *)"};

// All of them, for a message that names what is accepted.
inline constexpr const char kNativeSignatureList[] =
    "\"void (void *)\", \"void (int64_t, void *)\" or "
    "\"int (int64_t, void *)\"";

struct NativeFunction {
  void* address;
  NativeSignature signature;
  void* data;
};

namespace native_detail {

// The kinds of type that a signature's words may name.
enum class CType : uint8_t { kOther, kVoid, kVoidPointer, kInt32, kInt64 };

constexpr size_t kMaxTokens = 32;
constexpr size_t kMaxTokenLength = 32;

struct Token {
  const char* text;
  size_t length;
  bool is(const char* word) const {
    return strlen(word) == length && memcmp(text, word, length) == 0;
  }
};

inline bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// Splits the text into words and the punctuation "*", "(", ")" and ",".
// Whitespace only separates. False where anything else appears ("...",
// "[]"), or where there are more tokens than a signature of ours has.
inline bool tokenize(const char* text, Token* tokens, size_t* count) {
  size_t n = 0;
  const char* p = text;
  while (*p != '\0') {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
      continue;
    }
    if (n == kMaxTokens) return false;
    if (isWordChar(c)) {
      const char* start = p;
      while (isWordChar(*p)) ++p;
      const size_t length = static_cast<size_t>(p - start);
      if (length > kMaxTokenLength) return false;
      tokens[n++] = {start, length};
      continue;
    }
    if (c == '*' || c == '(' || c == ')' || c == ',') {
      tokens[n++] = {p, 1};
      ++p;
      continue;
    }
    return false;
  }
  *count = n;
  return true;
}

// The width in bits of a signed integer type spelt as C declaration
// specifiers, in any order ("long long", "signed long int", "int"), or as
// one of the names that stand for one ("int64_t", "int32_t", ctypes'
// "longlong", Cython's "PY_LONG_LONG"); 0 for anything else (unsigned,
// short, char, other names). "long" is as wide as this platform's long.
inline int signedIntegerBits(const Token* tokens, size_t count) {
  if (count == 1) {
    if (tokens[0].is("int64_t") || tokens[0].is("longlong")) return 64;
    if (tokens[0].is("int32_t")) return 32;
  }
  int longs = 0;
  int ints = 0;
  int signeds = 0;
  for (size_t i = 0; i < count; ++i) {
    if (tokens[i].is("long")) {
      ++longs;
    } else if (tokens[i].is("PY_LONG_LONG")) {
      longs += 2;
    } else if (tokens[i].is("int")) {
      ++ints;
    } else if (tokens[i].is("signed")) {
      ++signeds;
    } else {
      return 0;
    }
  }
  if (longs > 2 || ints > 1 || signeds > 1 || count == 0) return 0;
  if (longs == 2) return static_cast<int>(sizeof(long long) * CHAR_BIT);
  if (longs == 1) return static_cast<int>(sizeof(long) * CHAR_BIT);
  return static_cast<int>(sizeof(int) * CHAR_BIT);
}

// The kind of one type, spelt by tokens[0..count).
inline CType classify(const Token* tokens, size_t count) {
  if (count == 1 && tokens[0].is("void")) return CType::kVoid;
  if (count == 2 && tokens[0].is("void") && tokens[1].is("*")) {
    return CType::kVoidPointer;
  }
  switch (signedIntegerBits(tokens, count)) {
    case 32:
      return CType::kInt32;
    case 64:
      return CType::kInt64;
    default:
      return CType::kOther;
  }
}

}  // namespace native_detail

// Reads a C signature, "<result> (<parameter>, ...)", into one of the
// accepted kinds. Whitespace does not matter ("void(void*)" is
// "void (void *)"); the 64-bit parameter may be spelt int64_t, long long
// (int), longlong, signed long long, PY_LONG_LONG, or long (int) where long
// has 64 bits; the result int as int, signed int or int32_t (or long where
// long has 32 bits, as ctypes names c_int there). False for anything else:
// other types, unsigned ones, other pointers, more or fewer parameters,
// "...", parameter names.
inline bool parseNativeSignature(const char* text, NativeSignature* out) {
  using namespace native_detail;
  if (text == nullptr) return false;
  Token tokens[kMaxTokens];
  size_t count = 0;
  if (!tokenize(text, tokens, &count)) return false;
  // The result: the tokens before "(".
  size_t open = 0;
  while (open < count && !tokens[open].is("(")) ++open;
  if (open == 0 || open + 1 >= count || !tokens[count - 1].is(")")) {
    return false;
  }
  const CType result = classify(tokens, open);
  // The parameters: the tokens between "(" and the last ")", split at
  // each ",". Two at most; none for "()".
  CType parameters[2];
  size_t parameterCount = 0;
  const size_t end = count - 1;
  size_t begin = open + 1;
  if (begin < end) {
    for (size_t i = begin; i <= end; ++i) {
      if (i < end && !tokens[i].is(",")) continue;
      if (i == begin || parameterCount == 2) return false;
      parameters[parameterCount++] = classify(tokens + begin, i - begin);
      begin = i + 1;
    }
  }
  for (size_t i = 0; i < parameterCount; ++i) {
    if (parameters[i] == CType::kOther) return false;
  }
  if (result == CType::kVoid && parameterCount == 1 &&
      parameters[0] == CType::kVoidPointer) {
    *out = NativeSignature::kData;
    return true;
  }
  if (parameterCount == 2 && parameters[0] == CType::kInt64 &&
      parameters[1] == CType::kVoidPointer) {
    if (result == CType::kVoid) {
      *out = NativeSignature::kDeadlineData;
      return true;
    }
    if (result == CType::kInt32) {
      *out = NativeSignature::kStopOnNonZero;
      return true;
    }
  }
  return false;
}

// Calls the function with the deadline (where its signature takes one) and
// its data pointer. True where it asked to stop: a non-zero result of a
// kStopOnNonZero function; false for the others.
inline bool callNative(const NativeFunction& f, int64_t deadlineNs) {
  switch (f.signature) {
    case NativeSignature::kData:
      reinterpret_cast<void (*)(void*)>(f.address)(f.data);
      return false;
    case NativeSignature::kDeadlineData:
      reinterpret_cast<void (*)(int64_t, void*)>(f.address)(deadlineNs, f.data);
      return false;
    case NativeSignature::kStopOnNonZero:
      return reinterpret_cast<int (*)(int64_t, void*)>(f.address)(deadlineNs,
                                                                  f.data) != 0;
  }
  return false;
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_TIKKEL_TIMERS_NATIVE_CALL_H_
