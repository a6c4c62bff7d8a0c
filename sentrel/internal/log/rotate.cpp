/*
 * Appends to a log file and, when the next write would overfill it, renames it to a time-stamped
 * backup and starts afresh. Write runs under mu_, which guards fd_ and size_, and goes through
 * OpenExistingOrNew, Rotate and OpenNew as needed. Opening and rotating also call Mill, which
 * wakes one background thread that deletes and compresses backups. The mill flags have their own
 * lock, mill_mu_, taken while mu_ is held and not the other way round, so slow clean-up does not
 * hold up writers. That thread reads opts_ without a lock, so opts_ must stay unchanged after
 * construction.
 */
#include "sentrel/internal/log/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace sentrel::log {

namespace {
constexpr int64_t kMegabyte = 1024 * 1024;
// Used both to write and to read back the stamp, so a change here makes existing backups unknown
// to the clean-up. The result is 19 characters long; the milliseconds are added separately.
constexpr const char* kBackupTimeFormat = "%Y-%m-%dT%H-%M-%S";

Err SysErr(const std::string& op, const std::string& path, int err) {
  return Err::New(op + " " + path + ": " + std::strerror(err));
}

std::string DirOf(const std::string& f) {
  auto s = f.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : f.substr(0, s);
}
std::string BaseOf(const std::string& f) {
  auto s = f.rfind('/');
  return s == std::string::npos ? f : f.substr(s + 1);
}
// "monitoring.log" -> ("monitoring-", ".log")
std::pair<std::string, std::string> PrefixAndExt(const std::string& filename) {
  // Directories are stripped first, so a dot in a directory name is not taken for an extension.
  // Only the last dot counts: "a.b.log" gives "a.b-" and ".log", and "app" gives "app-" and "".
  std::string base = BaseOf(filename);
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string prefix = base.substr(0, base.size() - ext.size()) + "-";
  return {prefix, ext};
}

// Works upwards until it meets a directory that exists, then creates the missing ones on the way
// back. EEXIST is accepted because another process may create the directory between stat and
// mkdir.
Err MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Err() : Err::New("mkdir " + dir + ": not a directory");
  }
  if (auto e = MkdirAll(DirOf(dir), mode)) return e;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysErr("mkdir", dir, errno);
  return {};
}

// Reads the UTC time in a rotated file's name; false when the name is not one of ours.
bool TimeFromName(const std::string& name, const std::string& prefix, const std::string& ext,
                  std::chrono::system_clock::time_point& out) {
  // Also keeps the length in the substr below from wrapping when prefix and extension overlap in a
  // short name.
  if (name.size() <= prefix.size() + ext.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  std::string ts = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  // 2006-01-02T15-04-05.000
  if (ts.size() != 23 || ts[19] != '.') return false;
  std::tm tm{};
  const char* end = strptime(ts.c_str(), kBackupTimeFormat, &tm);
  // strptime accepts shorter fields, so it must be seen to stop exactly at the dot.
  if (!end || end != ts.c_str() + 19) return false;
  int ms = 0;
  for (int i = 20; i < 23; ++i) {
    if (ts[i] < '0' || ts[i] > '9') return false;
    ms = ms * 10 + (ts[i] - '0');
  }
  // timegm reads the fields as UTC, as BackupName wrote them; mktime would shift the age by the
  // local offset.
  out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

struct LogInfo {
  std::chrono::system_clock::time_point ts;
  std::string name;
};
}  // namespace

std::string RotatingFile::BackupName(const std::string& filename, std::chrono::system_clock::time_point t) {
  auto [prefix, ext] = PrefixAndExt(filename);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, which is upwards before 1970. Half a second before the epoch
  // becomes 0, is moved to -1 s and leaves 500 ms, so the fraction stays within 0 to 999.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, kBackupTimeFormat, &tm);
  std::string stamp(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  stamp += frac;
  std::string dir = DirOf(filename);
  std::string base = prefix + stamp + ext;
  return BaseOf(filename) == filename ? base : dir + "/" + base;
}

// Opens nothing; the file and its directory are first touched by Write.
RotatingFile::RotatingFile(RotateOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
}

// The thread is joined before the members it uses go away, and without holding mill_mu_, which the
// loop needs in order to see the stop flag. A clean-up already requested is still carried out.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lk(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::system_clock::time_point RotatingFile::Now() const { return opts_.now(); }

// A negative size gives a negative limit, so even an empty write (0 > -1048576) is refused. The
// 64-bit product keeps sizes from 2048 MB up from overflowing int.
int64_t RotatingFile::MaxBytes() const {
  int64_t mb = opts_.maxSizeMB == 0 ? 100 : opts_.maxSizeMB;
  return mb * kMegabyte;
}

Err RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  int64_t len = static_cast<int64_t>(bytes.size());
  if (len > MaxBytes()) {
    return Err::New("write length " + std::to_string(len) + " exceeds maximum file size " + std::to_string(MaxBytes()));
  }
  if (fd_ < 0) {
    if (auto e = OpenExistingOrNew(bytes.size())) return e;
  }
  // Filling the file exactly is allowed: 1048575 + 1 stays, one byte more rotates. A single
  // rotation is enough, since the length was checked against the maximum above.
  if (size_ + len > MaxBytes()) {
    if (auto e = Rotate()) return e;
  }
  // write may take only part of the bytes. Each part is counted at once, so size_ stays right even
  // if a later part fails.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", opts_.filename, errno);
    }
    size_ += n;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Leaves the object usable: the next Write opens the file again. The clean-up thread keeps running
// until destruction.
Err RotatingFile::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? Err() : SysErr("close", opts_.filename, errno);
}

Err RotatingFile::OpenExistingOrNew(std::size_t writeLen) {
  Mill();
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return SysErr("stat", opts_.filename, errno);
  }
  // Stricter than the test in Write: a file found on opening rotates even when it would just reach
  // the limit, as with 1048573 + 3 bytes.
  if (st.st_size + static_cast<int64_t>(writeLen) >= MaxBytes()) return Rotate();
  int fd = ::open(opts_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // An existing file we cannot append to is replaced by a new one.
    return OpenNew();
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Expects fd_ to be closed already, because it overwrites it without closing. An existing file is
// moved aside first, so O_TRUNC does not destroy its content.
Err RotatingFile::OpenNew() {
  if (auto e = MkdirAll(DirOf(opts_.filename), 0755)) return e;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = BackupName(opts_.filename, Now());
    if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) {
      return SysErr("can't rename log file", opts_.filename, errno);
    }
  }
  int fd = ::open(opts_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysErr("can't open new logfile", opts_.filename, errno);
  // The mode of the old file is kept even where the umask would narrow it.
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

Err RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If OpenNew fails, the object is left in the closed state and the next Write tries to open
    // again.
    fd_ = -1;
  }
  if (auto e = OpenNew()) return e;
  Mill();
  return {};
}

// Starts the thread on first use. Requests made during a run merge into one flag and lead to a
// single further run.
void RotatingFile::Mill() {
  std::lock_guard lk(mill_mu_);
  if (!mill_thread_.joinable()) mill_thread_ = std::thread([this] { MillLoop(); });
  mill_pending_ = true;
  mill_cv_.notify_all();
}

void RotatingFile::MillLoop() {
  std::unique_lock lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, [&] { return mill_pending_ || mill_stop_; });
    if (mill_stop_ && !mill_pending_) return;
    // Cleared before the run, not after, so a request arriving meanwhile is kept for another
    // round.
    mill_pending_ = false;
    mill_running_ = true;
    lk.unlock();
    MillRunOnce();
    lk.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
    if (mill_stop_ && !mill_pending_) return;
  }
}

void RotatingFile::WaitMill() {
  std::unique_lock lk(mill_mu_);
  // mill_running_ covers the time when the request is cleared but its work is still going on.
  // Without a thread there is nothing to wait for.
  mill_cv_.wait(lk, [&] { return (!mill_pending_ && !mill_running_) || !mill_thread_.joinable(); });
}

void RotatingFile::MillRunOnce() {
  if (opts_.maxBackups == 0 && opts_.maxAgeDays == 0 && !opts_.compress) return;
  const std::string dir = DirOf(opts_.filename);
  auto [prefix, ext] = PrefixAndExt(opts_.filename);
  std::vector<LogInfo> files;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    // lstat keeps symbolic links out, along with directories.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::chrono::system_clock::time_point ts;
    if (TimeFromName(name, prefix, ext, ts) || TimeFromName(name, prefix, ext + ".gz", ts)) {
      files.push_back({ts, name});
    }
  }
  ::closedir(d);
  // Newest first, which the count limit below relies on.
  std::stable_sort(files.begin(), files.end(), [](const LogInfo& a, const LogInfo& b) { return a.ts > b.ts; });

  std::vector<LogInfo> remove, compress;
  if (opts_.maxBackups > 0 && static_cast<std::size_t>(opts_.maxBackups) < files.size()) {
    std::vector<std::string> preserved;
    std::vector<LogInfo> remaining;
    for (auto& f : files) {
      // A file and its compressed form count once.
      std::string fn = f.name;
      if (fn.size() > 3 && fn.compare(fn.size() - 3, 3, ".gz") == 0) fn.resize(fn.size() - 3);
      if (std::find(preserved.begin(), preserved.end(), fn) == preserved.end()) preserved.push_back(fn);
      // With maxBackups 1 and the files A.log, A.log.gz and older B.log, both A entries leave one
      // preserved name; B makes it two and is removed.
      if (preserved.size() > static_cast<std::size_t>(opts_.maxBackups)) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (opts_.maxAgeDays > 0) {
    // An injected clock is therefore called from the clean-up thread as well as from the writing
    // one.
    auto cutoff = Now() - std::chrono::hours(24) * opts_.maxAgeDays;
    std::vector<LogInfo> remaining;
    for (auto& f : files) {
      if (f.ts < cutoff) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (opts_.compress) {
    for (auto& f : files) {
      if (f.name.size() < 3 || f.name.compare(f.name.size() - 3, 3, ".gz") != 0) compress.push_back(f);
    }
  }
  for (auto& f : remove) ::unlink((dir + "/" + f.name).c_str());
  for (auto& f : compress) {
    std::string fn = dir + "/" + f.name;
    (void)GzipFile(fn, fn + ".gz");
  }
}

// src is deleted only after dst has been written and closed without error. On failure after dst is
// opened, dst is removed and src stays, so a later clean-up can try again.
Err GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysErr("failed to open log file", src, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return SysErr("failed to stat log file", src, e);
  }
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return SysErr("failed to open compressed log file", dst, e);
  }
  ::fchmod(out, st.st_mode & 07777);
  gzFile gz = gzdopen(out, "wb");
  Err err;
  if (!gz) {
    ::close(out);
    err = Err::New("gzdopen failed for " + dst);
  } else {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = SysErr("read", src, errno);
        break;
      }
      if (n == 0) break;
      if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
        err = Err::New("gzip write failed for " + dst);
        break;
      }
    }
    // Runs after a failed write too, because it also closes the descriptor given to gzdopen.
    // Buffered data is flushed here, so a full disk may show only now; an earlier error is kept.
    if (gzclose(gz) != Z_OK && !err) err = Err::New("gzip close failed for " + dst);
  }
  ::close(in);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return SysErr("remove", src, errno);
  return {};
}

}  // namespace sentrel::log
