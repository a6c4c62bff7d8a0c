/*
 * Decodes Base64 text in one pass, gathering six bits per character and writing three bytes once
 * four characters are in. The first "=" leaves the main loop for the tail rules, which are equally
 * firm in strict and lenient mode. On failure, bytes already written stay in the output.
 */
#include "core/resizer/strata3/base64.h"

namespace Base64 {

namespace {

struct Table {
  signed char values[256];
  constexpr Table() : values() {
    for (int i = 0; i < 256; ++i) values[i] = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};

constexpr Table kStandard;

bool Skipped(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

const signed char* StandardTable() { return kStandard.values; }

unsigned char* _Decode(unsigned char* out, const char* begin, const char* end, const signed char* table, bool strict) {
  unsigned int group = 0;
  int pending = 0;
  const char* at = begin;
  for (; at != end; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (Skipped(c)) continue;
    if (c == '=') break;
    const int value = table[c];
    if (value < 0) {
      if (strict) return nullptr;
      continue;
    }
    // "TWFu" gives 19, 22, 5 and 46, so group ends as 0x4D616E, the bytes of "Man".
    group = (group << 6) | static_cast<unsigned int>(value);
    if (++pending == 4) {
      *out++ = static_cast<unsigned char>(group >> 16);
      *out++ = static_cast<unsigned char>(group >> 8);
      *out++ = static_cast<unsigned char>(group);
      group = 0;
      pending = 0;
    }
  }
  if (at == end) return pending == 0 ? out : nullptr;
  // At the first "=".
  ++at;
  if (pending == 3) {
    // Moves the 18 bits up to where a full group has them: "TWE=" goes from 0x13584 to 0x4D6100,
    // giving "Ma".
    group <<= 6;
    *out++ = static_cast<unsigned char>(group >> 16);
    *out++ = static_cast<unsigned char>(group >> 8);
  } else if (pending == 2) {
    while (at != end && Skipped(static_cast<unsigned char>(*at))) ++at;
    if (at == end || *at != '=') return nullptr;
    ++at;
    group <<= 12;
    *out++ = static_cast<unsigned char>(group >> 16);
  } else {
    // Zero or one pending character: even "TWFu=" fails.
    return nullptr;
  }
  for (; at != end; ++at)
    if (!Skipped(static_cast<unsigned char>(*at))) return nullptr;
  return out;
}

}  // namespace Base64
