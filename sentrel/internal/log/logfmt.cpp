/*
 * Turns log values into the text of a line and reads durations back from text. Value::AppendTo
 * picks the form by the type held and appends to the caller's buffer, sending free text through
 * AppendEscaped so that blanks, quotes and newlines cannot break up the key=value pairs. Durations
 * are built backwards, lowest digit first, and reversed at the end. ParseDuration is independent
 * of the logging path and works in unsigned nanoseconds, applying the sign last. The only state
 * kept between calls is the per-thread text of the last second in AppendTime.
 */
#include "sentrel/internal/log/logfmt.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace sentrel::log {

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  // A sequence cut off by the end of the text is not valid, and its missing bytes must not be
  // read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses values written longer than needed, surrogates and values past the Unicode range: C0 AF
  // would decode to 2F, which fits in one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

namespace {
// What a byte asks of a text value: 1 quotes it (at or below the blank, "=", a quote), 2 asks
// for an escape (backslash, quote, newline, return, tab); 4 marks the bytes of 0x80 and above,
// checked as UTF-8 once the text is written other than as it is.
constexpr std::array<unsigned char, 256> kSpecial = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c <= ' '; ++c) t[c] |= 1;
  t['='] |= 1;
  // The quote character sets both bits: it forces surrounding quotes and is itself escaped.
  t['"'] |= 3;
  for (unsigned char c : {'\\', '\n', '\r', '\t'}) t[c] |= 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= 4;
  return t;
}();
}  // namespace

// The first pass gathers what the bytes need, so plain text is appended in one piece. Only text
// that needs more is walked byte by byte. Empty text adds nothing, not even quotes.
void AppendEscaped(std::string& out, std::string_view s) {
  unsigned char need = 0;
  for (unsigned char c : s) need |= kSpecial[c];
  if ((need & 3) == 0) {
    out.append(s);
    return;
  }
  // A backslash alone does not ask for quotes: a\b goes out as a\\b, unquoted.
  const bool quote = (need & 1) != 0;
  if (need == 1) {
    // Blanks and the like only: the text goes out whole between quotes.
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  if (quote) out.push_back('"');
  std::size_t run = 0;  // start of the bytes that go out as they are
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Mask 6 leaves out the quoting bit: a blank or "=" needs the surrounding quotes but no change
    // of its own.
    if ((kSpecial[c] & 6) == 0) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = Utf8Len(s, i);
      if (n != 0) {
        i += n;
        // run stays where it is, so a valid sequence goes out with the bytes around it.
        continue;
      }
    }
    // Flushes the unchanged bytes before the one being replaced; run then restarts just after it.
    out.append(s.data() + run, i - run);
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // Bytes that are not UTF-8 are written as the replacement character, one per byte.
        out.append("\xEF\xBF\xBD");
        break;
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  if (quote) out.push_back('"');
}

void AppendTime(std::string& out, TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // to_time_t rounds toward zero for times after 1970; keep the whole second of t.
  if (std::chrono::system_clock::from_time_t(tt) > t) --tt;
  // Lines come many to the second: the local time of the last second is kept per thread (a
  // zone's offset changes only on a whole second, so the text is exact).
  thread_local std::time_t last = 0;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  // len == 0 marks a thread's first call; last alone could not, as 0 is itself a valid second.
  if (len == 0 || tt != last) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    len = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
    last = tt;
  }
  out.append(text, len);
}

namespace {
// Writes v / 10^prec with its fraction (trailing zeros dropped) into the front of out.
void FmtFrac(std::string& rev, uint64_t& v, int prec) {
  // Digits come off lowest first, which suits the reversed buffer, and v is left holding the whole
  // part. With v = 1500000 and prec = 6, five zeros are dropped, then "5" and "." are pushed and v
  // becomes 1, which reads "1.5" once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
}
void FmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}
}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built backwards
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    rev.push_back('s');
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev.append("\xB5\xC2");  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    // From one second up, the parts are peeled off as seconds, minutes and hours: 3661.5 s gives
    // "1h1m1.5s". Lower parts stay even when zero, so an hour is "1h0m0s".
    rev.push_back('s');
    FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

namespace {
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}
}  // namespace

// Reads an optional sign, then number and unit pairs that are summed, as in "1h30m". out is
// written only on success.
Err ParseDuration(std::string_view orig, std::chrono::nanoseconds& out) {
  // One more than the largest int64: only a negative duration may reach it.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  std::string_view s = orig;
  auto invalid = [&] { return Err::New("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so that v * 10 cannot wrap around.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits beyond what f can hold are consumed but ignored; they are no error.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, where the next pair starts.
    std::size_t k = 0;
    for (; k < s.size() && !(s[k] == '.' || (s[k] >= '0' && s[k] <= '9')); ++k) {
    }
    if (k == 0) return Err::New("time: missing unit in duration " + Quote(orig));
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000000;
    else if (unitText == "s")
      unit = 1000000000ULL;
    else if (unitText == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unitText == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      return Err::New("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    // For "1.5h", v is already 3600000000000, f is 5 and scale is 10, so half an hour,
    // 1800000000000, is added.
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // When d is 2^63 the unsigned negation gives the same bits, which convert to the smallest int64.
  if (neg) {
    out = std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    return {};
  }
  if (d > kMax - 1) return invalid();
  out = std::chrono::nanoseconds(static_cast<int64_t>(d));
  return {};
}

// Finite values get exactly three decimals, so 0.5 is written as 0.500.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
  } else if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(out), "{:.3f}", d);
  }
}

void Value::AppendTo(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("nil");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          // 24 bytes are enough: a 64-bit integer takes at most 20 characters, sign included, and
          // to_chars adds no terminator.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendEscaped(out, v);
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          AppendTime(out, v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          AppendEscaped(out, DurationString(v));
        } else if constexpr (std::is_same_v<T, Err>) {
          // An Err that tests false carries no error and is written like an empty value.
          if (!v) {
            out.append("nil");
          } else {
            AppendEscaped(out, v.Text());
          }
        }
      },
      v_);
}

}  // namespace sentrel::log
