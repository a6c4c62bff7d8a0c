/*
 * Converts UTF-16 to UTF-8 and back, one branch per sequence length. Both functions first cut the
 * input at count or at an earlier NUL, and look-ahead is checked against that length. Encoding
 * cannot fail; decoding reports malformed input through its result but still writes output for it.
 */
#pragma once
// Plain sequence-by-sequence forms of both text conversions: the tests and the fuzz target
// check the block-wise fast paths against them.

#include <cstddef>
#include <string>

#include "core/common/string.h"

namespace Common::Testing {

inline std::string ReferenceToUtf8(const unsigned short* t, size_t count) {
  std::string out;
  size_t n = 0;
  while (n < count && t[n] != 0) ++n;
  for (size_t i = 0; i < n; ++i) {
    const unsigned int u = t[i];
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | (u >> 6));
      out += char(0x80 | (u & 0x3F));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0xF600, plus 0x10000 is U+1F600.
      const unsigned int c = (((u & 0x3FF) << 10) | (t[i + 1] & 0x3FF)) + 0x10000;
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
      ++i;
    } else {
      // An unpaired surrogate lands here too: D800 becomes ED A0 80.
      out += char(0xE0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

inline bool ReferenceFromUtf8(Common::String& out, const unsigned char* s, size_t count) {
  out.clear();
  size_t n = 0;
  while (n < count && s[n] != 0) ++n;
  bool ok = true;
  // The bound is tested before the byte is read, so a sequence cut by the end falls through to the
  // last branch.
  auto cont = [&](size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
  for (size_t i = 0; i < n;) {
    const unsigned int b = s[i];
    if (b < 0x80) {
      out += static_cast<unsigned short>(b);
      i += 1;
    } else if (b >= 0xC0 && b <= 0xDF && cont(i + 1)) {
      // C0 and C1 are overlong: C1 81 yields 0x41 but clears ok.
      ok = ok && b >= 0xC2;
      out += static_cast<unsigned short>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      const unsigned int v = ((b & 0xF) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      // Encoded surrogates pass, so ED A0 80 returns D800 with ok unchanged.
      ok = ok && v >= 0x800;
      out += static_cast<unsigned short>(v);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF7 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      const unsigned int v = ((b & 7) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      if (v < 0x10000) {
        ok = false;
        out += static_cast<unsigned short>(v);
      } else if (v > 0x10FFFF) {
        ok = false;
        out += static_cast<unsigned short>(0xFFFD);
      } else {
        out += static_cast<unsigned short>(0xD800 | ((v - 0x10000) >> 10));
        out += static_cast<unsigned short>(0xDC00 | ((v - 0x10000) & 0x3FF));
      }
      i += 4;
    } else {
      ok = false;
      out += static_cast<unsigned short>(0xFFFD);
      // Only one byte is skipped, so E2 82 41 gives two U+FFFD and then "A".
      i += 1;
    }
  }
  return ok;
}

}  // namespace Common::Testing
