// The small state files the stand-ins keep for a user (defaults, domain records, journals):
// where a user's files go, which names may become file names, and files that readers see
// either whole and old or whole and new (written beside the target and renamed over it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace StandinFiles {

// $HOME, else the home folder of the process's user; "" when there is none.
std::string HomeFolder();

// A name that may stand as one file name: 1 to max_size of letters, digits, '.', '-' and '_',
// not starting with '.'.
bool IsPlainName(const std::string& name, std::size_t max_size);

// Writes the content to a fresh file in the target's folder with the given mode, flushes it
// to disk and renames it over the target. False (and errno set) when any step failed; the
// target is then as it was.
[[nodiscard]] bool WriteAtomically(const std::string& path, const std::string& content, mode_t mode);

// The whole file, when it is a regular file (links are not followed) of at most max_size
// bytes; none otherwise.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t max_size);

// Appends the line with one write, so that lines of concurrent writers never interleave; the
// file is made with mode 0600 when missing, and a link in its place is not followed.
[[nodiscard]] bool AppendLine(const std::string& path, const std::string& line);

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
