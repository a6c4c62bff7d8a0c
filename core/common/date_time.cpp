// The platform's conversions (glibc's localtime_r/gmtime_r, mktime/timegm) are trusted only
// from -2^31 seconds (1901-12-13 20:45:52 UTC) upward, in both directions; earlier dates go
// through the same day in the substitute year 1902 and are corrected afterwards, so that a value
// built from seconds and one built from fields agree wherever the zone rules of 1902 apply.
#include "core/common/date_time.h"

#include <sys/time.h>

#include <climits>
#include <cstring>

namespace Common {
namespace DateTime__V2 {

namespace {

constexpr int64_t kSupportedStart = -11644473600LL;    // 1601-01-01 00:00:00
constexpr int64_t kSupportedSpan = 922348833580800LL;  // up to 29229671-12-31 23:59:59
constexpr int64_t kPlatformStart = -2147483648LL;      // 1901-12-13 20:45:52
constexpr int64_t kSubstituteStart = -2145916800LL;    // 1902-01-01 00:00:00
constexpr int kSubstituteYearField = 2;                // 1902
constexpr int64_t kDaysIn400Years = 146097;
constexpr int64_t kLastSupportedDay = 10675333722LL;  // 29229672-01-01, days since 1601

constexpr int kMonthStarts[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                     {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
bool IsLeapField(int64_t year_field) { return IsLeapYear(year_field + 1900); }

bool InSupportedRange(int64_t seconds) {
  return seconds >= kSupportedStart && seconds - kSupportedStart < kSupportedSpan;
}

// Days from 1970-01-01 to 1 January of the (proleptic Gregorian) year.
int64_t DaysToNewYear(int64_t year) {
  // Counted in eras of 400 years that begin on 1 March, so that the leap day ends a year.
  const int64_t y = year - 1;
  const int64_t era = FloorDiv(y, 400);
  const int64_t year_of_era = y - era * 400;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + 306;
  return era * kDaysIn400Years + day_of_era - 719468;
}

// Year field and day of year of a day counted from 1601-01-01 (d >= 0).
void BreakDownDays(int64_t d, int64_t& year_field, int& day_of_year) {
  int64_t b = d % kDaysIn400Years;
  int64_t c = (100 * b + 75) / 3652425;
  int64_t r = b - 36524 * c;
  int64_t q = r / 1461;
  int64_t r1 = r - 1461 * q;
  int64_t y = (100 * r1 + 75) / 36525;
  day_of_year = static_cast<int>(r1 - 365 * y);
  year_field = 400 * (d / kDaysIn400Years) + 100 * c + 4 * q + y - 299;
}

bool BreakDown(int64_t seconds, bool local, std::tm& out) {
  time_t t = static_cast<time_t>(seconds);
  return (local ? localtime_r(&t, &out) : gmtime_r(&t, &out)) != nullptr;
}

// The platform's fields-to-seconds conversion; on success the fields come back normalised.
bool ToLinear(std::tm& fields, bool local, int64_t& seconds) {
  std::tm copy = fields;
  time_t r = local ? mktime(&copy) : timegm(&copy);
  // -1 is also a real time (1969-12-31 23:59:59 UTC): the conversion filled the day of week.
  if (r == static_cast<time_t>(-1) && copy.tm_wday == -1) return false;
  if (static_cast<int64_t>(r) < kPlatformStart) return false;
  fields = copy;
  seconds = static_cast<int64_t>(r);
  return true;
}

// Normalises second, minute and hour and moves the day (plus extra_days) into the year:
// afterwards month is 0 and the day of month is the day of year + 1. False on overflow or when
// the day falls more than one day outside the supported range.
bool NormalizeTm(std::tm& tm, int64_t extra_days) {
  int64_t year_field = tm.tm_year;
  int leap = IsLeapField(year_field) ? 1 : 0;
  int month = tm.tm_mon < 0 || tm.tm_mon > 11 ? 0 : tm.tm_mon;
  int64_t day = kMonthStarts[leap][month] + static_cast<int64_t>(tm.tm_mday) - 1;
  int64_t sec = tm.tm_sec;
  int64_t min = tm.tm_min + FloorDiv(sec, 60);
  sec = FloorMod(sec, 60);
  int64_t hour = tm.tm_hour + FloorDiv(min, 60);
  min = FloorMod(min, 60);
  int64_t carried_days = FloorDiv(hour, 24);
  hour = FloorMod(hour, 24);
  if (__builtin_add_overflow(day, extra_days, &day) || __builtin_add_overflow(day, carried_days, &day)) return false;
  tm.tm_sec = static_cast<int>(sec);
  tm.tm_min = static_cast<int>(min);
  tm.tm_hour = static_cast<int>(hour);
  if (day >= 0 && day <= 364 + leap) {
    tm.tm_yday = static_cast<int>(day);
    tm.tm_mday = tm.tm_yday + 1;
    tm.tm_mon = 0;
    return true;
  }
  int64_t since_1970;
  if (__builtin_add_overflow(day, DaysToNewYear(year_field + 1900), &since_1970)) return false;
  int64_t since_1601 = since_1970 - DaysToNewYear(1601);
  if (since_1601 < -1 || since_1601 > kLastSupportedDay) return false;
  int day_of_year;
  if (since_1601 == -1) {
    year_field = 1600 - 1900;
    day_of_year = 365;
  } else {
    BreakDownDays(since_1601, year_field, day_of_year);
  }
  tm.tm_year = static_cast<int>(year_field);
  tm.tm_yday = day_of_year;
  tm.tm_mday = day_of_year + 1;
  tm.tm_mon = 0;
  return true;
}

}  // namespace

// One conversion through the substitute year, corrected back onto the real year.
struct CrtCorrection {
  int real_year_field;
  int substitute_year_field;
  int day_shift;
  const int64_t* real_seconds;
  DateTime* value;

  void CorrectResultTm(int64_t t) {
    std::tm& tm = value->tm_;
    const int b = real_year_field, f = substitute_year_field, d = tm.tm_year, h = tm.tm_yday;
    // d differs from f when the zone offset moved the substitute across a new year.
    const int g = b + (d - f);
    int l;
    if (d == f) {
      l = day_shift;
    } else if (h < 59) {
      l = 0;
    } else {
      l = (IsLeapField(d) ? 1 : 0) - ((!IsLeapField(b) && IsLeapField(g)) ? 1 : 0);
    }
    if (tm.tm_mon == 0 || tm.tm_mon == 1) tm.tm_mday -= l;
    tm.tm_yday -= l;
    int64_t shift_days = (*real_seconds - t) / 86400;
    tm.tm_wday = static_cast<int>((tm.tm_wday + shift_days % 7 + 7) % 7);
    tm.tm_year = g;
  }
};

DateTime::DateTime(DateTimeKind kind) : kind_(kind) { MakeInvalid(); }

void DateTime::MakeInvalid() {
  std::memset(&tm_, 0, sizeof tm_);
  seconds_ = kInvalidSeconds;
  nanoseconds_ = 0;
}

DateTime::DateTime(DateTimeKind kind, long long seconds, int nanoseconds)
    : seconds_(seconds), nanoseconds_(nanoseconds), kind_(kind) {
  std::memset(&tm_, 0, sizeof tm_);
  if (seconds == kInvalidSeconds || !InSupportedRange(seconds)) {
    MakeInvalid();
    return;
  }
  if (seconds >= kPlatformStart) {
    if (!BreakDown(seconds, IsLocal(), tm_)) MakeInvalid();
    return;
  }
  int64_t d = (seconds - kSupportedStart) / 86400;
  int64_t year_field;
  int day_of_year;
  BreakDownDays(d, year_field, day_of_year);
  int l = (day_of_year >= 59 && IsLeapField(year_field)) ? -1 : 0;
  int64_t t = kSubstituteStart + static_cast<int64_t>(day_of_year + l) * 86400 + FloorMod(seconds, 86400);
  if (!BreakDown(t, IsLocal(), tm_)) {
    MakeInvalid();
    return;
  }
  CrtCorrection{static_cast<int>(year_field), kSubstituteYearField, l, &seconds_, this}.CorrectResultTm(t);
}

void DateTime::FillDateTimes(int year, int month, int day, int hour, int minute, int second, long long nanoseconds,
                             int isdst) {
  tm_.tm_sec = second;
  tm_.tm_min = minute;
  tm_.tm_hour = hour;
  tm_.tm_mday = day;
  tm_.tm_isdst = isdst;
  int64_t m = static_cast<int64_t>(month) - 1;
  int64_t year_field = static_cast<int64_t>(year) - 1900 + FloorDiv(m, 12);
  if (year_field < INT_MIN || year_field > INT_MAX) {
    MakeInvalid();
    return;
  }
  tm_.tm_mon = static_cast<int>(FloorMod(m, 12));
  tm_.tm_year = static_cast<int>(year_field);
  DoAddNanoseconds(nanoseconds, true);
}

void DateTime::DoAddNanoseconds(long long nanoseconds, bool always) {
  constexpr int64_t kBillion = 1000000000;
  int64_t x = nanoseconds % kBillion + nanoseconds_;
  nanoseconds_ = static_cast<int32_t>(FloorMod(x, kBillion));
  int64_t carried = nanoseconds / kBillion + FloorDiv(x, kBillion);
  if (carried == 0) {
    if (always) FillLinear(tm_.tm_isdst);
    return;
  }
  AddCarriedSeconds(carried);
}

void DateTime::AddCarriedSeconds(long long seconds) {
  int64_t s = seconds % 60 + tm_.tm_sec;
  tm_.tm_sec = static_cast<int>(FloorMod(s, 60));
  int64_t minutes = seconds / 60 + FloorDiv(s, 60);
  if (minutes != 0)
    DoAddMinutes(minutes);
  else
    FillLinear(tm_.tm_isdst);
}

void DateTime::DoAddMinutes(long long minutes) {
  int64_t m = minutes % 60 + tm_.tm_min;
  tm_.tm_min = static_cast<int>(FloorMod(m, 60));
  int64_t hours = minutes / 60 + FloorDiv(m, 60);
  int64_t h = hours % 24 + tm_.tm_hour;
  tm_.tm_hour = static_cast<int>(FloorMod(h, 24));
  int64_t days = hours / 24 + FloorDiv(h, 24);
  int64_t mday = days + tm_.tm_mday;
  if (mday >= INT_MIN && mday <= INT_MAX) {
    tm_.tm_mday = static_cast<int>(mday);
  } else if (!NormalizeTm(tm_, days)) {
    MakeInvalid();
    return;
  }
  FillLinear(tm_.tm_isdst);
}

void DateTime::FillLinear(int isdst) {
  tm_.tm_isdst = isdst;
  tm_.tm_wday = -1;
  tm_.tm_yday = -1;
  int64_t s;
  // A conversion that succeeded settles the value: valid when in range, else invalid.
  auto settle = [&] {
    if (InSupportedRange(s))
      seconds_ = s;
    else
      MakeInvalid();
  };
  if (ToLinear(tm_, IsLocal(), s)) return settle();
  const int year_before = tm_.tm_year;
  if (!NormalizeTm(tm_, 0)) return MakeInvalid();
  if (tm_.tm_year != year_before) {
    tm_.tm_wday = -1;
    if (ToLinear(tm_, IsLocal(), s)) return settle();
  }
  const int g = tm_.tm_year;
  if (g >= 3 || (g == kSubstituteYearField && tm_.tm_yday != 0)) {
    MakeInvalid();
    return;
  }
  int l = 0;
  if (tm_.tm_yday >= 59 && IsLeapField(g))
    l = -1;
  else if (tm_.tm_yday == 0)
    l = 1;
  std::tm copy = tm_;
  copy.tm_year = kSubstituteYearField;
  copy.tm_mday += l;
  copy.tm_wday = -1;
  int64_t t;
  if (!ToLinear(copy, IsLocal(), t)) {
    MakeInvalid();
    return;
  }
  int64_t days = DaysToNewYear(static_cast<int64_t>(g) + 1900) - DaysToNewYear(1902) - l;
  s = t + 86400 * days;
  if (!InSupportedRange(s)) {
    MakeInvalid();
    return;
  }
  seconds_ = s;
  tm_ = copy;
  CrtCorrection{g, kSubstituteYearField, l, &seconds_, this}.CorrectResultTm(t);
}

DateTime& DateTime::AddMilliseconds(long long milliseconds) {
  if (milliseconds != 0 && IsValid()) DoAddMilliseconds(milliseconds);
  return *this;
}

void DateTime::DoAddMilliseconds(long long milliseconds) {
  const int64_t sub_millisecond = nanoseconds_ % 1000000;
  int64_t x = milliseconds % 1000 + nanoseconds_ / 1000000;
  nanoseconds_ = static_cast<int32_t>(FloorMod(x, 1000) * 1000000 + sub_millisecond);
  int64_t carried = milliseconds / 1000 + FloorDiv(x, 1000);
  if (carried != 0) AddCarriedSeconds(carried);
}

long long DateTime::operator-(const DateTime& other) const {
  return (seconds_ - other.seconds_) * 1000 + (static_cast<int64_t>(nanoseconds_) - other.nanoseconds_) / 1000000;
}

DateTime DateTime::Now() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) == 0)
    return DateTime(DateTimeKind::Local, tv.tv_sec, static_cast<int>(tv.tv_usec / 1000) * 1000000);
  time_t now = time(nullptr);
  if (now != static_cast<time_t>(-1)) return DateTime(DateTimeKind::Local, now, 0);
  return DateTime(DateTimeKind::Local, kInvalidSeconds, 0);
}

}  // namespace DateTime__V2
}  // namespace Common
