/*
 * Checks DateTime's conversions between seconds and fields, its arithmetic and its clock reading.
 * Expected values come from literal tables or from separate calendar functions that share no code
 * with the class, so a mistake there cannot confirm itself. The two round-trip tests take a common
 * list of seconds, break each value down, compare the fields and build the same seconds again. The
 * fixture changes TZ for the whole process, so it must be set before a test body runs and put back
 * afterwards.
 */
#include "core/common/date_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using Common::DateTimeKind;
using Common::DateTime__V2::DateTime;

constexpr long long kInvalid = DateTime::kInvalidSeconds;

// Rounds toward minus infinity where the language truncates: -1 / 86400 gives -1 here, which puts
// the second before 1970 into the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Independent civil calendar (days since 1970-01-01 <-> year, month, day) to judge results.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, so the leap day comes last
  // and cannot shift a later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m, for example 31
  // for April. 2000-02-29 gives 337 + 28 = 365, the last day of its March-based year, and the
  // function returns 11016.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, wday, yday;
};

Civil CivilFromSeconds(int64_t s) {
  int64_t z = FloorDiv(s, 86400);
  const int64_t secs = s - z * 86400;
  // Day 0 was a Thursday, hence the 4. Adding 7 before the second remainder keeps days before 1970
  // in 0 to 6: z = -1 gives 3, Wednesday.
  const int wday = static_cast<int>(((z + 4) % 7 + 7) % 7);
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. The last term matters only on the final day of
  // the 400 years: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2);
  // z was moved to the March-based origin above, so the shift is taken back before counting from 1
  // January.
  const int yday = static_cast<int>(z - 719468 - DaysFromCivil(year, 1, 1));
  return {
      year, month, day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
      wday, yday};
}

// Every test runs in each of these zones; UTC results must not depend on the zone.
class DateTimeInZone : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (had_tz_) old_tz_ = old;
    setenv("TZ", GetParam(), 1);
    // localtime_r need not look at TZ again by itself, so the new zone is loaded explicitly.
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again rather than left behind with a value.
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeInZone,
                         ::testing::Values("UTC", "America/New_York", "Europe/Berlin", "Asia/Tokyo"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // America/New_York becomes America_New_York.
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '/') c = '_';
                           return n;
                         });

void ExpectFields(const DateTime& v, int64_t y, int mo, int d, int h, int mi, int s) {
  EXPECT_EQ(v.GetYear(), y);
  EXPECT_EQ(v.GetMonth(), mo);
  EXPECT_EQ(v.GetDay(), d);
  EXPECT_EQ(v.GetHour(), h);
  EXPECT_EQ(v.GetMinute(), mi);
  EXPECT_EQ(v.GetSecond(), s);
}

// The raw fields are read because the getters add offsets: an all-zero tm would show as year 1900,
// month 1.
void ExpectInvalid(const DateTime& v) {
  EXPECT_EQ(v.GetSeconds(), kInvalid);
  EXPECT_EQ(v.GetNanoseconds(), 0);
  const std::tm& tm = v.GetTm();
  EXPECT_EQ(tm.tm_year, 0);
  EXPECT_EQ(tm.tm_mday, 0);
  EXPECT_EQ(tm.tm_hour, 0);
}

TEST_P(DateTimeInZone, FromSecondsInUtc) {
  struct Case {
    long long seconds;
    int ns;
    int64_t y;
    int mo, d, h, mi, s, wday, yday;
  };
  // The leap day of 1896 has day of year 59 and is looked up as day 58 of 1902, 28 February; the
  // correction then adds the day back to both the day of month and the day of year. The seconds
  // -2147483649 and -2147483648 take different paths through the constructor and must still give
  // adjacent times.
  const Case cases[] = {
      {-11644473600LL, 0, 1601, 1, 1, 0, 0, 0, 1, 0},                        // first supported second
      {922337189107199LL, 999999999, 29229671, 12, 31, 23, 59, 59, 4, 364},  // last one
      {-2330078400LL, 0, 1896, 2, 29, 12, 0, 0, 6, 59},                      // leap day, substitute
      {-2329992000LL, 0, 1896, 3, 1, 12, 0, 0, 0, 60},
      {-8515238400LL, 0, 1700, 3, 1, 0, 0, 0, 1, 59},  // century, not leap
      {-5333130000LL, 0, 1800, 12, 31, 23, 0, 0, 3, 364},
      {-2147483649LL, 0, 1901, 12, 13, 20, 45, 51, 5, 346},  // substitute path
      {-2147483648LL, 0, 1901, 12, 13, 20, 45, 52, 5, 346},  // platform path
      {951804000LL, 0, 2000, 2, 29, 6, 0, 0, 2, 59},
      {-1, 0, 1969, 12, 31, 23, 59, 59, 3, 364},
  };
  for (const Case& c : cases) {
    // The helpers report failures at their own lines, so the trace is what identifies the case.
    SCOPED_TRACE(c.seconds);
    DateTime v(DateTimeKind::Utc, c.seconds, c.ns);
    ExpectFields(v, c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(v.GetDayOfWeek(), c.wday);
    EXPECT_EQ(v.GetDayOfYear(), c.yday);
    EXPECT_EQ(v.GetSeconds(), c.seconds);
    EXPECT_EQ(v.GetNanoseconds(), c.ns);
  }
  // One second beyond either end, then the invalid marker and the largest value. The 5 nanoseconds
  // must be cleared, while the kind is kept.
  for (long long s : {-11644473601LL, 922337189107200LL, kInvalid, LLONG_MAX}) {
    SCOPED_TRACE(s);
    DateTime v(DateTimeKind::Utc, s, 5);
    ExpectInvalid(v);
    EXPECT_EQ(v.GetKind(), DateTimeKind::Utc);
  }
}

TEST_P(DateTimeInZone, FillDateTimesInUtc) {
  struct Case {
    int y, mo, d, h, mi, s;
    long long ns;
    long long seconds;  // kInvalid when the result is the invalid value
    int64_t ey;
    int emo, ed, eh, emi, es, ens;
  };
  // Months are counted from 0 and divided with floor: month 0 of 2024 becomes -1, which is year -1
  // and month 11, December 2023. In the row with 1500000000 ns one second carries, so 23:59:59 on
  // 31 January rolls over to 1 February with 500000000 ns left.
  const Case cases[] = {
      {2024, 0, 15, 0, 0, 0, 0, 1702598400LL, 2023, 12, 15, 0, 0, 0, 0},
      {2024, -11, 1, 0, 0, 0, 0, 1672531200LL, 2023, 1, 1, 0, 0, 0, 0},
      {2024, 14, 1, 0, 0, 0, 0, 1738368000LL, 2025, 2, 1, 0, 0, 0, 0},
      {2023, 1, 31, 23, 59, 59, 1500000000LL, 1675209600LL, 2023, 2, 1, 0, 0, 0, 500000000},
      {2023, 3, 1, 0, 0, 0, -1, 1677628799LL, 2023, 2, 28, 23, 59, 59, 999999999},
      {1601, 1, 1, 0, 0, 0, 0, -11644473600LL, 1601, 1, 1, 0, 0, 0, 0},
      {1896, 2, 29, 12, 0, 0, 0, -2330078400LL, 1896, 2, 29, 12, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0, 0, -2203891200LL, 1900, 3, 1, 0, 0, 0, 0},  // no leap day
      {1901, 12, 13, 20, 45, 51, 0, -2147483649LL, 1901, 12, 13, 20, 45, 51, 0},
      {1969, 12, 31, 23, 59, 59, 0, -1, 1969, 12, 31, 23, 59, 59, 0},
      {29229671, 12, 31, 23, 59, 59, 0, 922337189107199LL, 29229671, 12, 31, 23, 59, 59, 0},
      {1600, 12, 31, 23, 59, 59, 0, kInvalid, 0, 0, 0, 0, 0, 0, 0},
      {1601, 1, 1, 0, 0, -1, 0, kInvalid, 0, 0, 0, 0, 0, 0, 0},
      {29229672, 1, 1, 0, 0, 0, 0, kInvalid, 0, 0, 0, 0, 0, 0, 0},
      {INT_MIN, 1, 1, 0, 0, 0, 0, kInvalid, 0, 0, 0, 0, 0, 0, 0},  // year field overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d);
    DateTime v(DateTimeKind::Utc);
    v.FillDateTimes(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, -1);
    if (c.seconds == kInvalid) {
      ExpectInvalid(v);
      continue;
    }
    EXPECT_EQ(v.GetSeconds(), c.seconds);
    ExpectFields(v, c.ey, c.emo, c.ed, c.eh, c.emi, c.es);
    EXPECT_EQ(v.GetNanoseconds(), c.ens);
    // Weekday and day of year are derived from the expected seconds, which keeps them out of the
    // table.
    Civil civil = CivilFromSeconds(c.seconds);
    EXPECT_EQ(v.GetDayOfWeek(), civil.wday);
    EXPECT_EQ(v.GetDayOfYear(), civil.yday);
  }
}

// Seconds spread over the whole supported range, with the edges and the platform boundary.
std::vector<long long> SweepSeconds() {
  std::vector<long long> out = {
      -11644473600LL, -11644473600LL + 86399, -2147483649LL, -2147483648LL,    -2145916801LL, -2145916800LL, -1, 0,
      951782400LL,    1711846800LL,           1730000000LL,  922337189107199LL};
  // About 119 values over the full span. This step and the next are not whole days, so the time of
  // day varies as well as the date.
  for (long long s = -11644473600LL; s < 922337189107199LL; s += 7777777777777LL) out.push_back(s);
  for (long long s = -11644473600LL; s < 4102444800LL; s += 123456789LL) out.push_back(s);
  // Steps of nearly 21 days from November 2023 to February 2025 reach both winter and summer time
  // in the zones that have them.
  for (long long s = 1700000000LL; s < 1740000000LL; s += 1799999LL) out.push_back(s);  // DST
  return out;
}

TEST_P(DateTimeInZone, UtcFieldsMatchTheCalendarAndRoundTrip) {
  for (long long s : SweepSeconds()) {
    SCOPED_TRACE(s);
    DateTime v(DateTimeKind::Utc, s, 0);
    Civil c = CivilFromSeconds(s);
    ExpectFields(v, c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(v.GetDayOfWeek(), c.wday);
    EXPECT_EQ(v.GetDayOfYear(), c.yday);
    DateTime back(DateTimeKind::Utc);
    back.FillDateTimes(static_cast<int>(c.year), c.month, c.day, c.hour, c.minute, c.second, 0, -1);
    EXPECT_EQ(back.GetSeconds(), s);
  }
}

// Local fields minus their own offset give the seconds back, before 1901 (offset of the
// substitute year) as after, and building from those fields gives the same seconds.
TEST_P(DateTimeInZone, LocalFieldsAreConsistentAndRoundTrip) {
  for (long long s : SweepSeconds()) {
    SCOPED_TRACE(s);
    DateTime v(DateTimeKind::Local, s, 0);
    ASSERT_TRUE(v.IsValid());
    const std::tm& tm = v.GetTm();
    // Reads the local fields as if they were UTC. In Tokyo s = 0 shows 09:00, so local is 32400,
    // and taking off the offset of 32400 leaves 0.
    const int64_t local = DaysFromCivil(v.GetYear(), v.GetMonth(), v.GetDay()) * 86400 + v.GetHour() * 3600 +
                          v.GetMinute() * 60 + v.GetSecond();
    EXPECT_EQ(local - tm.tm_gmtoff, s);
    // Taken from the local count, not from s, because the weekday and day of year belong to the
    // local date. The first supported second is still 31 December 1600 in New York, with day of
    // year 365.
    Civil c = CivilFromSeconds(local);
    EXPECT_EQ(v.GetDayOfWeek(), c.wday);
    EXPECT_EQ(v.GetDayOfYear(), c.yday);
    // From this second on the constructor uses localtime_r directly, so the two must agree.
    // Earlier values use the zone rules of 1902 and may differ from it.
    if (s >= -2147483648LL) {
      std::tm ref;
      time_t t = s;
      localtime_r(&t, &ref);
      EXPECT_EQ(tm.tm_year, ref.tm_year);
      EXPECT_EQ(tm.tm_hour, ref.tm_hour);
      EXPECT_EQ(tm.tm_gmtoff, ref.tm_gmtoff);
    }
    DateTime back(DateTimeKind::Local);
    // The daylight flag is passed on because the hour repeated when summer time ends names two
    // different seconds, and the fields alone cannot tell them apart.
    back.FillDateTimes(v.GetYear(), v.GetMonth(), v.GetDay(), v.GetHour(), v.GetMinute(), v.GetSecond(), 0,
                       tm.tm_isdst);
    EXPECT_EQ(back.GetSeconds(), s);
  }
}

TEST_P(DateTimeInZone, MinuteAndNanosecondArithmetic) {
  DateTime v(DateTimeKind::Utc);
  v.FillDateTimes(2024, 1, 1, 0, 0, 0, 0, -1);
  // Borrows through every field: minute 59, hour 23 and day 0 of January, which the conversion
  // turns into 31 December 2023.
  v.DoAddMinutes(-1);
  ExpectFields(v, 2023, 12, 31, 23, 59, 0);
  EXPECT_EQ(v.GetSeconds(), 1704067140LL);

  v.DoAddMinutes(60LL * 24 * 366);  // across the leap day of 2024
  ExpectFields(v, 2024, 12, 31, 23, 59, 0);

  DateTime n(DateTimeKind::Utc, 1704067200LL, 0);
  // No whole second carries, so the fields and seconds stay as they were.
  n.DoAddNanoseconds(999, false);
  EXPECT_EQ(n.GetNanoseconds(), 999);
  EXPECT_EQ(n.GetSeconds(), 1704067200LL);
  ExpectFields(n, 2024, 1, 1, 0, 0, 0);

  // 999 - 1000 = -1 wraps to 999999999 and carries -1 second, which forces the fields to be
  // recomputed.
  n.DoAddNanoseconds(-1000, false);  // borrows one second
  EXPECT_EQ(n.GetNanoseconds(), 999999999);
  EXPECT_EQ(n.GetSeconds(), 1704067199LL);
  ExpectFields(n, 2023, 12, 31, 23, 59, 59);
}

TEST_P(DateTimeInZone, MillisecondsAndDifferences) {
  struct Case {
    long long seconds;
    int ns;
    long long add_ms;
    long long want_seconds;
    int want_ns;
  };
  // In the fourth row 500 ms + 500 ms carries one second on top of 61, and the 62 seconds become
  // one minute and two seconds.
  const Case cases[] = {
      {1704067199LL, 999000000, 1, 1704067200LL, 0},          // carries into the new year
      {1704067200LL, 123456, 1, 1704067200LL, 1123456},       // keeps sub-millisecond part
      {1704067200LL, 0, -1, 1704067199LL, 999000000},         // borrows
      {1704067200LL, 500000000, 61500, 1704067262LL, 0},      // carries into minutes
      {1704067200LL, 0, -86400000LL * 365, 1672531200LL, 0},  // a whole year back
      {-2147483648LL, 0, -1000, -2147483649LL, 0},            // into the substitute range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add_ms);
    DateTime v(DateTimeKind::Utc, c.seconds, c.ns);
    DateTime start = v;
    EXPECT_EQ(&v.AddMilliseconds(c.add_ms), &v);
    EXPECT_EQ(v.GetSeconds(), c.want_seconds);
    EXPECT_EQ(v.GetNanoseconds(), c.want_ns);
    Civil civil = CivilFromSeconds(c.want_seconds);
    ExpectFields(v, civil.year, civil.month, civil.day, civil.hour, civil.minute, civil.second);
    EXPECT_EQ(v - start, c.add_ms);
    EXPECT_EQ(start - v, -c.add_ms);
  }
  // The nanosecond difference is truncated toward zero.
  EXPECT_EQ(DateTime(DateTimeKind::Utc, 10, 0) - DateTime(DateTimeKind::Utc, 9, 1500000), 999);
  // The seconds give -1000 ms and the nanoseconds 1.5 ms, cut to 1, so the result is -999. Below,
  // a difference of 999999 ns is cut to 0 and leaves the full 1000.
  EXPECT_EQ(DateTime(DateTimeKind::Utc, 9, 1500000) - DateTime(DateTimeKind::Utc, 10, 0), -999);
  EXPECT_EQ(DateTime(DateTimeKind::Utc, 10, 0) - DateTime(DateTimeKind::Utc, 9, 999999), 1000);
  EXPECT_EQ(DateTime(DateTimeKind::Utc, 5, 1500000).GetMillisecond(), 1);

  DateTime invalid(DateTimeKind::Utc);
  // The marker is the smallest 64-bit integer, not a time, so the addition must leave the value
  // untouched.
  invalid.AddMilliseconds(1000);
  ExpectInvalid(invalid);
}

TEST_P(DateTimeInZone, NowIsLocalWithWholeMilliseconds) {
  // The precise clock: time() reads a coarse one that may lag behind by a tick.
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  DateTime now = DateTime::Now();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_EQ(now.GetKind(), DateTimeKind::Local);
  EXPECT_EQ(now.GetNanoseconds() % 1000000, 0);
  // Clock readings on both sides bound the result, so a second that ticks over during the test
  // does no harm.
  EXPECT_GE(now.GetSeconds(), before.tv_sec);
  EXPECT_LE(now.GetSeconds(), after.tv_sec);
  std::tm ref;
  // The reference hour comes from the value's own seconds, not from a new clock reading that might
  // already be in the next hour.
  time_t t = now.GetSeconds();
  localtime_r(&t, &ref);
  EXPECT_EQ(now.GetHour(), ref.tm_hour);
}

}  // namespace
