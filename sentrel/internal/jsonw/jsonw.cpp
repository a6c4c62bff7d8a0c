#include "sentrel/internal/jsonw/jsonw.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>

namespace sentrel::jsonw {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// The bytes that end a run of characters copied as they are: controls, the quote, the
// backslash, and the bytes of multi-byte characters, which are checked one by one. A list
// reply writes every key and text through here, so the test is one load per byte.
constexpr std::array<bool, 256> kRunEnds = [] {
  std::array<bool, 256> ends{};
  for (int c = 0; c < 256; ++c) ends[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return ends;
}();

// The end of the run of plain characters from i on.
std::size_t RunEnd(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: as signed bytes, every byte from 0x80 up is below 0x20 too.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i ends =
        _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(ends); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size() && !kRunEnds[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Room for the plain case at once; the string still grows by doubling.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain characters are copied at once.
    const std::size_t j = RunEnd(s, i);
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Len(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void Object::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
}

Object& Object::Text(std::string_view key, std::string_view v) {
  Key(key);
  AppendString(out_, v);
  return *this;
}

namespace {
// 24 places hold every 64-bit integer with its sign.
template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}
}  // namespace

Object& Object::Uint(std::string_view key, std::uint64_t v) {
  Key(key);
  AppendInteger(out_, v);
  return *this;
}

Object& Object::Int(std::string_view key, std::int64_t v) {
  Key(key);
  AppendInteger(out_, v);
  return *this;
}

Object& Object::Bool(std::string_view key, bool v) {
  Key(key);
  out_ += v ? "true" : "false";
  return *this;
}

}  // namespace sentrel::jsonw
