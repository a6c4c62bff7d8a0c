#pragma once
// Instants with the zone offset they are shown in. The stores keep times as text in their own
// zone ("2024-05-01 00:00:00+02:00") and hand them to clients as RFC 3339; both forms and the
// local-zone arithmetic of the counters (local midnight, calendar days) live here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::clock {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time, year 1, January 1.
  std::int64_t sec = -62135596800;
  std::int32_t nsec = 0;
  // The zone the time is shown in, seconds east of UTC.
  std::int32_t offset = 0;

  static Time Unix(std::int64_t sec, std::int32_t nsec = 0) { return Time{sec, nsec, 0}; }
  bool IsZero() const { return sec == -62135596800 && nsec == 0; }
  // Same instant (the zone does not matter).
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  // Unix milliseconds, for durations between instants.
  std::int64_t UnixMilli() const { return sec * 1000 + nsec / 1000000; }
};

// The calendar breakdown of a time in its own zone.
struct Civil {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int yday = 1;  // 1..366
};
Civil Breakdown(const Time& t);
// The instant of a civil time at a fixed offset (fields out of range are carried over).
Time FromCivil(const Civil& c, std::int32_t nsec, std::int32_t offset);

// "2024-05-01 10:00:00.5+02:00": fraction only when not zero, trailing zeros dropped.
std::string FormatSQL(const Time& t);
// "2024-05-01T10:00:00.5+02:00", with Z for a zero offset.
std::string FormatRFC3339(const Time& t);
// The room the forms above take at most: a year of up to 11 characters with its sign, 15 of
// date and clock, 10 of fraction, 6 of zone.
inline constexpr std::size_t kMaxTimeText = 48;
// FormatRFC3339 into out (kMaxTimeText bytes), for writers that put many times into one text;
// gives the end of what it wrote.
char* FormatRFC3339To(const Time& t, char* out);
// The stored layouts, tried in order (date and time with fraction and offset, with T or a
// blank; without offset; hh:mm:ss; hh:mm; the date alone); one trailing Z is dropped first.
// Without an offset the text is UTC. Nothing when no layout fits.
std::optional<Time> ParseSQL(std::string_view text);
// FormatRFC3339 of the stored text read by ParseSQL, the zero time when it does not read: the
// list routes turn every stored time into this form, and the layout the stores write converts
// field by field.
std::string RFC3339FromSQL(std::string_view text);
// The same into out (kMaxTimeText bytes); gives the end of what it wrote.
char* RFC3339FromSQLTo(std::string_view text, char* out);
// An integer read from a time column: Unix seconds, or milliseconds beyond 10^12.
Time FromStoredInteger(std::int64_t v);

// The process's local zone (TZ), as the counters' days are local days.
Time InLocal(std::int64_t sec, std::int32_t nsec = 0);
Time InLocal(const Time& t);
// Local 00:00:00 of the day of t.
Time LocalMidnight(const Time& t);
// The same local clock time `days` calendar days later (earlier when negative).
Time AddLocalDays(const Time& t, int days);

}  // namespace sentrel::clock
