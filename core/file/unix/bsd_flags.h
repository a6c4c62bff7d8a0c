// BSD file flags (the st_flags word that stored files and peers carry) on Linux, where the
// nearest thing is the inode flags word of FS_IOC_GETFLAGS / FS_IOC_SETFLAGS.
#pragma once

#include <cstdint>

namespace FileUnix {

// The BSD flags with a Linux counterpart.
constexpr uint32_t kBsdNoDump = 0x00000001;           // UF_NODUMP
constexpr uint32_t kBsdUserImmutable = 0x00000002;    // UF_IMMUTABLE
constexpr uint32_t kBsdUserAppend = 0x00000004;       // UF_APPEND
constexpr uint32_t kBsdCompressed = 0x00000020;       // UF_COMPRESSED (read only)
constexpr uint32_t kBsdSystemImmutable = 0x00020000;  // SF_IMMUTABLE
constexpr uint32_t kBsdSystemAppend = 0x00040000;     // SF_APPEND

// Linux inode flags -> BSD flags. Linux immutable and append-only need privilege to change, so
// they read back as the system (SF_) flags.
uint32_t BsdFlagsFromLinux(uint32_t linux_flags);

// BSD flags -> the Linux inode flags word, keeping the bits of `current` that BSD cannot name.
// False when `bsd` holds a flag that has no Linux meaning.
bool LinuxFlagsFromBsd(uint32_t bsd, uint32_t current, uint32_t& linux_flags);

// The BSD flags of an open descriptor; a file system without inode flags has none (0).
// Returns 0 or an error number.
int GetBsdFlags(int fd, uint32_t& flags);
// Sets them. ENOTSUP for a flag without Linux meaning or a file system without inode flags
// (setting no flags there succeeds). Returns 0 or an error number.
int SetBsdFlags(int fd, uint32_t flags);

// The same for a named entry, not following a symbolic link (links have no flags on Linux).
int GetBsdFlagsOfPath(const char* path, uint32_t& flags);
int SetBsdFlagsOfPath(const char* path, uint32_t flags);

}  // namespace FileUnix
