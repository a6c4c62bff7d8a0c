/*
 * Turns the directory operations of the file layer into calls of the storage client library. A
 * name is joined to the directory's path and converted to UTF-8, then the storage call runs
 * through OnClient, which moves it onto a coroutine, and usually through Bounded, which puts a
 * time-out around it. The outcome lands in m_error, so a caller looks there after a null or void
 * result. Opens by entry or identifier go through PathOf and ByPath back to the forms by name. The
 * path must end with "/", because StoragePath and JoinPath cut that character without looking at
 * it.
 */
#include "core/network/quarry/dir.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/common/environment.h"
#include "core/common/message_table.h"
#include "core/file/file_errors.h"
#include "core/network/quarry/append_file.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/dir_iterators.h"
#include "core/network/quarry/drn_detail_error.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/readonly_file.h"
#include "core/network/quarry/request_timeout.h"
#include "core/resizer/strata3/error_conversion.h"
#include "standin/strata3/strata3.h"

namespace Quarry::File {

namespace {

// Codes under which a failed call is reported; CreateErrorWithDrnDetail takes one with a message
// text and the storage's own error as the cause.
constexpr unsigned int kReadDirFailed = 0x030003E8;
constexpr unsigned int kDriveSizeFailed = 0x030003E9;
constexpr unsigned int kOpenFailed = 0x030003EB;
constexpr unsigned int kFileInfoFailed = 0x030003ED;
constexpr unsigned int kFileLocked = 0x03002714;

// The storage reports these as used bytes when it does not know them.
constexpr uint64_t kUnknownUsed = UINT64_MAX - 1;

// JoinPath skips a "." part, so opening this name gives the directory itself.
const unsigned short kDot[] = {'.', 0};

// The file layer's strings have 16-bit units, while the storage library takes byte strings.
std::string Utf8(const Common::String& text) {
  std::string out;
  (void)Common::ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

// Runs f, which gives an error, on a coroutine of the client's process. A refused move comes
// back as the result: objects of the file model report through their stored error, never by
// throwing.
template <class F>
Common::Error OnClient(quarry_client* client, F&& f) {
  // The catch also takes a Common::Error thrown by f itself, not just a refused move. Other
  // exceptions pass through.
  try {
    return OnCoroutine(quarry_get_proc(client), std::forward<F>(f));
  } catch (const Common::Error& error) {
    return error;
  }
}

// One storage call inside a time-out scope of its own.
template <class F>
decltype(auto) Bounded(uint32_t ms, F&& f) {
  // The scope object lives until f has returned, so the limit covers the whole call and ends with
  // it.
  RequestTimeout timeout(static_cast<int>(ms));
  return std::forward<F>(f)();
}

// The answer to a missing name, and to an entry or identifier that has no storage path.
Common::Error InvalidUsage() { return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage); }

}  // namespace

Dir::Dir(Common::String path, quarry_client* client, std::string drnAddress, OpsTimeouts timeouts)
    : path_(std::move(path)), client_(nullptr), drnAddress_(std::move(drnAddress)), timeouts_(timeouts) {
  if (client == nullptr) pylon_bug_at(__FILE__, __LINE__, "Quarry::File::Dir without a client");
  // client_ stays null until the reference is held. If the move is refused, the exception leaves
  // the constructor and the destructor does not run, so no reference is given back that was never
  // taken.
  client_ = OnCoroutine(quarry_get_proc(client), [&] { return quarry_client_get(client); });
}

// Gives back the one reference taken by the constructor. The catch is needed because an exception
// leaving a destructor would end the process.
Dir::~Dir() {
  try {
    OnCoroutine(quarry_get_proc(client_), [&] { quarry_client_put(client_); });
  } catch (const Common::Error&) {
    // The runtime refused the move: nothing to report from a destructor.
  }
}

// ---- paths

Common::String Dir::JoinPath(const unsigned short* name) const {
  Common::String joined = path_;
  // The trailing "/" is cut before joining, but the root keeps its only one. With path_ "/logs/"
  // the name "a.txt" is joined onto "/logs"; with "/" nothing is cut.
  if (joined.size() >= 2) joined.pop_back();
  GetPosixPath(joined, name);
  return joined;
}

std::string Dir::GetFilePath(const unsigned short* name) const { return Utf8(JoinPath(name)); }

std::string Dir::StoragePath() const {
  std::string path = Utf8(path_);
  // The size test is on path_ and the cut on its UTF-8 copy, where "/" is one byte too: "/logs/"
  // gives "/logs" and "/" stays.
  if (path_.size() >= 2) path.pop_back();
  return path;
}

// FileName gives null once an iterator holds an error, its end included, so a finished iterator
// has no path and out is left untouched. A listing keeps directory and name apart, while a single
// entry holds its full path already.
bool Dir::PathOf(iterator* entry, Common::String& out) {
  const unsigned short* name = nullptr;
  if (auto* listing = dynamic_cast<Iterator*>(entry)) {
    name = listing->FileName();
    if (name != nullptr) out = listing->DirectoryPath() + name;
  } else if (auto* single = dynamic_cast<SingleFileIterator*>(entry)) {
    name = single->FileName();
    if (name != nullptr) out = single->FullPath();
  }
  return name != nullptr;
}

bool Dir::PathOf(const file_identifier* id, Common::String& out) {
  // The cast gives null for a null id as well as for an identifier of another kind, so both answer
  // false.
  auto* own = dynamic_cast<const Identifier*>(id);
  if (own == nullptr) return false;
  out = own->Path();
  return true;
}

// ---- errors

Common::Error Dir::CreateErrorWithDrnDetail(Common::LineTag tag, unsigned int code, const unsigned short* text,
                                            const Common::Error& cause) const {
  // The qualified name reaches the free function; an unqualified one would find this member first.
  return Quarry::File::CreateErrorWithDrnDetail(tag, code, text, cause, drnAddress_.c_str());
}

// ---- opening files

Common::Error Dir::OpenFile(quarry_file*& file, const unsigned short* name, int mode, bool lock) {
  // Cleared first, so that the caller holds null on each failing way out. The handle is written
  // only after the open and any wanted lock have succeeded.
  file = nullptr;
  if (name == nullptr) return InvalidUsage();
  const std::string path = GetFilePath(name);
  const uint32_t ms = timeouts_.openCloseTimeoutMs;
  return OnClient(client_, [&]() -> Common::Error {
    quarry_file* opened = nullptr;
    const int result = Bounded(ms, [&] { return quarry_file_open(client_, &opened, path.c_str(), mode); });
    if (result < 0) {
      return CreateErrorWithDrnDetail(
          COMMON_LINE_TAG, kOpenFailed, GetTextFromMessageFile(TEXT_ARCHIVE_IO_ERR_FAILED_TO_OPEN_FILE),
          Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_open", result, path.c_str(), nullptr));
    }
    if (lock) {
      const int locked = Bounded(ms, [&] { return quarry_file_change_lock_level(opened, kExclusiveLock); });
      if (locked < 0) {
        // A time-out of its own: after a lock that timed out, the close must still reach the
        // storage, or the refused open would leave its handle there.
        (void)Bounded(ms, [&] { return quarry_file_close(opened); });
        // The lock's result is reported and the close's is dropped, since the refused lock is the
        // reason the open failed.
        return CreateErrorWithDrnDetail(
            COMMON_LINE_TAG, kFileLocked, GetTextFromMessageFile(TEXT_ARCHIVE_IO_ERR_FILE_LOCK),
            Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_change_lock_level", locked, path.c_str(), nullptr));
      }
    }
    file = opened;
    return Common::Success;
  });
}

// The sharing flag has no effect, as reading asks for no lock. The result is stored on success
// too, which clears an error left by an earlier call.
ri_file* Dir::OpenI(const unsigned short* name, bool) {
  quarry_file* file = nullptr;
  m_error = OpenFile(file, name, kOpenRead, false);
  if (HasError()) return nullptr;
  return new ReadonlyFile(file, timeouts_);
}

// Asks for the lock exactly when the caller does not share. OpenIO and OpenO come here with the
// write mode, Create with the one that also creates and truncates.
rio_file* Dir::OpenForAppend(const unsigned short* name, int mode, bool shared) {
  quarry_file* file = nullptr;
  m_error = OpenFile(file, name, mode, !shared);
  if (HasError()) return nullptr;
  return CreateAppendFile(file, timeouts_);
}

rio_file* Dir::OpenIO(const unsigned short* name, bool shared) { return OpenForAppend(name, kOpenWrite, shared); }

// The access argument is ignored.
rio_file* Dir::Create(const unsigned short* name, bool shared, const file_access_internals*) {
  return OpenForAppend(name, kOpenCreate, shared);
}

ro_file* Dir::OpenO(const unsigned short* name, bool shared) { return OpenIO(name, shared); }

// The by-entry and by-identifier forms name the entry by its full path, which the by-name form
// takes from any directory of the storage.
template <class R, class Named, class ByName>
R* Dir::ByPath(Named named, ByName&& byName) {
  // The string lives here until byName returns, so the pointer handed over stays good for the
  // whole call. byName stores its own outcome; this method sets m_error only when there is no
  // path.
  Common::String path;
  if (!PathOf(named, path)) {
    m_error = InvalidUsage();
    return nullptr;
  }
  return byName(path.c_str());
}

// The lambda's argument is a string pointer, which selects the form by name, so the call does not
// come back here. The forms of OpenO and OpenIO below work the same way.
ri_file* Dir::OpenI(iterator* entry, bool shared) {
  return ByPath<ri_file>(entry, [&](const unsigned short* path) { return OpenI(path, shared); });
}

ri_file* Dir::OpenI(const file_identifier* id, bool shared) {
  return ByPath<ri_file>(id, [&](const unsigned short* path) { return OpenI(path, shared); });
}

ro_file* Dir::OpenO(iterator* entry, bool shared) {
  return ByPath<ro_file>(entry, [&](const unsigned short* path) { return OpenO(path, shared); });
}

ro_file* Dir::OpenO(const file_identifier* id, bool shared) {
  return ByPath<ro_file>(id, [&](const unsigned short* path) { return OpenO(path, shared); });
}

rio_file* Dir::OpenIO(iterator* entry, bool shared) {
  return ByPath<rio_file>(entry, [&](const unsigned short* path) { return OpenIO(path, shared); });
}

rio_file* Dir::OpenIO(const file_identifier* id, bool shared) {
  return ByPath<rio_file>(id, [&](const unsigned short* path) { return OpenIO(path, shared); });
}

// ---- subdirectories

rio_dir* Dir::OpenDir(const unsigned short* name) {
  if (name == nullptr) pylon_bug_at(__FILE__, __LINE__, "Quarry::File::Dir::OpenDir without a name");
  Common::String joined = JoinPath(name);
  // The check sees the path without a trailing "/", which is added afterwards to meet the
  // constructor's rule. From "/logs/" the name "old" gives "/logs/old" and then "/logs/old/"; the
  // root stays "/".
  if (!quarry_dir_path_is_valid(client_, Utf8(joined).c_str())) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
    return nullptr;
  }
  if (joined.size() > 1) joined.push_back('/');
  try {
    // The constructor throws when its move is refused, and the catch turns that into the stored
    // error. The new directory has its own path and client reference, so it may outlive this one.
    rio_dir* dir = new Dir(std::move(joined), client_, drnAddress_, timeouts_);
    m_error = Common::Success;
    return dir;
  } catch (const Common::Error& error) {
    m_error = error;
    return nullptr;
  }
}

rio_dir* Dir::OpenDir(iterator* entry) {
  return ByPath<rio_dir>(entry, [&](const unsigned short* path) { return OpenDir(path); });
}

rio_dir* Dir::OpenDir(const file_identifier* id) {
  return ByPath<rio_dir>(id, [&](const unsigned short* path) { return OpenDir(path); });
}

rio_dir* Dir::OpenDirOfFile(const unsigned short*& path) {
  if (path == nullptr) pylon_bug_at(__FILE__, __LINE__, "Quarry::File::Dir::OpenDirOfFile without a path");
  const unsigned short* last = nullptr;
  for (const unsigned short* at = path; *at != 0; ++at) {
    if (*at == '/') last = at;
  }
  // Without a "/" the file lies in this directory, and path is already the bare name.
  if (last == nullptr) return OpenDir(kDot);
  // The head keeps its "/", so "/c.txt" gives "/" and opens the root rather than passing an empty
  // name. For "a/b/c.txt" the head is "a/b/" and path moves on to "c.txt"; if the directory cannot
  // be opened, path stays as it was.
  const Common::String head(path, last + 1);
  rio_dir* dir = OpenDir(head.c_str());
  if (dir != nullptr) path = last + 1;
  return dir;
}

// ---- listing

Common::Error Dir::GetIteratorData(quarry_dirlist_iter*& cursor) {
  // A null cursor on return means an error or an empty directory; only the returned error tells
  // them apart.
  cursor = nullptr;
  const std::string path = StoragePath();
  return OnClient(client_, [&]() -> Common::Error {
    quarry_dirlist_iter* started = nullptr;
    const int result =
        Bounded(timeouts_.openCloseTimeoutMs, [&] { return quarry_dirlist_start(client_, path.c_str(), 1, &started); });
    if (result < 0) {
      return CreateErrorWithDrnDetail(
          COMMON_LINE_TAG, kReadDirFailed, GetTextFromMessageFile(TEXT_ARCHIVE_IO_ERR_FAILED_TO_READ_DIR),
          Strata3::CreateError(COMMON_LINE_TAG, "quarry_dirlist_start", result, path.c_str(), nullptr));
    }
    // Zero means that there is no entry. The listing is released here, since a null cursor leaves
    // the caller nothing to release.
    if (result == 0) {
      quarry_dirlist_release(started);
      return Common::Success;
    }
    // A positive result stands for an entry, so one without a name is reported as corrupted
    // instead of being handed out.
    if (started->name == nullptr) {
      quarry_dirlist_release(started);
      return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCorrupted);
    }
    // From here on the caller must see to the release; GetIterator passes that duty to Iterator.
    cursor = started;
    return Common::Success;
  });
}

i_dir::iterator* Dir::GetIterator() {
  quarry_dirlist_iter* cursor = nullptr;
  m_error = GetIteratorData(cursor);
  if (HasError()) return nullptr;
  // The end of an empty listing is carried by the returned object, so the directory's own m_error
  // stays at success.
  if (cursor == nullptr) return new EmptyIterator();
  return new Iterator(client_, cursor, path_, timeouts_.openCloseTimeoutMs);
}

i_dir::iterator* Dir::GetIterator(const unsigned short* name) {
  Common::String joined = JoinPath(name);
  const std::string path = Utf8(joined);
  quarry_attr attributes{};
  m_error = OnClient(client_, [&]() -> Common::Error {
    const int result = Bounded(timeouts_.openCloseTimeoutMs,
                               [&] { return quarry_file_get_info_path(client_, path.c_str(), &attributes); });
    if (result < 0) {
      return CreateErrorWithDrnDetail(
          COMMON_LINE_TAG, kFileInfoFailed, GetTextFromMessageFile(TEXT_ARCHIVE_IO_ERR_FAILED_TO_GET_FILE_INFO),
          Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_get_info_path", result, path.c_str(), nullptr));
    }
    return Common::Success;
  });
  if (HasError()) return nullptr;
  // The iterator keeps a copy of the attributes and the joined path, so it needs neither the
  // client nor this directory afterwards.
  return new SingleFileIterator(attributes, std::move(joined));
}

// Answers null with the reason in the stored error, as GetSelfIterator does.
i_dir::iterator* Dir::GetIterator(const file_identifier*) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
  return nullptr;
}

i_dir::iterator* Dir::GetSelfIterator() {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
  return nullptr;
}

// ---- identity

const unsigned short* Dir::FullPath() {
  m_error = Common::Success;
  // The pointer goes into path_, which no method changes after construction, so it holds as long
  // as the directory does.
  return path_.c_str();
}

// Gives 0 for the same path, 1 when other lies below this directory and 2 for everything else,
// null and other kinds of directory included.
int Dir::CompareDir(i_dir* other) {
  m_error = Common::Success;
  auto* dir = dynamic_cast<Dir*>(other);
  if (dir == nullptr) return 2;
  const Common::String& mine = path_;
  const Common::String& theirs = dir->path_;
  const size_t m = mine.size();
  const size_t n = theirs.size();
  if (m > n) return 2;
  // A shared beginning counts only at the boundary of a path part. For "/a" against "/ab", m is 2,
  // theirs[1] is 'a' and theirs[2] is 'b', so the answer is 2. For "/a/" against "/a/b/",
  // theirs[2] is '/', so the comparison goes on and gives 1.
  if (m > 0 && m < n && theirs[m - 1] != '/' && theirs[m] != '/') return 2;
  // m is at most n here, so the comparison cannot read past the end of theirs.
  if (std::equal(mine.begin(), mine.end(), theirs.begin())) return m == n ? 0 : 1;
  return 2;
}

int Dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  m_error = Common::Success;
  // Identifiers of other kinds (and null) carry no storage path; they sort as the empty one.
  static const Common::String kNone;
  auto* left = dynamic_cast<const Identifier*>(a);
  auto* right = dynamic_cast<const Identifier*>(b);
  const Common::String& x = left != nullptr ? left->Path() : kNone;
  const Common::String& y = right != nullptr ? right->Path() : kNone;
  // Orders by 16-bit unit and then by length: "/a" comes before "/a/b", and "/b" after both.
  const size_t common = std::min(x.size(), y.size());
  for (size_t i = 0; i < common; ++i) {
    const uint16_t p = x[i];
    const uint16_t q = y[i];
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

unsigned Dir::DriveType() {
  m_error = Common::Success;
  return kDriveTypeStorage;
}

void Dir::GetDriveSize(int64_t& total, int64_t& free, int64_t& available) {
  // The outputs are written only when the call succeeded and the used amount is known; otherwise
  // they keep the caller's values.
  quarry_space_usage usage{};
  m_error = OnClient(client_, [&]() -> Common::Error {
    const int result = Bounded(timeouts_.openCloseTimeoutMs, [&] { return quarry_get_space_usage(client_, &usage); });
    if (result < 0) {
      return CreateErrorWithDrnDetail(
          COMMON_LINE_TAG, kDriveSizeFailed, GetTextFromMessageFile(TEXT_ARCHIVE_IO_ERR_FAILED_TO_GET_DRIVE_SIZE),
          Strata3::CreateError(COMMON_LINE_TAG, "quarry_get_space_usage", result, nullptr, nullptr));
    }
    return Common::Success;
  });
  if (HasError()) return;
  // The comparison also takes in UINT64_MAX, the one value above the marker.
  if (usage.used >= kUnknownUsed) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
    return;
  }
  // Both values fit the signed outputs once capped, so neither difference can overflow. An
  // account over its capacity has nothing free and a negative amount available.
  constexpr uint64_t kLargest = INT64_MAX;
  const auto capacity = static_cast<int64_t>(std::min(usage.capacity, kLargest));
  const auto used = static_cast<int64_t>(std::min(usage.used, kLargest));
  // With capacity 100 and used 130, total is 130, free 0 and available -30. With used 40 they are
  // 100, 60 and 60. Taking the larger value as the total keeps free from going negative.
  total = std::max(capacity, used);
  free = total - used;
  available = capacity - used;
}

bool Dir::IsPathSeparator(unsigned short ch) const { return ch == '/'; }

unsigned short Dir::PathSeparator() const { return '/'; }

// ---- control requests

void Dir::IOCTL(ioctl_argument& argument) {
  // The code also tells which structure the argument really is, so the cast in ArchiveDirectory
  // depends on this test.
  if (argument.code == IoctlCode("EDFL")) {
    m_error = Common::Success;
  } else if (argument.code == IoctlCode("ARIO")) {
    ArchiveDirectory(argument);
  } else {
    rio_dir::IOCTL(argument);
  }
}

void Dir::ArchiveDirectory(ioctl_argument& argument) {
  const std::string path = StoragePath();
  // Spreads the two configured limits over the slots of the record. The archive library reads them
  // by position, so their order must stay.
  const uint32_t opsTimeouts[6] = {timeouts_.openCloseTimeoutMs, timeouts_.readWriteTimeoutMs,
                                   timeouts_.readWriteTimeoutMs, timeouts_.openCloseTimeoutMs,
                                   timeouts_.openCloseTimeoutMs, 0};
  ar_io_dir* handle = nullptr;
  // The archive directory bounds its own calls with the record; opening it has no time-out.
  m_error = OnClient(client_, [&]() -> Common::Error {
    const int result = ar_io_open_quarry_dir_cl(client_, path.c_str(), &handle, 0);
    if (result < 0) {
      return Strata3::CreateError(COMMON_LINE_TAG, "ar_io_open_quarry_dir_cl", result, path.c_str(), nullptr);
    }
    // Set before the handle leaves this method, so the caller does not receive one without its
    // limits.
    ar_io_quarry_set_dir_ops_timeout(handle, opsTimeouts);
    return Common::Success;
  });
  // On failure the argument's handle stays as the caller passed it. On success the caller receives
  // the handle and this directory keeps no copy.
  if (!HasError()) reinterpret_cast<IoctlArchiveDir&>(argument).handle = handle;
}

// ---- changes

void Dir::Remove(const unsigned short* name) {
  // Without a name the path would be the directory's own.
  if (name == nullptr) {
    m_error = InvalidUsage();
    return;
  }
  const std::string path = GetFilePath(name);
  m_error = OnClient(client_, [&]() -> Common::Error {
    const int result = Bounded(timeouts_.openCloseTimeoutMs, [&] { return quarry_file_delete(client_, path.c_str()); });
    return Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_delete", result, path.c_str(), nullptr);
  });
}

void Dir::Rename(const unsigned short* old_name, const unsigned short* new_name) {
  if (old_name == nullptr || new_name == nullptr) {
    m_error = InvalidUsage();
    return;
  }
  // Each name is joined on its own, so a new name with "/" in it can lead to a path outside this
  // directory.
  const std::string from = GetFilePath(old_name);
  const std::string to = GetFilePath(new_name);
  m_error = OnClient(client_, [&]() -> Common::Error {
    const int result =
        Bounded(timeouts_.openCloseTimeoutMs, [&] { return quarry_file_rename(client_, from.c_str(), to.c_str()); });
    if (result >= 0) return Common::Success;
    // The error takes a single subject, so both paths go into it, as in '/logs/a' -> '/logs/b'.
    const std::string subject = "'" + from + "' -> '" + to + "'";
    return Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_rename", result, subject.c_str(), nullptr);
  });
}

// Neither this nor RemoveDir contacts the storage; they only store an error.
void Dir::CreateDir(const unsigned short*, const file_access_internals*) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}

void Dir::RemoveDir(const unsigned short*) { FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG); }

}  // namespace Quarry::File
