// Time conversions of the local file system.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Milliseconds since 1970 as a timeval. Linux refuses a negative microsecond part, so a time
// before 1970 is split by floor division: -1500 ms is -2 s and 500000 us, the same instant.
struct timeval TimevalFromMilliseconds(int64_t ms);
