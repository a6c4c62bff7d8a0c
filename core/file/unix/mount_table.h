// The mount table of the running system, read from /proc/self/mountinfo: which file system
// holds a path, of what type, mounted from what source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace FileUnix {

struct MountEntry {
  unsigned int major = 0;  // device of the mounted file system (st_dev of its files)
  unsigned int minor = 0;
  std::string mount_point;  // unescaped
  std::string type;         // "ext4", "fuse.sshfs", ...
  std::string source;       // "/dev/sda1", "tmpfs", ... (unescaped)
};

// Parses the text of a mountinfo file. Malformed lines are skipped; never fails.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The entry whose mount point holds `path` (an absolute, canonical path): the longest mount point
// that is a prefix ending at a '/' boundary; among equal ones the last listed, which is the one
// mounted over the others. Null when none matches.
const MountEntry* FindMountFor(const std::vector<MountEntry>& table, std::string_view path);

// Reads the mount table (/proc/self/mountinfo unless told another file) and finds the mount that
// holds `path`, resolving links first. False when the table cannot be read or holds no matching
// mount (in a chroot the table lists mounts outside the new root).
[[nodiscard]] bool LookUpMount(const char* path, MountEntry& out, const char* mountinfo = "/proc/self/mountinfo");

}  // namespace FileUnix
