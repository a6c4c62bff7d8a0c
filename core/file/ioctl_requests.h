// The layouts of the extension requests of this system. Each field starts on an 8-byte boundary
// after the code word, except where two 32-bit values share one slot.
#pragma once

#include <cstdint>

#include "core/file/file.h"

// "GUFL": ext2-style flags of an open file (out, preset 0). No file of this system answers it.
struct ioctl_get_ext2_flags {
  ioctl_argument head{IoctlCode("GUFL")};
  uint32_t flags = 0;
};

// "GMUF" / "SMUF": BSD flags of an open file (out / in).
struct ioctl_file_flags {
  ioctl_argument head;
  uint32_t flags = 0;
};

// "GMFN" / "SMFN": BSD flags of a named entry of a directory (out preset 0 / in).
struct ioctl_named_flags {
  ioctl_argument head;
  const unsigned short* name = nullptr;
  uint32_t flags = 0;
};

// "SFTM": times of an open file, milliseconds since 1970-01-01 UTC (creation time not used here).
struct ioctl_file_times {
  ioctl_argument head{IoctlCode("SFTM")};
  int64_t modification = 0;
  int64_t creation = 0;
  int64_t access = 0;
};

// "STME": the same for a named entry of a directory.
struct ioctl_named_times {
  ioctl_argument head{IoctlCode("STME")};
  const unsigned short* name = nullptr;
  int64_t modification = 0;
  int64_t creation = 0;
  int64_t access = 0;
};

// "SDAT": deallocates a byte range of an open file.
struct ioctl_deallocate {
  ioctl_argument head{IoctlCode("SDAT")};
  int64_t offset = 0;
  int64_t length = 0;
};

// "GSEC": physical 512-byte sector of the current position.
struct ioctl_sector {
  ioctl_argument head{IoctlCode("GSEC")};
  int64_t first_sector = 0;
  int64_t sector_count = 0;
  uint8_t flag = 0;
};

// "UIOC": a device request passed through to the descriptor.
struct ioctl_passthrough {
  ioctl_argument head{IoctlCode("UIOC")};
  int32_t request = 0;
  void* argument = nullptr;
  int32_t result = 0;
  int32_t error = 0;
};

// "GSYP": the device that holds a directory.
struct ioctl_device_of_path {
  ioctl_argument head{IoctlCode("GSYP")};
  uint64_t reserved[2] = {0, 0};
  const unsigned short* path = nullptr;
  uint32_t major = 0;
  uint32_t minor = 0;
};

// "GFST": the upper-cased type name of a directory's file system, with its terminator.
struct ioctl_fs_type {
  ioctl_argument head{IoctlCode("GFST")};
  unsigned short name[16] = {0};
};

static_assert(sizeof(ioctl_file_flags) == 16);
static_assert(sizeof(ioctl_named_flags) == 24);
static_assert(sizeof(ioctl_passthrough) == 32);
static_assert(sizeof(ioctl_device_of_path) == 40);
