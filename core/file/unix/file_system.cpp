/*
 * Tells the type name of the file system behind a path and which links it can hold. The name is
 * looked for in the mount table first; when no mount matches, the statfs number is looked up in a
 * fixed table. Link support goes by the statfs number alone, with pathconf as a second opinion.
 * Two process-wide pointers redirect the mount table file and the statfs call, and null stands for
 * the real one. They are plain variables without a lock, so set them before other threads ask.
 */
#include "core/file/unix/file_system.h"

#include <unistd.h>

#include <cerrno>

#include "core/file/unix/mount_table.h"

namespace FileUnix {

namespace {

struct TypeName {
  unsigned long f_type;
  const char* name;
  bool hard_links;
  bool symbolic_links;
};

// From the kernel's file-system magic numbers; the link columns say what the Linux driver can
// create.
constexpr TypeName kTypes[] = {
    {0xEF53, "ext4", true, true},          {0x58465342, "xfs", true, true},       {0x9123683E, "btrfs", true, true},
    {0xF2F52010, "f2fs", true, true},      {0x2FC12FC1, "zfs", true, true},       {0x01021994, "tmpfs", true, true},
    {0x858458F6, "ramfs", true, true},     {0x794C7630, "overlay", true, true},   {0x65735546, "fuse", true, true},
    {0x6969, "nfs", true, true},           {0xFF534D42, "cifs", true, true},      {0xFE534D42, "smb3", true, true},
    {0x01021997, "9p", true, true},        {0x73717368, "squashfs", true, true},  {0x9660, "iso9660", true, true},
    {0x15013346, "udf", true, true},       {0x4D44, "vfat", false, false},        {0x2011BAB0, "exfat", false, false},
    {0x5346544E, "ntfs", false, false},    {0x7366746E, "ntfs3", true, true},     {0x4244, "hfs", false, false},
    {0x482B, "hfsplus", true, true},       {0x9FA0, "proc", false, false},        {0x62656572, "sysfs", false, false},
    {0x1CD1, "devpts", false, false},      {0x63677270, "cgroup2", false, false}, {0x0027E0EB, "cgroup", false, false},
    {0x64626720, "debugfs", false, false}, {0x74726163, "tracefs", false, false}, {0x19800202, "mqueue", false, false},
    {0xCAFE4A11, "bpf", false, false},
};

// Null for an unlisted number; the callers turn that into an empty name or into the default link
// support.
const TypeName* Find(unsigned long f_type) {
  for (const auto& t : kTypes) {
    if (t.f_type == f_type) return &t;
  }
  return nullptr;
}

const char* g_mountinfo = nullptr;
int (*g_statfs)(const char*, struct statfs*) = nullptr;

int Statfs(const char* path, struct statfs* out) {
  return g_statfs != nullptr ? g_statfs(path, out) : ::statfs(path, out);
}

}  // namespace

std::string FileSystemTypeName(unsigned long f_type) {
  const TypeName* t = Find(f_type);
  return t != nullptr ? t->name : std::string();
}

bool FileSystemTypeOf(const char* path, std::string& type) {
  MountEntry mount;
  // The mount table is the finer source: an ext3 mount is named "ext3" there, while its number
  // 0xEF53 can only give "ext4".
  if (LookUpMount(path, mount, g_mountinfo != nullptr ? g_mountinfo : "/proc/self/mountinfo")) {
    type = mount.type;
    return true;
  }
  struct statfs fs {};
  if (Statfs(path, &fs) != 0) return false;
  // f_type is signed, so on a 32-bit system a number such as 0x9123683E would be negative; the
  // cast makes it equal to the table's value again.
  type = FileSystemTypeName(static_cast<unsigned long>(fs.f_type));
  if (type.empty()) {
    errno = ENOTSUP;  // a type without a name: not supported, rather than not found
    return false;
  }
  return true;
}

LinkSupport LinkSupportOf(const char* folder) {
  // Both kinds start as true, so a failed statfs or an unlisted type counts as able to hold links.
  // The pathconf check can only take symbolic links away, and it is left out under a replaced
  // statfs because it would ask the real system.
  LinkSupport support;
  struct statfs fs {};
  if (Statfs(folder, &fs) == 0) {
    if (const TypeName* t = Find(static_cast<unsigned long>(fs.f_type))) {
      support.hard = t->hard_links;
      support.symbolic = t->symbolic_links;
    }
  }
  // The C library knows some more file systems without symbolic links.
  if (g_statfs == nullptr && ::pathconf(folder, _PC_2_SYMLINKS) == 0) support.symbolic = false;
  return support;
}

namespace Testing {
void SetMountInfoPath(const char* path) { g_mountinfo = path; }
void SetStatfs(int (*call)(const char* path, struct statfs* out)) { g_statfs = call; }
}  // namespace Testing

}  // namespace FileUnix
