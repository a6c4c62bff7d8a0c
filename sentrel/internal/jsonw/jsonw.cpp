#include "sentrel/internal/jsonw/jsonw.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

// Copies the run of plain characters at p to o, moving both to the run's end: the first byte
// to escape or check, or e. The output has room for every byte left before e.
void CopyRun(const char*& p, const char* e, char*& o) {
#if defined(__SSE2__)
  // Sixteen bytes at a time, stored whole: the bytes past the run's end are written over by
  // what comes next. As signed bytes, every byte from 0x80 up is below 0x20 too.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    const __m128i ends =
        _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(ends); mask != 0) {
      const int n = __builtin_ctz(static_cast<unsigned>(mask));
      p += n;
      o += n;
      return;
    }
    p += 16;
    o += 16;
  }
#endif
  while (p < e && !kRunEnds[static_cast<unsigned char>(*p)]) *o++ = *p++;
}

}  // namespace

Writer::Writer(std::string&& into) : buf_(std::move(into)) {
  at_ = buf_.data() + buf_.size();
  end_ = at_;
}

void Writer::Reset() {
  buf_.clear();
  at_ = buf_.data();
  end_ = at_;
}

void Writer::Grow(std::size_t n) {
  const std::size_t used = Size();
  std::size_t want = used + n;
  // Beyond the room the text already has, at least double it; within, only what is asked
  // for: a writer over a text that was reserved ahead (a list part) fills no more than that.
  if (want > buf_.capacity()) want = std::max(want, 2 * buf_.capacity());
  buf_.resize(want);
  at_ = buf_.data() + used;
  end_ = buf_.data() + buf_.size();
}

std::string Writer::Take() {
  buf_.resize(Size());
  std::string out = std::move(buf_);
  Reset();
  return out;
}

void Writer::String(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Room for the text as it is; a byte that writes more asks for its own.
  Reserve(s.size() + 2);
  char* o = at_;
  *o++ = '"';
  const char* p = s.data();
  const char* const e = p + s.size();
  for (;;) {
    CopyRun(p, e, o);
    if (p == e) break;
    // Up to six bytes for this one, then the rest and the closing quote.
    at_ = o;
    Reserve(6 + static_cast<std::size_t>(e - p - 1) + 1);
    o = at_;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = Utf8Len(s, static_cast<std::size_t>(p - s.data()));
      if (n == 0) {
        std::memcpy(o, "\xEF\xBF\xBD", 3);
        o += 3;
        ++p;
      } else {
        std::memcpy(o, p, n);
        o += n;
        p += n;
      }
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case '"':
        *o++ = '"';
        break;
      case '\\':
        *o++ = '\\';
        break;
      case '\b':
        *o++ = 'b';
        break;
      case '\f':
        *o++ = 'f';
        break;
      case '\n':
        *o++ = 'n';
        break;
      case '\r':
        *o++ = 'r';
        break;
      case '\t':
        *o++ = 't';
        break;
      default:
        std::memcpy(o, "u00", 3);
        o[3] = kHex[c >> 4];
        o[4] = kHex[c & 0xF];
        o += 5;
    }
    ++p;
  }
  *o++ = '"';
  at_ = o;
}

namespace {
// 24 places hold every 64-bit integer with its sign.
constexpr std::size_t kIntegerRoom = 24;
}  // namespace

void Writer::Uint(std::uint64_t v) {
  Reserve(kIntegerRoom);
  at_ = std::to_chars(at_, at_ + kIntegerRoom, v).ptr;
}

void Writer::Int(std::int64_t v) {
  Reserve(kIntegerRoom);
  at_ = std::to_chars(at_, at_ + kIntegerRoom, v).ptr;
}

void AppendString(std::string& out, std::string_view s) {
  Writer w(std::move(out));
  w.String(s);
  out = w.Take();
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
template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[kIntegerRoom];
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
