/*
 * Appends log text to a file as a run of separate gzip members, with at most one open. StartIo
 * opens and locks the file, then begins a member in a new file or lets Verify examine the tail of
 * an existing one. Write deflates lines into the open member and keeps the same text in
 * memberText_, so a failed write can be cut back to chunkStart_ and repeated. Flush ends the
 * member and then rotates the files or begins the next member. Write and Flush are asserted to run
 * on one thread, while lock_ keeps RotateLogs and UnpackToString apart.
 */
#include "logging/gz_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/assert.h"
#include "logging/file_io.h"
#include "logging/manager.h"
#include "logging/platform.h"

namespace Logging {

const char* const kRestoredBegin = "\n------ begin of restored log ------\n";
const char* const kRestoredEnd = "\n------ end of restored log ------\n";

namespace {

constexpr int kLevel = 5;
// Twice kChunkSize, so the last member fits in the window even when its text did not compress. It
// also caps the text InflateMember accepts from one member.
constexpr std::size_t kTailSize = 131072;
// Larger than a compressed member of kChunkSize text, so a member normally reaches the file in a
// single write when it is finished.
constexpr std::size_t kOutBuffer = 131072;
// Files made by the writer are created for synchronous writes: a member written is on disk.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_DSYNC;

// kEmpty is a complete member without text, kDamaged one whose input ran out and whose text is
// kept, kUnreadable one whose text is discarded.
enum class Inflated { kValid, kEmpty, kDamaged, kUnreadable };

// Inflates one member from memory. The text is what could be read; it is kept only for a member
// that ended early (cut short by a crash), never for one whose data or checksum is wrong.
Inflated InflateMember(const unsigned char* data, std::size_t length, std::string& text, std::size_t& used) {
  text.clear();
  used = 0;
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper and check its trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Inflated::kUnreadable;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(length);
  unsigned char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    text.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    // Members written here stay well below this size, so reaching it means foreign or corrupt
    // data. It also bounds the memory a small input can expand into.
    if (text.size() >= kTailSize) {
      rc = Z_DATA_ERROR;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // On a complete member this includes the gzip trailer, so the caller can tell where the next
  // byte after the member lies.
  used = length - z.avail_in;
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return text.empty() ? Inflated::kEmpty : Inflated::kValid;
  if (rc == Z_OK || rc == Z_BUF_ERROR) return Inflated::kDamaged;  // ran out of input
  text.clear();
  return Inflated::kUnreadable;
}

// Matches the header deflate writes for kLevel: no optional fields, and a zero at byte 8. zlib
// puts other values there for level 9 and for the fastest levels, so changing kLevel to one of
// those would make the writer's own members unrecognizable. The time in bytes 4 to 7 is ignored.
bool IsHeader(const unsigned char* p) {
  return p[0] == 0x1F && p[1] == 0x8B && p[2] == 0x08 && p[3] == 0x00 && p[8] == 0;
}

}  // namespace

// Walks backwards from the last place a 10-byte header fits, moving end down to each header that
// does not start a valid member. Take tailOffset 1000, length 500, a cut-short member at 300 and a
// valid 200-byte one at 100. The first sets keepEnd to 1300 and end to 300; the second inflates
// exactly up to 300, so validOffset is 1100 and keepEnd stays 1300.
TailVerdict VerifyTail(std::int64_t tailOffset, const unsigned char* tail, std::size_t length) {
  TailVerdict verdict;
  verdict.keepEnd = tailOffset + static_cast<std::int64_t>(length);
  if (length < 10) return verdict;
  std::size_t end = length;
  std::string text;
  for (std::size_t p = length - 10 + 1; p-- > 0;) {
    if (!IsHeader(tail + p)) continue;
    std::size_t used = 0;
    const Inflated result = InflateMember(tail + p, end - p, text, used);
    if (result == Inflated::kValid) {
      verdict.found = true;
      verdict.validOffset = tailOffset + static_cast<std::int64_t>(p);
      verdict.validLength = static_cast<std::uint32_t>(text.size());
      verdict.keepEnd = tailOffset + static_cast<std::int64_t>(p + used);
      // Bytes behind a complete member that begin no member of their own are damage too.
      if (p + used != end) verdict.damaged = true;
      return verdict;
    }
    if (result != Inflated::kEmpty) verdict.damaged = true;
    // The walk goes backwards, so text is put in front to keep file order.
    verdict.restored.insert(0, text);
    verdict.keepEnd = tailOffset + static_cast<std::int64_t>(p);
    end = p;
  }
  // Bytes in front of the first header found (or a tail without any) are not ours to judge as
  // empty: they count as damage unless the tail starts the file with a header.
  if (end != 0) verdict.damaged = true;
  return verdict;
}

GzWriter::GzWriter(const std::string& folder, LogScopeConfig* config, LogScopeBackend* backend)
    : LogWriter(folder, config, backend), out_(kOutBuffer) {}

// Close may still have to finish a member, so the deflate state is freed after it.
GzWriter::~GzWriter() {
  Close();
  if (streamReady_) deflateEnd(&stream_);
}

std::string GzWriter::GenerateName(int n, bool fullPath) { return LogWriter::GenerateName(n, fullPath) + ".gz"; }

// Close comes before the new name, so the old file gets its last member and messages about it
// carry its own name. The result of StartIo is not passed on; when the file could not be opened or
// locked, Handle is -1 and the next Flush tries again.
int GzWriter::ApplyConfig() {
  DarnHoles();
  Close();
  name_ = GenerateName(0, false);
  GetLogger().LogTraceAsync("process=%i LogScope %s", static_cast<int>(GetCurrentProcessId()), name_.c_str());
  StartIo();
  return 0;
}

int GzWriter::StartIo() {
  if (Handle != -1) AssertionFailed("Handle == -1", "logging/static/gz_io", __LINE__);
  if (memberOpen_) AssertionFailed("!GZFile", "logging/static/gz_io", __LINE__);
  const std::string path = GenerateName(0, true);
  bool created = false;
  // Opening without O_CREAT first shows whether the file existed, which decides between Verify and
  // a fresh member. Only ENOENT leads to creation; other errors give up.
  int fd = FileIo::OpenFile(path.c_str(), O_RDWR, 0);
  if (fd == -1) {
    if (errno != ENOENT) {
      GetLogger().PanicMessage("gzWriter(%s): failed to open log: %s", name_.c_str(), std::strerror(errno));
      return 1;
    }
    fd = FileIo::OpenFile(path.c_str(), kCreateFlags, 0666);
    if (fd == -1) {
      GetLogger().PanicMessage("GzWriter(%s): failed to create log file: %s", name_.c_str(), std::strerror(errno));
      return 1;
    }
    created = true;
  }
  Handle = fd;
  if (const int rc = Lock(); rc != 0) return rc;
  // Taken from the file rather than the clock, so a log left over from an earlier day is
  // recognized as such by the day checks.
  lastWriteTime_ = FileIo::GetLastWriteTime(Handle);
  return created ? BeginChunk(-1) : Verify();
}

// Does not wait: if another open description holds the file, the handle is closed and set to -1,
// which lets Flush retry later.
int GzWriter::Lock() {
  if (NeedUnlock) AssertionFailed("NeedUnlock == false", "logging/static/gz_io", __LINE__);
  // flock belongs to the open file description, so closing the duplicates that finished members
  // used never drops it (a record lock would go with the first close of any descriptor).
  if (::flock(Handle, LOCK_EX | LOCK_NB) != 0) {
    GetLogger().PanicMessage("gzWriter(%s): %s() failed: %i", name_.c_str(), "flock", errno);
    ::close(Handle);
    Handle = -1;
    return LOGGING_RC_NO_ACCESS;
  }
  NeedUnlock = true;
  return 0;
}

// May be called with nothing open. The member is completed while the file is still open and
// locked; if that fails its text is lost, and the message gives the amount. The deflate state
// survives for the next member.
void GzWriter::Close() {
  // A member begun and never written to is left out rather than closed as an empty member
  // that the next check would only drop again.
  if (memberOpen_ && (broken_ || !memberText_.empty())) CompleteChunk();
  if (memberOpen_ && broken_) {
    GetLogger().PanicMessage("gzWriter(%s): %u bytes of log could not be written", name_.c_str(),
                             static_cast<unsigned>(memberText_.size()));
  }
  memberOpen_ = false;
  broken_ = false;
  memberText_.clear();
  if (Handle == -1) return;
  if (NeedUnlock) {
    if (::flock(Handle, LOCK_UN) != 0)
      GetLogger().PanicMessage("gzWriter(%s): %s() failed: %i", name_.c_str(), "funlock", errno);
    NeedUnlock = false;
  }
  if (::close(Handle) != 0) GetLogger().PanicMessage("gzWriter(%s): _close failed: %i", name_.c_str(), errno);
  Handle = -1;
}

// Moves the file position to the end, which does no harm because WriteOut uses pwrite with
// writePos_. Returns a negative value when the seek fails.
std::int64_t GzWriter::GetLogSize() {
  if (Handle == -1) AssertionFailed("Handle != -1", "logging/static/gz_io", __LINE__);
  const off_t size = ::lseek(Handle, 0, SEEK_END);
  if (size < 0) GetLogger().PanicMessage("gzWrite(%s): seek failed: %i", name_.c_str(), errno);
  return size;
}

int GzWriter::Truncate(std::int64_t length) {
  if (Handle == -1) AssertionFailed("Handle != -1", "logging/static/gz_io", __LINE__);
  // A negative length, such as the -1 passed by Verify, empties the file.
  if (length < 0) length = 0;
  int rc;
  do {
    rc = ::ftruncate(Handle, length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    GetLogger().PanicMessage("gzWriter(%s): truncate(%li) failed: %s", name_.c_str(), static_cast<long>(length),
                             std::strerror(errno));
    return 1;
  }
  return 0;
}

int GzWriter::TruncateAndBeginChunk(std::int64_t offset) {
  if (const int rc = Truncate(offset); rc != 0) return rc;
  return BeginChunk(offset <= 0 ? -1 : offset);
}

// An offset of -1 means the end of the file. On failure memberOpen_ stays false, so Write drops
// its lines until a Flush manages to begin a member.
int GzWriter::BeginChunk(std::int64_t offset) {
  if (Handle == -1) AssertionFailed("Handle != -1", "logging/static/gz_io", __LINE__);
  if (memberOpen_) AssertionFailed("!GZFile", "logging/static/gz_io", __LINE__);
  const off_t pos = offset == -1 ? ::lseek(Handle, 0, SEEK_END) : ::lseek(Handle, offset, SEEK_SET);
  if (pos < 0) {
    GetLogger().PanicMessage("gzWrite(%s): seek failed: %i", name_.c_str(), errno);
    return 1;
  }
  if (offset != -1 && pos != offset) {
    GetLogger().PanicMessage("gzWrite(%s): seek failed: requested pos=%li, returned=%li", name_.c_str(),
                             static_cast<long>(offset), static_cast<long>(pos));
    return 1;
  }
  // Resetting reuses the memory allocated for the first member; initializing again would leak it.
  const int rc = streamReady_ ? deflateReset(&stream_)
                              : deflateInit2(&stream_, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    GetLogger().PanicMessage("gzWrite(%s): failed to open zip stream", name_.c_str());
    return 1;
  }
  streamReady_ = true;
  // A member given up after an error can leave output in the buffer, so the new one starts from an
  // empty buffer.
  stream_.next_out = out_.data();
  stream_.avail_out = static_cast<uInt>(out_.size());
  chunkStart_ = pos;
  writePos_ = pos;
  memberText_.clear();
  memberOpen_ = true;
  broken_ = false;
  return 0;
}

// Loops because pwrite may take only part of the data. The buffer is handed back to zlib only once
// everything is written; after a failure writePos_ may have moved, and BeginChunk sets it again
// during recovery.
bool GzWriter::WriteOut(std::size_t produced) {
  if (produced == 0) return true;
  const unsigned char* at = out_.data();
  std::size_t left = produced;
  while (left > 0) {
    const ssize_t written = ::pwrite(Handle, at, left, writePos_);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      GetLogger().PanicMessage("gzWriter: gzwrite failed: nb=%u rc=%i", static_cast<unsigned>(produced), errno);
      return false;
    }
    at += written;
    left -= static_cast<std::size_t>(written);
    writePos_ += written;
  }
  stream_.next_out = out_.data();
  stream_.avail_out = static_cast<uInt>(out_.size());
  return true;
}

// With Z_NO_FLUSH, true means only that zlib has taken the text; compressed bytes may still sit in
// its state or in out_. They are certain to be in the file only after Z_FINISH succeeds.
bool GzWriter::Deflate(const char* text, std::size_t length, int flush) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
  stream_.avail_in = static_cast<uInt>(length);
  for (;;) {
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return false;
    // A full buffer may mean zlib holds more output, so the loop calls it again even when the
    // input is used up. Z_BUF_ERROR just reports that there was nothing to do and is not treated
    // as a failure.
    const bool full = stream_.avail_out == 0;
    if (full && !WriteOut(out_.size())) return false;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return WriteOut(out_.size() - stream_.avail_out);
      continue;
    }
    if (stream_.avail_in == 0 && !full) return true;
  }
}

bool GzWriter::RecoverMember() {
  // Cut the member's bytes off and deflate its whole text again at the same place. Until that
  // succeeds the text stays in memory; new lines meanwhile are dropped.
  const std::string text = std::move(memberText_);
  if (Truncate(chunkStart_) != 0) {
    memberText_ = text;
    return false;
  }
  GetLogger().PanicMessage("gzWriter: overwrite damaged chunk at %lxh", static_cast<unsigned long>(chunkStart_));
  memberOpen_ = false;
  if (BeginChunk(chunkStart_) != 0) {
    memberOpen_ = true;
    broken_ = true;
    memberText_ = text;
    return false;
  }
  memberText_ = text;
  if (!Deflate(memberText_.data(), memberText_.size(), Z_NO_FLUSH)) {
    broken_ = true;
    Truncate(chunkStart_);
    return false;
  }
  return true;
}

// Reports its result through memberOpen_: still true afterwards means the member was not written.
// Its text is then kept and its partial bytes are cut off, so a later call can repeat it.
void GzWriter::CompleteChunk() {
  if (!memberOpen_) return;
  if (broken_ && !RecoverMember()) return;
  if (!Deflate(nullptr, 0, Z_FINISH)) {
    broken_ = true;
    Truncate(chunkStart_);
    return;
  }
  memberOpen_ = false;
  memberText_.clear();
}

void GzWriter::Write(std::span<const char> data, std::span<const std::size_t> sizes) {
  const std::uint64_t id = GetCurrentThreadId();
  if (ThreadId != 0 && ThreadId != id)
    AssertionFailed("!ThreadId || ThreadId == id", "logging/static/gz_writer", __LINE__);
  ThreadId = id;
  // On a change of day the text collected so far is finished and rotated away before the new lines
  // are added.
  if (config_->OneDay && OtherDay(lastWriteTime_, std::time(nullptr))) Flush();
  if (data.empty()) return;
  if (broken_ && !RecoverMember()) return;
  std::size_t offset = 0;
  std::size_t first = 0;
  bool flushed = false;
  while (offset < data.size()) {
    if (!memberOpen_ || broken_) return;
    std::size_t pos = memberText_.size();
    if (pos < kChunkSize) {
      const std::size_t n = GetNextChunk(sizes, first, kChunkSize - pos, false);
      // Going on with nothing taken would repeat this pass forever.
      if (n == 0) return;
      // Text is appended before deflating so that memberText_ matches what the member has been
      // given; the failure branch takes the same n bytes off again.
      memberText_.append(data.data() + offset, n);
      if (!Deflate(data.data() + offset, n, Z_NO_FLUSH)) {
        broken_ = true;
        // The lines of this write are given up; the member's earlier lines are written again.
        memberText_.resize(memberText_.size() - n);
        if (!RecoverMember()) return;
      }
      offset += n;
      pos = memberText_.size();
      if (pos < kChunkSize) continue;
    }
    if (flushed) {
      GetLogger().PanicMessage("gzWriter: pos >= CHUNK_SIZE after flush");
      return;
    }
    Flush();
    flushed = true;
    if (offset >= data.size()) return;
    // A successful flush leaves memberText_ empty, which clears the flag and lets the rest of the
    // data continue. The flag stays set only if the text is still at the limit, and that stops the
    // loop above.
    flushed = memberText_.size() >= kChunkSize;
  }
}

void GzWriter::Flush() {
  const std::uint64_t id = GetCurrentThreadId();
  if (ThreadId != 0 && ThreadId != id)
    AssertionFailed("!ThreadId || ThreadId == GetCurrentThreadId()", "logging/static/gz_writer", __LINE__);
  // StartIo begins a member itself on success, so the call then normally ends at the empty-member
  // test below.
  if (Handle == -1 && StartIo() != 0) return;
  if (memberOpen_) {
    // An empty member stays open, so idle flushes neither add empty members to the file nor rotate
    // it.
    if (memberText_.empty() && !broken_) return;
    CompleteChunk();
    if (memberOpen_) return;  // not written; tried again at the next flush
    const std::time_t now = std::time(nullptr);
    if (config_->OneDay && OtherDay(lastWriteTime_, now)) {
      struct tm today, previous;
      localtime_r(&now, &today);
      localtime_r(&lastWriteTime_, &previous);
      GetLogger().LogTraceAsync("gzWrite(%s): rotate logs day=%i prev=%i", name_.c_str(), today.tm_mday,
                                previous.tm_mday);
      RotateLogs();
      // StartIo sets this only when it opens the file. Setting it here too keeps a failed open
      // from looking like another change of day.
      lastWriteTime_ = now;
      return;
    }
    const std::uint32_t limit = MaxSize();
    if (limit != kUnlimited) {
      const std::int64_t size = GetLogSize();
      // Tested only between members, so a file can pass the limit by its last one: at a limit of
      // 1000000, a size of 999999 still gets another member.
      if (size >= static_cast<std::int64_t>(limit)) {
        GetLogger().LogTraceAsync("gzWrite(%s): rotate logs size=%u limit=%u", name_.c_str(),
                                  static_cast<unsigned>(size), limit);
        RotateLogs();
        return;
      }
    }
  }
  // Reached after a member was completed without rotation, or when an earlier attempt left none
  // open. If it fails, the file is closed and opened again with a full check.
  if (BeginChunk(-1) != 0) {
    Close();
    StartIo();
  }
}

// Close must finish the member before the files are renumbered, and StartIo then opens file 0
// again. Holding lock_ throughout keeps UnpackToString from opening a file in the middle of this.
void GzWriter::RotateLogs() {
  Common::Locker<Mutex> guard(lock_);
  Close();
  LogWriter::RotateLogs();
  StartIo();
}

int GzWriter::Verify() {
  if (Handle == -1) AssertionFailed("Handle != -1", "logging/static/gz_integrity", __LINE__);
  if (memberOpen_) AssertionFailed("!GZFile", "logging/static/gz_integrity", __LINE__);
  const std::int64_t size = GetLogSize();
  GetLogger().LogTraceAsync("gzWriter(%s): Verifying size=%u", name_.c_str(), static_cast<unsigned>(size));
  backend_->DbgPrint("@@ size of file %08X", static_cast<unsigned>(size));
  // A gzip header and trailer alone take 10 + 8 = 18 bytes, so nothing this short can hold a
  // member and the file is emptied.
  if (size <= 18) {
    if (size > 0) GetLogger().LogTraceAsync("gzWriter(%s): size is too small", name_.c_str());
    return TruncateAndBeginChunk(-1);
  }
  const std::size_t tailLength = static_cast<std::size_t>(std::min<std::int64_t>(size, kTailSize));
  const std::int64_t tailOffset = size - static_cast<std::int64_t>(tailLength);
  std::vector<unsigned char> tail(tailLength);
  std::size_t got = 0;
  while (got < tailLength) {
    const ssize_t n = ::pread(Handle, tail.data() + got, tailLength - got, tailOffset + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      GetLogger().PanicMessage("gzWriter(%s): can't read tail of log - %s", name_.c_str(),
                               std::strerror(n < 0 ? errno : EIO));
      // Unreadable is not damaged: new members go behind what is there.
      return BeginChunk(-1);
    }
    got += static_cast<std::size_t>(n);
  }
  backend_->DbgPrint("@@ verifying chunks in last %08X bytes", static_cast<unsigned>(tailLength));
  TailVerdict verdict = VerifyTail(tailOffset, tail.data(), tailLength);
  // Called only once a new member is open. If cutting or reopening fails, the text is not queued,
  // so it is not logged while the damaged bytes still stand in the file.
  auto queueRestored = [&] {
    if (verdict.restored.empty()) return;
    GetLogger().LogTraceAsync("gzWriter(%s): restored %u bytes of damaged chunk", name_.c_str(),
                              static_cast<unsigned>(verdict.restored.size()));
    backend_->AppendString(kRestoredBegin, std::strlen(kRestoredBegin));
    backend_->AppendString(verdict.restored.data(), verdict.restored.size());
    backend_->AppendString(kRestoredEnd, std::strlen(kRestoredEnd));
  };
  if (verdict.found) {
    if (verdict.keepEnd == size) {
      GetLogger().LogTraceAsync("gzWriter(%s): last chunk is correct. offset=%li length=%u %s", name_.c_str(),
                                static_cast<long>(verdict.validOffset), verdict.validLength, "");
      return BeginChunk(-1);
    }
    backend_->DbgPrint("@@ truncate file to size %08X", static_cast<unsigned>(verdict.keepEnd));
    // With size 1500 and keepEnd 1300, the last 200 bytes go and the next member starts at 1300.
    if (const int rc = TruncateAndBeginChunk(verdict.keepEnd); rc != 0) return rc;
    queueRestored();
    return 0;
  }
  if (!verdict.damaged) return TruncateAndBeginChunk(-1);  // nothing but empty members
  // No valid member in the tail: the file is kept whole as file 1 rather than emptied, and the
  // readable text of its end is logged again in the new file.
  GetLogger().PanicMessage("gzWriter(%s): no valid chunk at the end of the log, moved aside", name_.c_str());
  Close();
  // The base rotation is called directly because this class's own takes lock_, which a rotation
  // leading here already holds, and would also reopen the file.
  LogWriter::RotateLogs();
  struct stat st;
  // If file 0 still exists, StartIo would verify the same damage again and come back here without
  // end.
  if (::stat(GenerateName(0, true).c_str(), &st) == 0) {
    GetLogger().PanicMessage("gzWriter(%s): the damaged log could not be moved aside", name_.c_str());
    return 1;
  }
  const int rc = StartIo();
  if (rc == 0) queueRestored();
  return rc;
}

// Reads through a descriptor of its own, so the writer's handle and lock are untouched. gzread
// passes over member boundaries and yields one continuous text; at a damaged place reading stops,
// and what came before is kept with a result of 0. Text of the open member is missing until it is
// written.
int GzWriter::UnpackToString(std::string& out, int file) {
  Common::Locker<Mutex> guard(lock_);
  const std::string path = GenerateName(file, true);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return LOGGING_RC_NO_ACCESS;
  // From here gz owns fd and gzclose closes it; only when gzdopen fails is it closed by hand.
  gzFile gz = gzdopen(fd, "r");
  if (gz == nullptr) {
    ::close(fd);
    return 1;
  }
  char buffer[65536];
  for (;;) {
    const int n = gzread(gz, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  gzclose(gz);
  return 0;
}

int GzWriter::ReadLog(int count, std::string& out, int file) {
  out.clear();
  std::string text;
  if (const int rc = UnpackToString(text, file); rc != 0) return rc;
  std::vector<std::size_t> starts;
  if (!text.empty()) starts.push_back(0);
  // A newline at the very end starts no further line. For "a\nb\nc\n" the starts are 0, 2 and 4,
  // so a count of 2 returns "b\nc\n". A count below 1 or above the number of lines returns the
  // whole text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  if (count >= 1 && static_cast<std::size_t>(count) <= starts.size()) {
    out = text.substr(starts[starts.size() - static_cast<std::size_t>(count)]);
  } else {
    out = std::move(text);
  }
  return 0;
}

}  // namespace Logging
