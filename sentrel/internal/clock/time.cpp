/*
 * Converts instants to calendar fields and text and back, and does day arithmetic in the process's
 * local zone. Calendar work goes through a count of days since 1970: Breakdown adds the offset and
 * splits the result into days and seconds, while FromCivil sums the fields and takes the offset
 * off again. Both text forms share one writer that fills a caller's buffer, and ParseSQL hands its
 * checked fields to FromCivil. The local functions take their offsets from localtime_r and let
 * mktime resolve clock times, so they depend on the process's current zone.
 */
#include "sentrel/internal/clock/time.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace sentrel::clock {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts a leap day last, so January and February belong to
  // the year before. 2024-05-01 gives era 5, year 24 of the era, day 61 of that year and day 8827
  // of the era; 5 * 146097 + 8827 - 719468 is 19844.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse: 19844 leads back to day 8827 of era 5 and so to 2024-05-01. Negative counts are
// shifted before the division so that the day of the era stays within 0..146096.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days come out before the division by 365: 8827 loses 6, and 8821 / 365 is year 24.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1..12, since it indexes the table unchecked; both callers test it first.
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Rounds towards minus infinity where plain division rounds towards zero: -1 by 86400 gives -1,
// not 0. With a positive divisor the remainder is then never negative.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A character below '0' wraps to a large unsigned value, so one comparison covers both ends of the
// range.
unsigned NotDigit(unsigned char c) { return static_cast<unsigned>(c - '0') > 9u; }

// Takes 0..99 only; a larger value would give a first character past '9'.
char* Put2(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
  return at + 2;
}

// Formatted by hand into the caller's buffer: the list routes turn every stored time into text.
char* Format(const Time& t, char sep, bool z, char* buf) {
  const Civil c = Breakdown(t);
  char* at = buf;
  if (c.year >= 0 && c.year <= 9999) {
    at = Put2(at, c.year / 100);
    at = Put2(at, c.year % 100);
  } else {
    // A year outside four digits is written at its natural width, with a minus sign when negative
    // and no padding.
    at = std::to_chars(at, buf + 12, c.year).ptr;
  }
  *at++ = '-';
  at = Put2(at, c.month);
  *at++ = '-';
  at = Put2(at, c.day);
  *at++ = sep;
  at = Put2(at, c.hour);
  *at++ = ':';
  at = Put2(at, c.minute);
  *at++ = ':';
  at = Put2(at, c.second);
  if (t.nsec != 0) {
    // Nine digits, trailing zeros dropped.
    *at++ = '.';
    std::int32_t f = t.nsec;
    int digits = 9;
    // Ends because f is not zero here. 120000000 becomes 12 with two digits left; 100000 becomes 1
    // with four, which the loop below writes as 0001.
    while (f % 10 == 0) {
      f /= 10;
      --digits;
    }
    for (int k = digits - 1; k >= 0; --k) {
      at[k] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    at += digits;
  }
  // The SQL form passes z as false and so writes a zero offset as +00:00.
  if (t.offset == 0 && z) {
    *at++ = 'Z';
  } else {
    const int a = t.offset < 0 ? -t.offset : t.offset;
    *at++ = t.offset < 0 ? '-' : '+';
    at = Put2(at, a / 3600);
    *at++ = ':';
    at = Put2(at, (a / 60) % 60);
  }
  return at;
}

// A small cursor over the text, in the way the stored layouts are read: fixed-width fields,
// except the hour, which may have one digit.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool Done() const { return i == s.size(); }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // The position and out change only when all n characters are digits, so a failed read can be
  // followed by another attempt.
  bool Digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool Digit(std::size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
};

}  // namespace

Civil Breakdown(const Time& t) {
  const std::int64_t local = t.sec + t.offset;
  // Rounding down keeps the clock fields positive before 1970: second -1 at offset zero is day -1
  // with 86399 seconds left, 1969-12-31 23:59:59.
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t rem = local - days * 86400;
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

Time FromCivil(const Civil& c, std::int32_t nsec, std::int32_t offset) {
  // Carry months into years first; days, hours, minutes and seconds carry through the sum.
  std::int64_t y = c.year;
  std::int64_t m0 = c.month - 1;
  // Month 14 of 2023 has m0 13, which carries one year and leaves February 2024; month 0 goes back
  // to December of the year before.
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Only the first of the month goes through the calendar; the day is added as a plain count, so
  // day 0 or 32 runs into the neighbouring month.
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (c.day - 1);
  const std::int64_t local = days * 86400 + std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60 + c.second;
  return Time{local - offset, nsec, offset};
}

std::string FormatSQL(const Time& t) {
  char buf[kMaxTimeText];
  return std::string(buf, Format(t, ' ', false, buf));
}
std::string FormatRFC3339(const Time& t) {
  char buf[kMaxTimeText];
  return std::string(buf, FormatRFC3339To(t, buf));
}
char* FormatRFC3339To(const Time& t, char* out) { return Format(t, 'T', true, out); }

std::optional<Time> ParseSQL(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Cursor c{text};
  Civil v;
  if (!c.Digits(4, v.year) || !c.Lit('-') || !c.Digits(2, v.month) || !c.Lit('-') || !c.Digits(2, v.day)) {
    return std::nullopt;
  }
  // Checked here because FromCivil would carry February 30 into March instead of refusing it.
  if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > DaysIn(v.year, v.month)) return std::nullopt;
  std::int32_t nsec = 0;
  std::int32_t offset = 0;
  if (!c.Done()) {
    if (!c.Lit(' ') && !c.Lit('T')) return std::nullopt;
    // The hour may be written with one digit.
    if (c.Digit(c.i) && c.Digit(c.i + 1)) {
      if (!c.Digits(2, v.hour)) return std::nullopt;
    } else if (!c.Digits(1, v.hour)) {
      return std::nullopt;
    }
    if (!c.Lit(':') || !c.Digits(2, v.minute)) return std::nullopt;
    // An offset is read only after seconds, so "10:00+02:00" fails at the missing colon.
    if (!c.Done()) {
      if (!c.Lit(':') || !c.Digits(2, v.second)) return std::nullopt;
      // A point or comma counts only with a digit behind it; otherwise it is left in place and
      // fails the offset test below.
      if (c.i + 1 < text.size() && (text[c.i] == '.' || text[c.i] == ',') && c.Digit(c.i + 1)) {
        ++c.i;
        int n = 0;
        std::int64_t f = 0;
        while (c.Digit(c.i)) {
          // Digits past the ninth are skipped, not rounded. Shorter fractions are padded below:
          // .25 becomes 250000000.
          if (n < 9) {
            f = f * 10 + (text[c.i] - '0');
            ++n;
          }
          ++c.i;
        }
        while (n < 9) {
          f *= 10;
          ++n;
        }
        nsec = static_cast<std::int32_t>(f);
      }
      if (!c.Done()) {
        const bool neg = text[c.i] == '-';
        if (!c.Lit('+') && !c.Lit('-')) return std::nullopt;
        int oh = 0, om = 0;
        if (!c.Digits(2, oh) || !c.Lit(':') || !c.Digits(2, om) || oh > 24 || om > 60) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
      }
    }
    // The shape is read first and the ranges tested after, so 24:00:00 is refused rather than
    // carried into the next day.
    if (v.hour > 23 || v.minute > 59 || v.second > 59) return std::nullopt;
  }
  if (!c.Done()) return std::nullopt;
  return FromCivil(v, nsec, offset);
}

char* RFC3339FromSQLTo(std::string_view text, char* out) {
  // "YYYY-MM-DD HH:MM:SS" (or with T) with every field in range reads as that civil time at
  // offset zero, which formats as the same fields with T and Z.
  if (text.size() == 19 && text[4] == '-' && text[7] == '-' && (text[10] == ' ' || text[10] == 'T') &&
      text[13] == ':' && text[16] == ':') {
    const auto* d = reinterpret_cast<const unsigned char*>(text.data());
    // Every list row has two of these: one test for all the digits.
    const auto two = [d](int at) { return (d[at] - '0') * 10 + (d[at + 1] - '0'); };
    const unsigned bad = NotDigit(d[0]) | NotDigit(d[1]) | NotDigit(d[2]) | NotDigit(d[3]) | NotDigit(d[5]) |
                         NotDigit(d[6]) | NotDigit(d[8]) | NotDigit(d[9]) | NotDigit(d[11]) | NotDigit(d[12]) |
                         NotDigit(d[14]) | NotDigit(d[15]) | NotDigit(d[17]) | NotDigit(d[18]);
    if (bad == 0) {
      const int year = two(0) * 100 + two(2), month = two(5), day = two(8);
      // The month is tested before DaysIn indexes by it, and days up to 28 fit every month without
      // that call.
      if (month >= 1 && month <= 12 && day >= 1 && (day <= 28 || day <= DaysIn(year, month)) && two(11) <= 23 &&
          two(14) <= 59 && two(17) <= 59) {
        std::memcpy(out, text.data(), 19);
        out[10] = 'T';
        out[19] = 'Z';
        return out + 20;
      }
    }
  }
  // Text with a fraction, an offset, a trailing Z or a field out of range takes the full parser.
  const auto t = ParseSQL(text);
  return FormatRFC3339To(t ? *t : Time{}, out);
}

std::string RFC3339FromSQL(std::string_view text) {
  char buf[kMaxTimeText];
  return std::string(buf, RFC3339FromSQLTo(text, buf));
}

Time FromStoredInteger(std::int64_t v) {
  if (v > 1000000000000LL || v < -1000000000000LL) {
    // Rounding down keeps the nanoseconds non-negative: -1000000000001 gives second -1000000001
    // and 999 milliseconds. Exactly 1000000000000 still counts as seconds.
    const std::int64_t s = FloorDiv(v, 1000);
    return Time{s, static_cast<std::int32_t>((v - s * 1000) * 1000000), 0};
  }
  return Time{v, 0, 0};
}

// The instant is kept as given; only the offset is looked up, as it stands in the local zone at
// that instant.
Time InLocal(std::int64_t sec, std::int32_t nsec) {
  const std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Time{sec, nsec, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

Time InLocal(const Time& t) { return InLocal(t.sec, t.nsec); }

namespace {
Time LocalFromFields(int year, int month, int day, int hour, int minute, int second, std::int32_t nsec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Leaves it to mktime to decide whether daylight saving applies on that date, which may differ
  // from the day the fields came from.
  tm.tm_isdst = -1;
  const std::time_t tt = mktime(&tm);
  return InLocal(static_cast<std::int64_t>(tt), nsec);
}
}  // namespace

Time LocalMidnight(const Time& t) {
  // The day is taken in the process's zone, not in the offset t carries, which may put the instant
  // on another date.
  const Civil c = Breakdown(InLocal(t));
  return LocalFromFields(c.year, c.month, c.day, 0, 0, 0, 0);
}

Time AddLocalDays(const Time& t, int days) {
  const Civil c = Breakdown(InLocal(t));
  // The day may leave the month, as mktime normalizes it. Going through the fields rather than
  // adding 86400 seconds keeps the clock time over a daylight-saving change.
  return LocalFromFields(c.year, c.month, c.day + days, c.hour, c.minute, c.second, t.nsec);
}

}  // namespace sentrel::clock
