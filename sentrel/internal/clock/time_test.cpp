/*
 * Pins the text forms, the accepted layouts, stored integers and local-day arithmetic with fixed
 * instants, so that results don't depend on the current time. Most checks compare formatted text,
 * which covers the instant and its offset together. The local-zone test first sets TZ for the
 * whole process through a guard that puts the old value back when the test ends.
 */
#include "sentrel/internal/clock/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace sentrel::clock {
namespace {

// Sets the process's zone for one scope. The environment is shared by the whole process, so
// nothing else may rely on TZ while a guard lives.
struct ZoneGuard {
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    // Remembered apart from the text, because an unset TZ and an empty one are different settings.
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv gave.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_;
  std::string old_;
};

TEST(TimeFormat, SqlAndRfc3339FormsDropZeroFractionAndCarryTheOffset) {
  const Time t{1714557600, 0, 2 * 3600};  // 2024-05-01T10:00:00Z
  EXPECT_EQ(FormatSQL(t), "2024-05-01 12:00:00+02:00");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T12:00:00+02:00");
  // The same zero offset is +00:00 in the SQL form and Z in the RFC 3339 one.
  EXPECT_EQ(FormatSQL(Time::Unix(1714557600, 500000000)), "2024-05-01 10:00:00.5+00:00");
  EXPECT_EQ(FormatRFC3339(Time::Unix(1714557600, 123456789)), "2024-05-01T10:00:00.123456789Z");
  EXPECT_EQ(FormatSQL(Time{1714557600, 0, -(5 * 3600 + 30 * 60)}), "2024-05-01 04:30:00-05:30");
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  // Years of other widths, and the longest form: every field at once.
  EXPECT_EQ(FormatRFC3339(Time{253402300801, 123456789, 23 * 3600 + 59 * 60}), "10000-01-01T23:59:01.123456789+23:59");
  // Year 0 exists in this calendar and is a leap year, so the start of year -1 lies 731 days
  // before the zero time.
  EXPECT_EQ(FormatRFC3339(Time{-62198755200, 0, 0}), "-1-01-01T00:00:00Z");
}

TEST(TimeParse, AcceptedLayouts) {
  struct Case {
    const char* text;
    const char* rfc;  // nullptr: no layout fits
  };
  // Refused texts matter as much as accepted ones: values such as 24:00:00 or February 30 must not
  // be carried over, and a tenth fraction digit is cut off without rounding.
  const Case cases[] = {
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00.250+02:00", "2024-05-01T10:00:00.25+02:00"},
      {"2024-05-01T10:00:00-07:00", "2024-05-01T10:00:00-07:00"},
      {"2024-05-01 10:00:00.1234567891", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01 10:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T9:05", "2024-05-01T09:05:00Z"},
      {"2024-05-01", "2024-05-01T00:00:00Z"},
      {"2024-05-01 00:00:00+02:00", "2024-05-01T00:00:00+02:00"},
      // The layout the stores write, at the edges of each field.
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
      {"0000-02-29T00:00:00", "0000-02-29T00:00:00Z"},
      {"2023-02-29 10:00:00", nullptr},
      {"2024-04-31 10:00:00", nullptr},
      {"2024-00-01 10:00:00", nullptr},
      {"2024-05-00 10:00:00", nullptr},
      {"2024-05-01 10:60:00", nullptr},
      {"2024-05-01 10:00:60", nullptr},
      {"2024-05-01 1x:00:00", nullptr},
      {"2024-05-01_10:00:00", nullptr},
      {"2024-02-30", nullptr},
      {"2024-13-01", nullptr},
      {"2024-05-01 24:00:00", nullptr},
      {"2024-05-01 10:00+02:00", nullptr},
      {"2024-05-01 10:00:00 extra", nullptr},
      {"2024/05/01", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
      {"2024-05-01 10:00:00ZZ", nullptr},
  };
  for (const auto& c : cases) {
    // The list routes' conversion gives the same text, the zero time where nothing fits.
    EXPECT_EQ(RFC3339FromSQL(c.text), c.rfc ? c.rfc : "0001-01-01T00:00:00Z") << c.text;
    auto t = ParseSQL(c.text);
    if (!c.rfc) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      // An assertion rather than an expectation, since the next line dereferences the result.
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(FormatRFC3339(*t), c.rfc) << c.text;
    }
  }
}

TEST(TimeParse, RoundTripsTheBoundForm) {
  const Time t{1714557600, 120000000, 3600};
  auto back = ParseSQL(FormatSQL(t));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equal(t));
  // Equal ignores the zone, so the offset needs its own check.
  EXPECT_EQ(back->offset, 3600);
}

TEST(TimeStoredInteger, SecondsOrMillisecondsBeyondTenToTheTwelve) {
  EXPECT_EQ(FormatRFC3339(FromStoredInteger(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(FromStoredInteger(1700000000123)), "2023-11-14T22:13:20.123Z");
  // The limit itself still reads as seconds, hence the distant year; only larger values are
  // milliseconds.
  EXPECT_EQ(FormatRFC3339(FromStoredInteger(1000000000000)), "33658-09-27T01:46:40Z");
}

TEST(LocalZone, MidnightAndCalendarDaysAcrossDaylightSaving) {
  ZoneGuard tz("Europe/Berlin");
  // 2024-03-31 12:00 local is after the spring change (CEST, +02:00).
  const Time noon = InLocal(1711879200);
  EXPECT_EQ(FormatSQL(noon), "2024-03-31 12:00:00+02:00");
  const Time midnight = LocalMidnight(noon);
  // Clocks change at 02:00 that day, so its midnight still has the winter offset although noon has
  // the summer one.
  EXPECT_EQ(FormatSQL(midnight), "2024-03-31 00:00:00+01:00");
  // Seven calendar days back keeps the local clock time, in that day's offset.
  EXPECT_EQ(FormatSQL(AddLocalDays(midnight, -7)), "2024-03-24 00:00:00+01:00");
  // Only 23 hours later: adding 86400 seconds would give 01:00.
  EXPECT_EQ(FormatSQL(AddLocalDays(midnight, 1)), "2024-04-01 00:00:00+02:00");
  // January, February and March of a leap year: 31 + 29 + 31.
  EXPECT_EQ(Breakdown(noon).yday, 91);
}

}  // namespace
}  // namespace sentrel::clock
