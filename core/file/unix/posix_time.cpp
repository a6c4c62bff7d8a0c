/*
 * Reads the system clock and the local zone's offset in milliseconds, and splits a millisecond
 * count into the seconds and microseconds of a timeval.
 */
#include "core/file/unix/posix_time.h"

#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "core/file/unix/posix_dir.h"

int64_t CurrentTime() {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t TimeZoneBias() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // tm_gmtoff counts seconds east of UTC, so the bias is negative there: UTC+1 gives -3600000.
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

struct timeval TimevalFromMilliseconds(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(rest * 1000);
  return tv;
}
