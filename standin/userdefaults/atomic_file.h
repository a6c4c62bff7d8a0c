// Files that readers see either whole and old or whole and new: written beside the target
// and renamed over it. Shared by the stand-ins that keep small state files of a user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace StandinFiles {

// Writes the content to a fresh file in the target's folder with the given mode, flushes it
// to disk and renames it over the target. False (and errno set) when any step failed; the
// target is then as it was.
[[nodiscard]] bool WriteAtomically(const std::string& path, const std::string& content, mode_t mode);

// The whole file, when it is a regular file (links are not followed) of at most max_size
// bytes; none otherwise.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t max_size);

// Creates the folder and its missing parents; the folders made get the mode. False when the
// path is not a folder afterwards.
[[nodiscard]] bool MakeFolders(const std::string& path, mode_t mode);

// An exclusive lock on a lock file, held while the object lives: writers of one state file in
// several processes take turns. A lock that could not be taken leaves Held() false.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace StandinFiles
