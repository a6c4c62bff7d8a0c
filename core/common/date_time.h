// Calendar date and time: the broken-down fields and the linear time (seconds and nanoseconds
// since 1970-01-01 00:00:00 UTC) kept consistent, in local time or in UTC, over the proleptic
// Gregorian calendar from 1601-01-01 to the end of the year 29229671. Every operation that runs
// out of range leaves the invalid value (seconds INT64_MIN); none reports an error.
#pragma once

#include <cstdint>
#include <ctime>

namespace Common {

// 1 = the broken-down fields are local time; any other value (2 is the one used) = UTC.
enum class DateTimeKind : int32_t { Local = 1, Utc = 2 };

namespace DateTime__V2 {

class DateTime {
 public:
  static constexpr int64_t kInvalidSeconds = INT64_MIN;

  // The invalid value of the given kind, to be filled by FillDateTimes.
  explicit DateTime(DateTimeKind kind = DateTimeKind::Local);
  // Breaks seconds since 1970 down; the nanoseconds are stored as given.
  DateTime(DateTimeKind kind, long long seconds, int nanoseconds);

  // Sets the value from fields. month is 1-12, other values carry into the year; the
  // nanoseconds are added to the value's own; isdst -1 lets the platform decide.
  void FillDateTimes(int year, int month, int day, int hour, int minute, int second, long long nanoseconds, int isdst);
  // Adds nanoseconds (any sign); with always false and no whole second carried only the
  // nanoseconds change.
  void DoAddNanoseconds(long long nanoseconds, bool always);
  void DoAddMinutes(long long minutes);
  // Recomputes the linear time from the broken-down fields and normalises them.
  void FillLinear(int isdst);
  // Nothing for 0 or the invalid value.
  DateTime& AddMilliseconds(long long milliseconds);
  void DoAddMilliseconds(long long milliseconds);

  int GetYear() const { return tm_.tm_year + 1900; }
  int GetMonth() const { return tm_.tm_mon + 1; }
  int GetDay() const { return tm_.tm_mday; }
  int GetHour() const { return tm_.tm_hour; }
  int GetMinute() const { return tm_.tm_min; }
  int GetSecond() const { return tm_.tm_sec; }
  int GetMillisecond() const { return nanoseconds_ / 1000000; }
  int GetDayOfWeek() const { return tm_.tm_wday; }
  int GetDayOfYear() const { return tm_.tm_yday; }

  long long GetSeconds() const { return seconds_; }
  int GetNanoseconds() const { return nanoseconds_; }
  DateTimeKind GetKind() const { return kind_; }
  const std::tm& GetTm() const { return tm_; }
  bool IsValid() const { return seconds_ != kInvalidSeconds; }

  // Difference in milliseconds; the nanosecond difference is truncated toward zero.
  long long operator-(const DateTime& other) const;

  // Current local time, millisecond resolution.
  static DateTime Now();

 private:
  friend struct CrtCorrection;
  void MakeInvalid();
  bool IsLocal() const { return kind_ == DateTimeKind::Local; }
  void AddCarriedSeconds(long long seconds);

  std::tm tm_;
  int64_t seconds_;
  int32_t nanoseconds_;
  DateTimeKind kind_;
};

}  // namespace DateTime__V2
}  // namespace Common
