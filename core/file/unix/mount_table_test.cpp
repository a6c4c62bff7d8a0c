/*
 * Checks the parsing of mountinfo text and the choice of the mount for a path on a hand-written
 * table, without reading the running system's mounts. Both tests parse the same text, so a changed
 * line can affect either.
 */
#include "core/file/unix/mount_table.h"

#include <gtest/gtest.h>

namespace {

// Three of the nine lines must be dropped: "garbage line" has too few fields, "relative" does not
// begin with '/', and "/short" ends at its "-" without type and source.
const char kTable[] =
    "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:5 / /dev rw shared:2 - devtmpfs udev rw,size=10k\n"
    "25 22 0:40 / /mnt/with\\040space rw - tmpfs my\\040source rw\n"
    "26 22 0:41 / /mnt rw - tmpfs first rw\n"
    "27 22 0:42 / /mnt rw - xfs second rw\n"
    "garbage line\n"
    "28 22 0:43 / relative rw - tmpfs x rw\n"
    "29 22 0:44 / /short rw -\n";

TEST(MountTable, ParsesFieldsAndSkipsMalformedLines) {
  auto table = FileUnix::ParseMountInfo(kTable);
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[0].type, "ext4");
  EXPECT_EQ(table[0].source, "/dev/vda");
  EXPECT_EQ(table[0].major, 252u);
  EXPECT_EQ(table[2].source, "udev") << "optional fields before '-' are skipped";
  EXPECT_EQ(table[3].mount_point, "/mnt/with space");
  EXPECT_EQ(table[3].source, "my source");
}

TEST(MountTable, LongestMountPointAtAPathBoundaryWinsAndTheLastOfEqualOnes) {
  auto table = FileUnix::ParseMountInfo(kTable);
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "ext4"},
      {"/etc/passwd", "ext4"},
      {"/proc", "proc"},
      {"/proc/self", "proc"},
      {"/processes", "ext4"},
      {"/mnt/x", "xfs"},
      {"/mnt/with space/y", "tmpfs"},
  };
  // "/processes" shares its first letters with "/proc" but has no '/' after them, so it falls to
  // the root; "/mnt/x" gets the later of the two mounts on /mnt.
  for (const auto& c : cases) {
    const FileUnix::MountEntry* entry = FileUnix::FindMountFor(table, c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->type, c.type) << c.path;
  }
  EXPECT_EQ(FileUnix::FindMountFor(table, "relative"), nullptr);
}

}  // namespace
