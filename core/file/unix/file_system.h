// What kind of file system holds a path, and whether it can hold links: asked of the mount table
// first and of statfs where the mount table cannot answer (a chroot whose mounts lie outside it).
#pragma once

#include <sys/vfs.h>

#include <string>

namespace FileUnix {

// The type name of a statfs f_type ("ext4", "tmpfs", "vfat", ...); empty for a type this table
// does not know. ext2, ext3 and ext4 share one number and are all named "ext4".
std::string FileSystemTypeName(unsigned long f_type);

// The type of the file system that holds `path`: the mount table's name for it, else the statfs
// type's name. False (with errno set) when neither answers.
[[nodiscard]] bool FileSystemTypeOf(const char* path, std::string& type);

// Whether the file system holding `folder` can hold hard and symbolic links. Linux answers EPERM
// both for a file system without them and for a refusal by permission; this tells the two apart.
struct LinkSupport {
  bool hard = true;
  bool symbolic = true;
};
LinkSupport LinkSupportOf(const char* folder);

namespace Testing {
// Seams for tests: the mount table file (default /proc/self/mountinfo) and the statfs call.
// Null restores the default.
void SetMountInfoPath(const char* path);
void SetStatfs(int (*call)(const char* path, struct statfs* out));
}  // namespace Testing

}  // namespace FileUnix
