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
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}
