// A restore stream comes from a backup store that may be damaged or forged: the chunk processor
// must refuse it cleanly, whatever its chunks, sizes and records say, and leave nothing outside
// the target's name.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/file/backup_framing.h"
#include "core/file/memory_file.h"
#include "core/file/unix/posix_backup.h"
#include "core/file/unix/posix_dir.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/restore_fuzz.XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) return std::string("/nonexistent");
    // Plain storage: the exit handler runs after the strings are gone.
    static char made_path[4096];
    std::snprintf(made_path, sizeof made_path, "%s", made);
    std::atexit([] { ::rmdir(made_path); });
    return std::string(made);
  }();
  return folder;
}

// Flags such as immutable would keep the entry from going away.
void Remove(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      int flags = 0;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      ::close(fd);
    }
  }
  if (S_ISDIR(st.st_mode)) {
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const unsigned short kName[] = {'t', 0};
  std::unique_ptr<Common::MemoryFile> stream(CreateMemoryFile());
  size_t written = 0;
  if (size != 0) stream->Write(data, size, written);
  stream->Seek(0);
  BackupFraming::ChunkReader reader(stream.get());
  restore_file_params params;
  params.reader = &reader;
  posix_dir dir(Folder());
  Common::String path = Common::ToString(Folder());
  Common::Error result = PosixRestoreFile(&dir, path.c_str(), kName, params);
  struct stat st {};
  const bool exists = ::lstat((Folder() + "/t").c_str(), &st) == 0;
  // A failed restore leaves no file, link or node behind (a folder may stay: it may be filled).
  if (!result.IsSuccess() && exists && !S_ISDIR(st.st_mode)) __builtin_trap();
  Remove(Folder() + "/t");
  return 0;
}
