// The control requests of the storage client's directories, iterators and files. Fields start
// at byte 8, 16 and 24 of the request.
#pragma once

#include <cstdint>

#include "core/file/file.h"
#include "standin/quarry_client/quarry_client.h"

struct ar_io_dir;

namespace Quarry {

// "ISFI": bit 0 of the current entry's flag byte (out).
struct IoctlIsFile {
  ioctl_argument head{IoctlCode("ISFI")};
  uint8_t isFile = 0;
};

// "EDFL": clears the directory's last error.
struct IoctlClearError {
  ioctl_argument head{IoctlCode("EDFL")};
};

// "ARIO": an archive-I/O directory on this directory (out, owned by the caller).
struct IoctlArchiveDir {
  ioctl_argument head{IoctlCode("ARIO")};
  ar_io_dir* handle = nullptr;
};

// "ADVS": the range a reader is about to read sequentially (advice 1).
struct IoctlAdvise {
  ioctl_argument head{IoctlCode("ADVS")};
  int64_t offset = 0;
  int64_t length = 0;
  int32_t advice = 1;
};

// "3LCK": command 1 drops the file's lock.
struct IoctlLock {
  ioctl_argument head{IoctlCode("3LCK")};
  uint32_t command = 1;
};

// "PRED": the file's positional-read interface (out).
struct IoctlPread {
  ioctl_argument head{IoctlCode("PRED")};
  class pread_file* file = nullptr;
};

// "SHLS": punches count holes.
struct IoctlPunchHoles {
  ioctl_argument head{IoctlCode("SHLS")};
  uint32_t count = 0;
  const quarry_hole* holes = nullptr;
};

// "SDAT": punches one hole.
struct IoctlPunchHole {
  ioctl_argument head{IoctlCode("SDAT")};
  quarry_hole hole{};
};

static_assert(sizeof(IoctlIsFile) == 16);
static_assert(sizeof(IoctlPunchHoles) == 24);
static_assert(sizeof(IoctlPunchHole) == 24);
static_assert(sizeof(IoctlAdvise) == 32);

}  // namespace Quarry
