#include "core/common/xml_scanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common/i_file.h"

namespace {

// Byte classes. A run scanner stops at the first byte outside its class; the zero byte is in
// no class, so the terminator that std::string keeps after its last byte stops every run.
enum : std::uint16_t {
  kSpace = 1 << 0,           // tab, line feed, carriage return, blank
  kContentText = 1 << 1,     // 0x21 and up except "&" and "<"
  kDoubleText = 1 << 2,      // the same except the double quote
  kSingleText = 1 << 3,      // the same except the single quote
  kNameStart = 1 << 4,       // A-Z a-z _ :
  kNameChar = 1 << 5,        // A-Z a-z 0-9 _ : - .
  kCDataText = 1 << 6,       // 0x20 and up except "]"
  kCommentBody = 1 << 7,     // tab, line feed, carriage return, 0x20 and up, except "-"
  kProcessingBody = 1 << 8,  // the same except "?"
  kDoctypeBody = 1 << 9,     // the same except ">" and "["
  kDecimal = 1 << 10,
  kHex = 1 << 11,
};

struct ByteClasses {
  std::uint16_t of[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      std::uint16_t bits = 0;
      const bool space = c == '\t' || c == '\n' || c == '\r' || c == ' ';
      if (space) bits |= kSpace;
      if (c >= 0x21 && c != '&' && c != '<') {
        bits |= kContentText;
        if (c != '"') bits |= kDoubleText;
        if (c != '\'') bits |= kSingleText;
      }
      const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      const bool digit = c >= '0' && c <= '9';
      if (alpha || c == '_' || c == ':') bits |= kNameStart;
      if (alpha || digit || c == '_' || c == ':' || c == '-' || c == '.') bits |= kNameChar;
      if (c >= 0x20 && c != ']') bits |= kCDataText;
      if (c == '\t' || c == '\n' || c == '\r' || c >= 0x20) {
        if (c != '-') bits |= kCommentBody;
        if (c != '?') bits |= kProcessingBody;
        if (c != '>' && c != '[') bits |= kDoctypeBody;
      }
      if (digit) bits |= kDecimal | kHex;
      if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHex;
      of[c] = bits;
    }
  }
};

constexpr ByteClasses kClasses;

inline bool Is(unsigned char c, std::uint16_t bits) { return (kClasses.of[c] & bits) != 0; }

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

xml_scanner::xml_scanner(i_file* input) : file(input) { next(); }

void xml_scanner::Count(size_t upto) {
  const char* a = buffer.data() + counted;
  const char* const b = buffer.data() + upto;
  counted = upto;
  if (a >= b) return;
  // Line feeds first; the column then only depends on what follows the last one.
  const auto* last = static_cast<const char*>(memrchr(a, '\n', static_cast<size_t>(b - a)));
  if (last != nullptr) {
    const char* p = a;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(b - p)))) != nullptr) {
      ++line;
      ++p;
    }
    column = 0;
    a = last + 1;
  }
  for (;;) {
    const auto* tab = static_cast<const char*>(std::memchr(a, '\t', static_cast<size_t>(b - a)));
    if (tab == nullptr) {
      column += static_cast<std::uint32_t>(b - a);
      return;
    }
    column += static_cast<std::uint32_t>(tab - a);
    column = (column / 8 + 1) * 8;
    a = tab + 1;
  }
}

void xml_scanner::SyncPosition() { Count(start); }

void xml_scanner::Fill() {
  if (eof) return;
  if (start > 0) {
    // The bytes dropped are counted first.
    Count(start);
    counted = 0;
    buffer.erase(0, start);
    cursor -= start;
    start = 0;
  }
  // At the document start only the bytes still missing from the first four are asked for, so
  // that a binary document's reader finds the file right after "BXML".
  size_t want = kChunk;
  if (state == kDocumentStart) want = buffer.size() < 4 ? 4 - buffer.size() : 0;
  if (want == 0) return;
  const size_t old = buffer.size();
  buffer.resize(old + want);
  size_t got = 0;
  file->Read(buffer.data() + old, want, got);
  if (got > want) got = want;
  buffer.resize(old + got);
  if (got == 0) {
    eof = true;
    buffer.push_back('\0');
  }
}

inline void xml_scanner::Need(size_t n) {
  while (buffer.size() - cursor < n && !eof) Fill();
}

inline bool xml_scanner::AtBufferEnd() { return cursor >= buffer.size() && !eof; }

void xml_scanner::Fail(size_t at) {
  Count(at);
  start = at;
  token = kError;
}

std::ptrdiff_t xml_scanner::Append(size_t from, size_t to) {
  const auto* const s = reinterpret_cast<const unsigned char*>(buffer.data()) + from;
  const auto* const e = reinterpret_cast<const unsigned char*>(buffer.data()) + to;
  // Never more units than bytes.
  unsigned short* const first = text.Extend(to - from);
  unsigned short* w = first;
  const unsigned char* p = s;
  while (p < e) {
#if defined(__SSE2__)
    // Sixteen bytes of 0x20-0x7F at a time (as signed bytes: all above 0x1F), widened by
    // interleaving with zeros.
    while (e - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F))) != 0xFFFF) break;
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), _mm_unpackhi_epi8(v, zero));
      w += 16;
      p += 16;
    }
#endif
    // Eight bytes of 0x20-0x7F at a time: the common case.
    while (e - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      if ((v & kHigh) != 0 || ((v - 0x2020202020202020ull) & ~v & kHigh) != 0) break;
      for (int i = 0; i < 8; ++i) w[i] = p[i];
      w += 8;
      p += 8;
    }
    if (p >= e) break;
    const unsigned int c = *p;
    if (c >= 0x20 && c < 0x80) {
      *w++ = static_cast<unsigned short>(c);
      ++p;
      continue;
    }
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') break;
      *w++ = static_cast<unsigned short>(c);
      ++p;
      continue;
    }
    if (c < 0xC2) break;
    if (c < 0xE0) {
      if (e - p < 2 || !IsContinuation(p[1])) break;
      *w++ = static_cast<unsigned short>(((c & 0x1Fu) << 6) | (p[1] & 0x3Fu));
      p += 2;
      continue;
    }
    if (c < 0xF0) {
      if (e - p < 3) break;
      const unsigned int b1 = p[1];
      const unsigned int b2 = p[2];
      const unsigned int low = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned int high = c == 0xED ? 0x9F : 0xBF;
      if (b1 < low || b1 > high || !IsContinuation(static_cast<unsigned char>(b2))) break;
      // U+FFFE and U+FFFF are refused.
      if (c == 0xEF && b1 == 0xBF && b2 > 0xBD) break;
      *w++ = static_cast<unsigned short>(((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu));
      p += 3;
      continue;
    }
    if (c < 0xF5) {
      if (e - p < 4) break;
      const unsigned int b1 = p[1];
      const unsigned int low = c == 0xF0 ? 0x90 : 0x80;
      const unsigned int high = c == 0xF4 ? 0x8F : 0xBF;
      if (b1 < low || b1 > high || !IsContinuation(p[2]) || !IsContinuation(p[3])) break;
      const unsigned int cp =
          (((c & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu)) - 0x10000u;
      *w++ = static_cast<unsigned short>(0xD800u | (cp >> 10));
      *w++ = static_cast<unsigned short>(0xDC00u | (cp & 0x3FFu));
      p += 4;
      continue;
    }
    break;
  }
  text.Truncate(text.size() + static_cast<size_t>(w - first));
  return p < e ? p - s : -1;
}

bool xml_scanner::ConvertFromUTF8() {
  text.clear();
  const std::ptrdiff_t bad = Append(start, cursor);
  if (bad < 0) return true;
  Count(start);
  column += static_cast<std::uint32_t>(bad);
  token = kError;
  return false;
}

// Positions kept across a run must be offsets from the token start, which Fill moves to 0.
inline void xml_scanner::ScanRun(std::uint16_t bits) {
  for (;;) {
    const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
    const unsigned char* p = data + cursor;
    while (Is(*p, bits)) ++p;
    cursor = static_cast<size_t>(p - data);
    if (!AtBufferEnd()) return;
    Fill();
  }
}

void xml_scanner::SkipSpaces() { ScanRun(kSpace); }

bool xml_scanner::ScanName() {
  const size_t from = cursor - start;
  ++cursor;  // the first character, already checked
  ScanRun(kNameChar);
  name.assign(buffer, start + from, cursor - (start + from));
  return true;
}

// Text made of runs of the class with whitespace between: outside preserve a whitespace run
// between two runs is one blank, exactly as if each run were a token of its own with the
// pending blank in front. Whitespace that is not followed by more text is left for the next
// call. A run is read as one token would be: a bad byte anywhere in it fails it whole, with
// nothing of it kept. In a later run it ends the token before that run, so that the next call
// fails on it with its own position, as a token of its own would.
bool xml_scanner::Run(std::uint16_t bits, size_t good_cursor, size_t good_size) {
  const size_t from = cursor - start;
  ScanRun(bits);
  const std::ptrdiff_t bad = Append(start + from, cursor);
  if (bad < 0) return true;
  if (good_cursor == 0) {
    Fail(start + from + static_cast<size_t>(bad));
  } else {
    cursor = start + good_cursor;
    text.Truncate(good_size);
    blank = kBlankNone;
    token = kText;
  }
  return false;
}

// Words separated by single blanks, as most text is written, come out as they stand: from a
// blank at the cursor, the stretch of such words already in the buffer is converted in one
// piece. False, with nothing changed, when there is none or it holds a bad byte; the word by
// word path then finds that byte with its exact position.
bool xml_scanner::Stretch(std::uint16_t bits) {
  const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
  const unsigned char* p = data + cursor;
  // The terminator after the last byte is in no class and no blank: the scan stays inside.
  while ((*p == ' ' && Is(p[1], bits)) || Is(*p, bits)) ++p;
  auto end = static_cast<size_t>(p - data);
  if (end == buffer.size()) {
    // The last word may go on in what is not read yet: the stretch ends before its blank.
    while (end > cursor && buffer[end - 1] != ' ') --end;
    if (end > cursor) --end;
  }
  if (end == cursor) return false;
  const size_t old = text.size();
  if (Append(cursor, end) >= 0) {
    text.Truncate(old);
    return false;
  }
  cursor = end;
  return true;
}

void xml_scanner::Words(std::uint32_t run) {
  const auto bits = static_cast<std::uint16_t>(run);
  const bool merge = !(bits == kContentText && preserve != 0);
  text.clear();
  if (blank == kBlankPending) text.push_back(' ');
  size_t good_cursor = 0;  // offset after the last complete run, 0: none yet
  size_t good_size = 0;
  for (;;) {
    if (!Run(bits, good_cursor, good_size)) return;
    good_cursor = cursor - start;
    good_size = text.size();
    if (!merge) break;
    // A run that ends at anything but whitespace ends the text (ScanRun left a byte to look at).
    if (!Is(static_cast<unsigned char>(buffer[cursor]), kSpace)) break;
    if (Stretch(bits)) {
      good_cursor = cursor - start;
      good_size = text.size();
    }
    SkipSpaces();
    if (!Is(static_cast<unsigned char>(buffer[cursor]), bits)) {
      cursor = start + good_cursor;
      break;
    }
    text.push_back(' ');
  }
  blank = kBlankNone;
  token = kText;
}

void xml_scanner::Entity() {
  // cursor at "&", which is the token start.
  Need(6);
  const char* p = buffer.data() + cursor;
  const size_t avail = buffer.size() - cursor;
  auto is = [&](const char* word, size_t n) { return avail >= n && std::memcmp(p, word, n) == 0; };
  unsigned int value = 0;
  size_t length = 0;
  if (is("&lt;", 4)) {
    value = '<', length = 4;
  } else if (is("&gt;", 4)) {
    value = '>', length = 4;
  } else if (is("&amp;", 5)) {
    value = '&', length = 5;
  } else if (is("&apos;", 6)) {
    value = '\'', length = 6;
  } else if (is("&quot;", 6)) {
    value = '"', length = 6;
  } else if (avail >= 2 && p[1] == '#') {
    const bool hex = avail >= 3 && p[2] == 'x';
    const std::uint16_t digit = hex ? kHex : kDecimal;
    size_t k = hex ? 3 : 2;
    const size_t first = k;
    bool too_big = false;
    for (;;) {
      Need(k + 1);
      if (cursor + k >= buffer.size()) break;
      const auto c = static_cast<unsigned char>(buffer[cursor + k]);
      if (!Is(c, digit)) break;
      const unsigned int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      if (!too_big) {
        value = value * (hex ? 16 : 10) + d;
        if (value > 0x10FFFF) too_big = true;
      }
      ++k;
    }
    if (k == first || cursor + k >= buffer.size() || buffer[cursor + k] != ';' || too_big) {
      Fail(cursor);
      return;
    }
    length = k + 1;
  } else {
    Fail(cursor);
    return;
  }
  cursor += length;
  text.clear();
  if (blank == kBlankPending) text.push_back(' ');
  if (value > 0xFFFF) {
    const unsigned int c = value - 0x10000;
    text.push_back(static_cast<unsigned short>(0xD800 | (c >> 10)));
    text.push_back(static_cast<unsigned short>(0xDC00 | (c & 0x3FF)));
  } else {
    text.push_back(static_cast<unsigned short>(value));
  }
  blank = kBlankNone;
  token = kText;
}

// Skips a comment, processing instruction or DOCTYPE up to its terminator. False when the
// input ends first or holds a byte the construct may not hold (the token is then kError).
bool xml_scanner::SkipUntil(const char* terminator, size_t length, bool doctype) {
  const std::uint16_t body = doctype ? kDoctypeBody : (terminator[0] == '-' ? kCommentBody : kProcessingBody);
  for (;;) {
    // Nothing of a skipped construct is kept: its bytes are counted and dropped as it goes.
    start = cursor;
    ScanRun(body);
    Need(length);
    if (buffer.compare(cursor, length, terminator, length) == 0) {
      cursor += length;
      return true;
    }
    const char c = buffer[cursor];
    if (c == terminator[0] && !doctype) {
      ++cursor;
      continue;
    }
    Fail(cursor);
    return false;
  }
}

void xml_scanner::next() {
  if (token == kEnd) return;
  for (;;) {
    start = cursor;
    name.clear();
    text.clear();
    switch (state) {
      case kDocumentStart: {
        while (buffer.size() < 4 && !eof) Fill();
        if (buffer.compare(0, 4, "BXML") == 0) {
          cursor = 4;
          token = kBinary;
          return;
        }
        if (buffer.compare(0, 3, "\xEF\xBB\xBF") == 0) cursor = 3;
        state = kContent;
        continue;
      }
      case kContent: {
        Need(10);
        const char* p = buffer.data() + cursor;
        const auto c = static_cast<unsigned char>(*p);
        if (Is(c, kSpace)) {
          SkipSpaces();
          if (preserve != 0) {
            Append(start, cursor);
            blank = kBlankNone;
            token = kText;
            return;
          }
          if (blank == kBlankNone) blank = kBlankPending;
          continue;
        }
        if (Is(c, kContentText)) {
          Words(kContentText);
          return;
        }
        if (c == '&') {
          Entity();
          return;
        }
        if (c == '<') {
          const size_t avail = buffer.size() - cursor;
          auto is = [&](const char* word, size_t n) { return avail >= n && std::memcmp(p, word, n) == 0; };
          if (p[1] == '!' && is("<!--", 4)) {
            cursor += 4;
            state = kComment;
            continue;
          }
          if (p[1] == '!' && is("<![CDATA[", 9)) {
            if (blank == kBlankPending) break;  // the pending blank first
            cursor += 9;
            state = kCData;
            blank = kBlankNone;
            continue;
          }
          if (p[1] == '!' && is("<!DOCTYPE", 9) && avail >= 10 && Is(static_cast<unsigned char>(p[9]), kSpace)) {
            cursor += 10;
            state = kDoctype;
            continue;
          }
          if (p[1] == '?') {
            cursor += 2;
            state = kProcessing;
            continue;
          }
          if (avail >= 3 && p[1] == '/' && Is(static_cast<unsigned char>(p[2]), kNameStart)) {
            cursor += 2;
            ScanName();
            token = kEndTag;
            state = kInTag;
            blank = kBlankNone;
            return;
          }
          if (avail >= 2 && Is(static_cast<unsigned char>(p[1]), kNameStart)) {
            if (blank == kBlankPending) break;  // the pending blank first
            ++cursor;
            ScanName();
            token = kStartTag;
            state = kInTag;
            blank = kBlankNever;
            return;
          }
          Fail(cursor);
          return;
        }
        if (c == 0 && eof && cursor + 1 == buffer.size()) {
          token = kEnd;
          return;
        }
        Fail(cursor);
        return;
      }
      case kInTag: {
        Need(2);
        const char* p = buffer.data() + cursor;
        const auto c = static_cast<unsigned char>(*p);
        if (Is(c, kSpace)) {
          SkipSpaces();
          continue;
        }
        if (c == '/' && p[1] == '>') {
          cursor += 2;
          token = kEmptyClose;
          state = kContent;
          blank = kBlankNone;
          return;
        }
        if (Is(c, kNameStart)) {
          ScanName();
          token = kAttribute;
          return;
        }
        if (c == '=') {
          ++cursor;
          SkipSpaces();
          const char quote = buffer[cursor];
          if (quote != '"' && quote != '\'') {
            Fail(cursor);
            return;
          }
          ++cursor;
          token = kEquals;
          state = quote == '"' ? kValueDouble : kValueSingle;
          blank = kBlankNever;
          return;
        }
        if (c == '>') {
          ++cursor;
          token = kTagClose;
          state = kContent;
          return;
        }
        Fail(cursor);
        return;
      }
      case kValueDouble:
      case kValueSingle: {
        Need(6);
        const char quote = state == kValueDouble ? '"' : '\'';
        const auto c = static_cast<unsigned char>(buffer[cursor]);
        if (Is(c, kSpace)) {
          SkipSpaces();
          if (blank == kBlankNone) blank = kBlankPending;
          continue;
        }
        if (c == static_cast<unsigned char>(quote)) {
          ++cursor;
          state = kInTag;
          blank = kBlankNever;
          continue;
        }
        if (c == '&') {
          Entity();
          return;
        }
        const std::uint16_t run = state == kValueDouble ? kDoubleText : kSingleText;
        if (Is(c, run)) {
          Words(run);
          return;
        }
        Fail(cursor);
        return;
      }
      case kCData: {
        // One token up to "]]>", carriage returns dropped. A byte that may not appear ends
        // the text before it, so that the next call fails at its position.
        size_t good_cursor = 0;
        size_t good_size = 0;
        for (;;) {
          Need(3);
          const auto c = static_cast<unsigned char>(buffer[cursor]);
          if (c == ']') {
            if (buffer.compare(cursor, 3, "]]>") == 0) {
              cursor += 3;
              state = kContent;
              token = kText;
              return;
            }
            text.push_back(']');
            ++cursor;
          } else if (c == '\t' || c == '\n') {
            text.push_back(c);
            ++cursor;
          } else if (c == '\r') {
            ++cursor;
          } else if (c >= 0x20) {
            if (!Run(kCDataText, good_cursor, good_size)) return;
          } else {
            if (cursor == start) {
              Fail(cursor);
            } else {
              token = kText;
            }
            return;
          }
          good_cursor = cursor - start;
          good_size = text.size();
        }
      }
      case kComment:
        if (!SkipUntil("-->", 3, false)) return;
        state = kContent;
        continue;
      case kProcessing:
        if (!SkipUntil("?>", 2, false)) return;
        state = kContent;
        continue;
      case kDoctype:
        if (!SkipUntil(">", 1, true)) return;
        state = kContent;
        continue;
      default:
        token = kError;
        return;
    }
    // A pending blank before a start tag or CDATA section: a token of its own; the same bytes
    // are scanned again next time.
    text.clear();
    text.push_back(' ');
    blank = kBlankNone;
    token = kText;
    return;
  }
}
