/*
 * Writes text into numbered files, of which file 0 is the live one, and packs rotated files on a
 * background thread. Write divides its data where the size limit falls and has Rotate close,
 * renumber and reopen file 0, for size or for a new day. RenameFirstLog hands the file moved out
 * of place 0 to GzCompressor, whose thread takes the tasks in order and puts a packed copy in
 * place of each file it could pack. PlacementLock keeps renumbering and replacing apart, and
 * g_queueLock guards the queue and the state of the thread.
 */
#include "logging/txt_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "logging/assert.h"
#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/thread.h"

namespace Logging {

std::string TxtWriter::GenerateName(int n, bool fullPath) {
  std::string name = LogWriter::GenerateName(n, fullPath);
  // The suffix belongs to the place, not the content: a moved file is still plain text under this
  // name until the compressor has replaced it, and stays so if packing fails.
  if (n >= 1 && config_->Compression == LogScopeConfig::OLD) name += ".gz";
  return name;
}

int TxtWriter::ApplyConfig() {
  {
    std::lock_guard<std::mutex> placing(GzCompressor::PlacementLock());
    DarnHoles();
  }
  Close();
  Open(true, 0);
  return 0;
}

bool TxtWriter::RenameFirstLog(const std::string& from, const std::string& to) {
  const bool moved = LogWriter::RenameFirstLog(from, to);
  if (moved && config_->Compression == LogScopeConfig::OLD) {
    // Later rotations may move the file on before it is packed; the compressor follows it by
    // its inode through the numbered names.
    std::vector<std::string> names;
    // With MaxFiles() of 4 these are the names of files 1, 2 and 3. File 0 is left out, as it is
    // the live one.
    for (int n = 1; n < static_cast<int>(MaxFiles()); ++n) names.push_back(GenerateName(n, true));
    // The copy is built beside the file, so the final rename stays in one folder and replaces it
    // in one step.
    GzCompressor::Schedule(to, to + ".tmp", names);
  }
  return moved;
}

int TxtWriter::ReadLog(int count, std::string& out, int file) {
  Common::Locker<Mutex> guard(lock_);
  return Read(count, out, file);
}

// Both callers hold lock_, which keeps ReadLog out while the files move.
bool TxtWriter::Rotate() {
  Close();
  {
    std::lock_guard<std::mutex> placing(GzCompressor::PlacementLock());
    RotateLogs();
  }
  struct stat st;
  const bool stayed = ::stat(GenerateName(0, true).c_str(), &st) == 0;
  if (stayed) {
    GetLogger().PanicMessage("TxtWriter(%s): file 0 could not be rotated; appending to it",
                             GenerateName(0, true).c_str());
  }
  return Open(stayed, 0);
}

bool TxtWriter::RotateOneDayLogs() {
  const std::time_t now = std::time(nullptr);
  // Tested without the lock, as a write on the same day needs no rotation. True means that writing
  // may go on, whether or not anything was rotated.
  if (!OtherDay(LastWriteTime(), now)) return true;
  Common::Locker<Mutex> guard(lock_);
  struct tm today, previous;
  const std::time_t last = LastWriteTime();
  localtime_r(&now, &today);
  localtime_r(&last, &previous);
  GetLogger().LogTraceAsync("TxtWriter(%s): Rotate logs. day=%li prev=%li", GenerateName(0, true).c_str(),
                            static_cast<long>(today.tm_mday), static_cast<long>(previous.tm_mday));
  if (!Rotate()) return false;
  // Without this the next write would still see the old day and rotate again.
  SetLastWriteTime(now);
  return true;
}

void TxtWriter::Write(std::span<const char> data, std::span<const std::size_t> sizes) {
  const std::uint64_t id = GetCurrentThreadId();
  // The first caller's thread becomes the writing thread. Write takes lock_ only around a
  // rotation, so it relies on there being one such thread.
  if (ThreadId != 0 && ThreadId != id)
    AssertionFailed("ThreadId == 0 || ThreadId == id", "logging/static/txt_writer", __LINE__);
  ThreadId = id;
  if (!IsOpen() && !Open(true, 0)) return;
  const std::uint64_t limit = MaxSize() == kUnlimited ? UINT64_MAX : MaxSize();
  // Comes before the file's end is looked up, because a rotation changes the descriptor. An empty
  // write can therefore still start the new day's file.
  if (config_->OneDay && !RotateOneDayLogs()) return;
  if (!IsOpen()) {
    AssertionFailed("File != -1", "logging/static/txt_writer", __LINE__);
    return;
  }
  const off_t end = ::lseek(Descriptor(), 0, SEEK_END);
  if (end < 0) {
    GetLogger().PanicMessage("TxtWriter: _lseek error %i", errno);
    return;
  }
  if (data.empty()) return;
  std::uint64_t size = static_cast<std::uint64_t>(end);
  std::size_t offset = 0;
  std::size_t first = 0;
  while (offset < data.size()) {
    if (size < limit) {
      const std::size_t rest = data.size() - offset;
      // With a limit of 100 and 90 bytes in the file, 10 more are written whole. The file is then
      // full, and the next write finds 100 >= 100 and rotates before it writes.
      if (size + rest <= limit) {
        if (!WriteAll(Descriptor(), data.data() + offset, rest))
          GetLogger().PanicMessage("TxtWriter: write error %i", errno);
        return;
      }
      const std::size_t n = GetNextChunk(sizes, first, static_cast<std::size_t>(limit - size), true);
      // An empty chunk would leave offset and size unchanged, and the loop would not end.
      if (n == 0) {
        AssertionFailed("numChunkBytes", "logging/static/txt_writer", __LINE__);
        return;
      }
      if (n > rest) {
        AssertionFailed("numChunkBytes <= cb", "logging/static/txt_writer", __LINE__);
        return;
      }
      if (!WriteAll(Descriptor(), data.data() + offset, n)) {
        GetLogger().PanicMessage("TxtWriter: write error %i", errno);
        return;
      }
      offset += n;
      size += n;
    }
    if (size >= limit) {
      Common::Locker<Mutex> guard(lock_);
      GetLogger().LogTraceAsync("TxtWriter(%s): Rotate logs. size=%llu max=%llu", GenerateName(0, true).c_str(),
                                static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit));
      if (!Rotate()) return;
      // Read from the file and not taken as 0, since Rotate also succeeds when it has reopened the
      // old file for appending.
      const off_t now = ::lseek(Descriptor(), 0, SEEK_END);
      if (now < 0) {
        GetLogger().PanicMessage("TxtWriter: _lseek error %i", errno);
        return;
      }
      size = static_cast<std::uint64_t>(now);
      if (size >= limit) {
        // The live file could not be moved: its lines stay in it and the rest goes on behind
        // them; the next write past the limit tries the rotation again.
        GetLogger().PanicMessage("txtWriter: size >= maxSize after log rotation");
        if (!WriteAll(Descriptor(), data.data() + offset, data.size() - offset)) {
          GetLogger().PanicMessage("TxtWriter: write error %i", errno);
        }
        return;
      }
    }
  }
}

// ---- background compression ----

namespace GzCompressor {

namespace {

// Device and inode tell which file is meant; source and names are merely the paths where it may be
// found.
struct Task {
  std::string source;
  std::string target;
  std::vector<std::string> names;
  dev_t device;
  ino_t inode;
};

std::mutex g_queueLock;
std::condition_variable g_idle;
std::vector<Task> g_queue;
ThreadHandle* g_thread = nullptr;
// Set by the thread once it has found the queue empty. It takes no further task after that,
// although g_thread still holds its handle until someone joins it.
bool g_exiting = false;
bool g_stopping = false;

bool SameFile(const struct stat& st, const Task& task) { return st.st_dev == task.device && st.st_ino == task.inode; }

// Where the queued file is now: its own path, or the numbered name a rotation moved it to.
std::string CurrentPath(const Task& task) {
  // Both callers hold the placement lock, as otherwise a rotation could make the answer outdated
  // before it is used. An empty result means the file is at none of its known paths.
  struct stat st;
  if (::stat(task.source.c_str(), &st) == 0 && SameFile(st, task)) return task.source;
  for (const std::string& name : task.names) {
    if (::stat(name.c_str(), &st) == 0 && SameFile(st, task)) return name;
  }
  return std::string();
}

// Packs one rotated file. The file is identified by the inode it had when it was queued: a
// rotation meanwhile may have put another file at the path, which must be neither packed
// nor replaced.
void Compress(const Task& task) {
  int in = -1;
  {
    // Found and opened under the placement lock: a rotation between the two would put the next
    // file at the path found, and the queued one would be passed over and stay unpacked. The
    // descriptor follows the file through later rotations.
    std::lock_guard<std::mutex> placing(PlacementLock());
    const std::string source = CurrentPath(task);
    if (source.empty()) return;
    in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (in == -1) return;
  struct stat st;
  if (::fstat(in, &st) != 0 || !SameFile(st, task)) {
    ::close(in);
    return;
  }
  ::unlink(task.target.c_str());
  // O_EXCL fails on an existing file, so a copy left by an interrupted run had to be removed
  // first.
  const int outFd = ::open(task.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  gzFile out = outFd == -1 ? nullptr : gzdopen(outFd, "wb");
  if (out == nullptr) {
    // gzdopen takes over the descriptor only when it succeeds; after that gzclose closes it.
    if (outFd != -1) ::close(outFd);
    ::close(in);
    return;
  }
  bool ok = true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(out, buffer, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still holds, so a full disk may show only here, and the plain
  // file must not be replaced before this is known.
  if (gzclose(out) != Z_OK) ok = false;
  if (ok) {
    std::lock_guard<std::mutex> placing(PlacementLock());
    // Looked up again, since packing ran without the lock: a file found at place 1 may be at place
    // 2 by now, and the copy must go there. If it is gone or the rename fails, the copy is
    // removed.
    const std::string place = CurrentPath(task);
    if (!place.empty() && ::rename(task.target.c_str(), place.c_str()) == 0) return;
  }
  ::unlink(task.target.c_str());
}

std::uint32_t CompressorThread(void*) {
  std::unique_lock<std::mutex> guard(g_queueLock);
  while (!g_queue.empty()) {
    const Task task = g_queue.front();
    g_queue.erase(g_queue.begin());
    // The task is copied and off the queue by now, so Schedule can add others while this one is
    // packed.
    guard.unlock();
    Compress(task);
    guard.lock();
  }
  // Set in the same hold of the lock that saw the queue empty. A task queued later therefore finds
  // the flag and starts a new thread, and none is left to a thread that is ending.
  g_exiting = true;
  g_idle.notify_all();
  return 0;
}

}  // namespace

std::mutex& PlacementLock() {
  static std::mutex lock;
  return lock;
}

void Schedule(const std::string& source, const std::string& target, const std::vector<std::string>& names) {
  struct stat st;
  // The identity is taken now, while source still names the file; if it can't be read, nothing is
  // queued.
  if (::stat(source.c_str(), &st) != 0) return;
  ThreadHandle* finished = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_queueLock);
    if (g_stopping) return;
    g_queue.push_back({source, target, names, st.st_dev, st.st_ino});
    if (g_thread != nullptr && !g_exiting) return;
    finished = g_thread;
    g_thread = nullptr;
    g_exiting = false;
  }
  // Joined without g_queueLock, which the ending thread may still have to release. The caller may
  // hold the placement lock, as a thread that has set g_exiting doesn't take it again.
  if (finished != nullptr) WaitForThreadTermination(finished);
  std::lock_guard<std::mutex> guard(g_queueLock);
  // The lock was free during the join, so another caller may have started a thread already.
  if (g_thread != nullptr || g_queue.empty()) return;
  // If the thread is refused, g_thread stays null and the tasks wait for the next Schedule.
  g_thread = CreateThread(CompressorThread, nullptr);
}

void Shutdown() {
  ThreadHandle* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_queueLock);
    g_stopping = true;
    // Taken out under the lock, so that no second caller joins the same thread. The join comes
    // after the lock is released, because the thread needs it to work off the queue.
    thread = g_thread;
    g_thread = nullptr;
  }
  if (thread != nullptr) WaitForThreadTermination(thread);
}

void WaitIdleForTesting() {
  ThreadHandle* thread = nullptr;
  {
    std::unique_lock<std::mutex> guard(g_queueLock);
    // Having no thread counts as idle too, or the wait would not end when nothing was queued or
    // the thread was refused.
    g_idle.wait(guard, [] { return g_thread == nullptr || g_exiting; });
    thread = g_thread;
    g_thread = nullptr;
    g_exiting = false;
  }
  if (thread != nullptr) WaitForThreadTermination(thread);
}

}  // namespace GzCompressor

}  // namespace Logging
