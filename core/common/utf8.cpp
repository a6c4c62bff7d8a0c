// UTF-16 <-> UTF-8 with this system's own failure rules (lone surrogates are encoded like any
// other unit; overlong forms still decode but mark failure), which no library reproduces.
#include <cstring>

#include "core/common/string.h"

namespace Common {

namespace {

size_t UnitsUpToNul(const unsigned short* text, size_t count) {
  size_t n = 0;
  while (n < count && text[n] != 0) ++n;
  return n;
}

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

size_t StringLength(const unsigned short* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool ConvertToUtf8(std::string& out, const unsigned short* text, size_t count) {
  out.clear();
  if (text == nullptr) return true;
  const size_t n = UnitsUpToNul(text, count);
  // Size the output exactly first, then write it in one pass.
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned short u = text[i];
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  out.resize(bytes);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t i = 0; i < n; ++i) {
    const unsigned short u = text[i];
    if (u < 0x80) {
      *p++ = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
      *p++ = static_cast<unsigned char>(0xC0 | (u >> 6));
      *p++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      const unsigned int cp = (((u & 0x3FFu) << 10) | (text[i + 1] & 0x3FFu)) + 0x10000u;
      *p++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
      *p++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      ++i;
    } else {
      *p++ = static_cast<unsigned char>(0xE0 | (u >> 12));
      *p++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
  }
  return true;
}

bool ConvertFromUtf8(String& out, const char* text, size_t count) {
  out.clear();
  if (text == nullptr) return true;
  size_t n;
  if (count == static_cast<size_t>(-1)) {
    n = std::strlen(text);
  } else {
    const void* nul = std::memchr(text, 0, count);
    n = nul == nullptr ? count : static_cast<size_t>(static_cast<const char*>(nul) - text);
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  bool ok = true;
  out.resize(n);  // never more units than bytes
  unsigned short* w = out.data();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      *w++ = b;
      ++i;
    } else if (b >= 0xC0 && b <= 0xDF && i + 1 < n && IsContinuation(s[i + 1])) {
      if (b < 0xC2) ok = false;  // overlong, still decoded
      *w++ = static_cast<unsigned short>(((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu));
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && IsContinuation(s[i + 1]) &&
               IsContinuation(s[i + 2])) {
      const unsigned int v = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      if (v < 0x800) ok = false;
      *w++ = static_cast<unsigned short>(v);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF7 && i + 3 < n && IsContinuation(s[i + 1]) &&
               IsContinuation(s[i + 2]) && IsContinuation(s[i + 3])) {
      const unsigned int v = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                             ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      if (v < 0x10000) {
        ok = false;
        *w++ = static_cast<unsigned short>(v);
      } else if (v > 0x10FFFF) {
        ok = false;
        *w++ = 0xFFFD;
      } else {
        const unsigned int c = v - 0x10000;
        *w++ = static_cast<unsigned short>(0xD800 | (c >> 10));
        *w++ = static_cast<unsigned short>(0xDC00 | (c & 0x3FF));
      }
      i += 4;
    } else {
      ok = false;
      *w++ = 0xFFFD;
      ++i;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return ok;
}

}  // namespace Common
