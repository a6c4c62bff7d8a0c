// The mount table comes from the kernel, but its paths and sources are chosen by whoever mounts;
// the parser and the lookup must hold up against any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/file/unix/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = FileUnix::ParseMountInfo(text);
  for (const auto& entry : table) {
    const FileUnix::MountEntry* found = FileUnix::FindMountFor(table, entry.mount_point);
    if (found == nullptr) __builtin_trap();  // every mount point lies inside some mount
  }
  FileUnix::FindMountFor(table, "/");
  FileUnix::FindMountFor(table, text.substr(0, 64));
  return 0;
}
