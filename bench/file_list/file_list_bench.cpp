// Lists one folder through the local directory's iterator and prints, per entry, what
// `find DIR -printf '%s %m %U %G %T@\n'` prints: size, permission bits, owner, group and
// modification time. bench/file-list.sh times it against find on the same folder.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/file/unix/posix_dir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  posix_dir dir(path);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) {
    std::fprintf(stderr, "cannot list %s\n", path.c_str());
    return 1;
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  uint64_t count = 0;
  for (; it->StoredError().IsSuccess(); it->Next()) {
    int64_t size = it->Size();
    uint32_t mode = it->UnixPermissions() & 07777;
    uint32_t owner = it->OwnerID();
    uint32_t group = it->GroupID();
    int64_t mtime = it->ModificationTime();
    std::printf("%" PRId64 " %o %u %u %" PRId64 ".%03" PRId64 "\n", size, mode, owner, group, mtime / 1000,
                mtime % 1000);
    ++count;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%" PRIu64 "\n", count);
  return 0;
}
