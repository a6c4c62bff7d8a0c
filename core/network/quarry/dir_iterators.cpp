/*
 * Walks the entries of a storage directory and answers questions about the current one. Iterator
 * reads from a live cursor of the client library: Next moves it, and the getters read the
 * attributes and the converted name of the entry it stands on. The stored error doubles as the
 * position: while it is set, be it for the end or a failure, the getters answer null, zero or a
 * regular file. SingleFileIterator keeps the same rules over a copy of one entry's attributes,
 * while EmptyIterator starts at its end.
 */
#include "core/network/quarry/dir_iterators.h"

#include <string>

#include "core/file/file_errors.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/request_timeout.h"
#include "core/resizer/strata3/error_conversion.h"

namespace Quarry::File {

namespace {

constexpr uint8_t kDirectoryKind = 1;

// Any kind other than the directory one counts as a regular file.
file_type TypeOf(const quarry_attr& attributes) {
  return attributes.kind == kDirectoryKind ? FT_DIRECTORY : FT_REGULAR;
}

// The division drops the remainder: 1,999,999 ns gives 1 ms.
int64_t MillisecondsOf(const quarry_attr& attributes) { return static_cast<int64_t>(attributes.mtime_ns / 1000000u); }

// "ISFI" answers from the attributes whatever is stored, and clears the stored error; any other
// request is not supported.
void AnswerIoctl(Common::Error& stored, const quarry_attr& attributes, ioctl_argument& argument) {
  if (argument.code == IoctlCode("ISFI")) {
    // The cast relies on the code just tested. Only the lowest flag bit counts: flags 6 gives 0
    // and flags 7 gives 1.
    reinterpret_cast<IoctlIsFile&>(argument).isFile = attributes.flags & 1u;
    stored = Common::Success;
    return;
  }
  stored = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
}

std::string Utf8(const Common::String& text) {
  std::string out;
  (void)Common::ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

}  // namespace

Identifier::~Identifier() = default;

// The copy has its own path and belongs to the caller.
file_identifier* Identifier::Clone() const { return new Identifier(path_); }

Iterator::Iterator(quarry_client* client, quarry_dirlist_iter* cursor, Common::String directoryPath, uint32_t timeoutMs)
    : client_(nullptr), cursor_(cursor), directoryPath_(std::move(directoryPath)), timeoutMs_(timeoutMs) {
  client_ = OnCoroutine(quarry_get_proc(client), [&] { return quarry_client_get(client); });
  // The converted name is kept because FileName returns a pointer into it, which holds only until
  // Next changes name_.
  if (cursor_->name != nullptr) (void)Common::ConvertFromUtf8(name_, cursor_->name, static_cast<size_t>(-1));
}

Iterator::~Iterator() {
  try {
    OnCoroutine(quarry_get_proc(client_), [&] {
      // The cursor goes first, while the client reference is still held.
      quarry_dirlist_release(cursor_);
      quarry_client_put(client_);
    });
  } catch (const Common::Error&) {
    // Nothing can be reported from a destructor; the runtime refused the move.
  }
}

void Iterator::Next() {
  // While an error is stored, the end mark included, the cursor is not moved.
  if (HasError()) return;
  const int result = OnCoroutine(quarry_get_proc(client_), [&] {
    RequestTimeout timeout(static_cast<int>(timeoutMs_));
    return quarry_dirlist_next(cursor_);
  });
  // A negative result is a failure, zero the end and a positive one a new entry, which must have a
  // name.
  if (result < 0) {
    m_error =
        Strata3::CreateError(COMMON_LINE_TAG, "quarry_dirlist_next", result, Utf8(directoryPath_).c_str(), nullptr);
  } else if (result == 0) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kEof);
  } else if (cursor_->name == nullptr) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCorrupted);
  } else {
    // Cleared so that nothing of the previous entry's name can remain.
    name_.clear();
    (void)Common::ConvertFromUtf8(name_, cursor_->name, static_cast<size_t>(-1));
  }
}

file_identifier* Iterator::GetIdentifier() {
  if (HasError()) return nullptr;
  // directoryPath_ ends with "/", so "/logs/" and "a.txt" give "/logs/a.txt".
  return new Identifier(directoryPath_ + name_);
}

// Null marks the end or a failure; Dir::PathOf relies on this to refuse a finished listing.
const unsigned short* Iterator::FileName() { return HasError() ? nullptr : name_.c_str(); }

int64_t Iterator::Size() { return HasError() ? 0 : static_cast<int64_t>(cursor_->attr.size); }

int64_t Iterator::SizeOnDisk() { return HasError() ? 0 : static_cast<int64_t>(cursor_->attr.size_on_disk); }

// The regular type is also the answer while an error is stored, so it means something only after a
// look at HasError.
file_type Iterator::FileType() { return HasError() ? FT_REGULAR : TypeOf(cursor_->attr); }

int64_t Iterator::ModificationTime() { return HasError() ? 0 : MillisecondsOf(cursor_->attr); }

void Iterator::IOCTL(ioctl_argument& argument) { AnswerIoctl(m_error, cursor_->attr, argument); }

EmptyIterator::EmptyIterator() { m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kEof); }

EmptyIterator::~EmptyIterator() = default;

// An empty listing has no entry to ask about, so the getters here treat the call as a caller's bug
// instead of answering null or zero as Iterator does.
file_identifier* EmptyIterator::GetIdentifier() { pylon_bug_at(__FILE__, __LINE__, "EmptyIterator::GetIdentifier"); }

const unsigned short* EmptyIterator::FileName() { pylon_bug_at(__FILE__, __LINE__, "EmptyIterator::FileName"); }

int64_t EmptyIterator::Size() { pylon_bug_at(__FILE__, __LINE__, "EmptyIterator::Size"); }

file_type EmptyIterator::FileType() { pylon_bug_at(__FILE__, __LINE__, "EmptyIterator::FileType"); }

SingleFileIterator::SingleFileIterator(const quarry_attr& attributes, Common::String fullPath)
    : attributes_(attributes), fullPath_(std::move(fullPath)) {}

SingleFileIterator::~SingleFileIterator() = default;

// The first step already passes the only entry. An error stored before is kept.
void SingleFileIterator::Next() {
  if (!HasError()) m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kEof);
}

file_identifier* SingleFileIterator::GetIdentifier() { return HasError() ? nullptr : new Identifier(fullPath_); }

const unsigned short* SingleFileIterator::FileName() {
  if (HasError()) return nullptr;
  // For "/logs/a.txt" the last slash is at 5, so the name starts at 6. A path without a slash is
  // the name as a whole.
  const size_t slash = fullPath_.rfind(u'/');
  return fullPath_.c_str() + (slash == Common::String::npos ? 0 : slash + 1);
}

int64_t SingleFileIterator::Size() { return HasError() ? 0 : static_cast<int64_t>(attributes_.size); }

int64_t SingleFileIterator::SizeOnDisk() { return HasError() ? 0 : static_cast<int64_t>(attributes_.size_on_disk); }

file_type SingleFileIterator::FileType() { return HasError() ? FT_REGULAR : TypeOf(attributes_); }

int64_t SingleFileIterator::ModificationTime() { return HasError() ? 0 : MillisecondsOf(attributes_); }

void SingleFileIterator::IOCTL(ioctl_argument& argument) { AnswerIoctl(m_error, attributes_, argument); }

}  // namespace Quarry::File
