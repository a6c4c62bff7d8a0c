/*
 * Supplies the default behaviour of the directory interfaces and the shared, reference-counted
 * file identifier. An implementation overrides what it supports; most other operations record an
 * "unsupported" error in the object and give back null or nothing, so callers must look at the
 * stored error. Optional facts about an entry have neutral defaults and record no error.
 * Identifiers never change after construction, which lets clones share one record across threads.
 * The combined input and output directory passes its general calls on to its own typed ones.
 */
#include "core/file/dir.h"

#include <cstring>
#include <new>

#include "core/file/file_errors.h"

namespace {

// The name by which a directory opens itself again as a new object.
const unsigned short kDot[] = {'.', 0};

}  // namespace

// --- the_identifier ---------------------------------------------------------------------------

struct the_identifier::Record {
  // Head, name and native bytes lie in one allocation, so a single delete frees them all. `units`
  // is declared with one element but runs on to the end of the allocation.
  std::atomic<uint64_t> count;
  const char* native;       // into `units` after the name, or null
  unsigned short units[1];  // the name with its terminator, then the native bytes
};

// One record shared by every identifier without name and native bytes. Its count starts with a
// reference nobody gives back, so it is never freed.
the_identifier::Record* the_identifier::EmptyRecord() {
  // The function-local static is set up once, even when several threads come here first together.
  static Record empty{{1}, nullptr, {0}};
  return &empty;
}

file_identifier::~file_identifier() = default;

// Copies both parts, so the arguments need not outlive the call. A null name counts as an empty
// one. The native length is not stored and no terminator is added, so a reader that needs one must
// have it counted in `native_length`.
the_identifier::the_identifier(const unsigned short* name, const char* native, uint32_t native_length) {
  size_t name_length = 0;
  if (name != nullptr) {
    while (name[name_length] != 0) ++name_length;
  }
  // Both parts must be empty: native bytes without a name still get a record of their own.
  if (name_length == 0 && native_length == 0) {
    record_ = EmptyRecord();
    record_->count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // For a two-unit name and 3 native bytes, with `units` at offset 16 on a 64-bit system, this is
  // 16 + 3 * 2 + 3 = 25 bytes.
  size_t bytes = offsetof(Record, units) + (name_length + 1) * sizeof(unsigned short) + native_length;
  void* memory = ::operator new(bytes);
  record_ = static_cast<Record*>(memory);
  // The memory is raw, so the atomic must be constructed before use. It starts at 1 for this
  // identifier.
  new (&record_->count) std::atomic<uint64_t>(1);
  if (name_length != 0) std::memcpy(record_->units, name, name_length * sizeof(unsigned short));
  record_->units[name_length] = 0;
  // The native bytes start right behind the name's terminator; being chars, they need no
  // alignment.
  char* native_copy = reinterpret_cast<char*>(record_->units + name_length + 1);
  if (native_length != 0) {
    std::memcpy(native_copy, native, native_length);
    record_->native = native_copy;
  } else {
    record_->native = nullptr;
  }
}

// Used by Clone. The record is alive because the identifier being cloned still holds its
// reference, so a relaxed increment is enough.
the_identifier::the_identifier(Record* shared) : record_(shared) {
  record_->count.fetch_add(1, std::memory_order_relaxed);
}

the_identifier::~the_identifier() {
  // fetch_sub returns the value before the decrement, so 1 means the last owner. The
  // acquire-release order makes everything the other owners did with the record happen before it
  // is freed.
  if (record_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::operator delete(record_);
  }
}

// Copies no text, and returns null instead of throwing when memory runs out. The caller owns the
// result.
file_identifier* the_identifier::Clone() const { return new (std::nothrow) the_identifier(record_); }
const unsigned short* the_identifier::Name() const { return record_->units; }
const char* the_identifier::Native() const { return record_->native; }

// --- i_dir -------------------------------------------------------------------------------------

rio_dir* i_dir::OpenRIODir() { return nullptr; }

i_dir* i_dir::OpenSpecialDir(file_type) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
  return nullptr;
}

const unsigned short* i_dir::FullPath() { return nullptr; }
unsigned i_dir::DriveType() { return kDriveTypeDefault; }

void i_dir::GetDriveSize(int64_t& total, int64_t& free, int64_t& available) {
  // The outputs are set before the error is recorded, so a caller that reads them anyway gets
  // zeros.
  total = free = available = 0;
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}

void i_dir::GetVolumeLabel(unsigned short* buffer, uint32_t size) {
  // The label becomes an empty string when there is room for its terminator; a size of 0 or a null
  // buffer is left alone.
  if (size != 0 && buffer != nullptr) buffer[0] = 0;
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}

// Both slashes are accepted when reading a path, though PathSeparator gives only the backslash.
bool i_dir::IsPathSeparator(unsigned short ch) const { return ch == '\\' || ch == '/'; }
unsigned short i_dir::PathSeparator() const { return '\\'; }
bool i_dir::IsNativePath() const { return false; }

void i_dir::IOCTL(ioctl_argument&) { FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG); }

void i_dir::EnableNotification(notification*) { FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG); }

void i_dir::ResumeNotification() {}

// The default follows no links: it opens this directory again and returns a clone of the
// identifier unchanged. The caller owns both.
i_dir* i_dir::ResolveSymLinks(const file_identifier* id, uint32_t, file_identifier** resolved) {
  // Cleared first, so every early return leaves a defined null.
  if (resolved != nullptr) *resolved = nullptr;
  i_dir* same = OpenDir(kDot);
  if (id == nullptr || HasError()) return same;
  file_identifier* clone = id->Clone();
  if (clone == nullptr) {
    // The directory is released on this path, so the caller never gets one without the identifier
    // it asked for.
    delete same;
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
    return nullptr;
  }
  if (resolved != nullptr) {
    *resolved = clone;
  } else {
    // The clone is made even if nobody wants it, so it has to be freed here.
    delete clone;
  }
  return same;
}

void* i_dir::GetShellIDLIST(const file_identifier*, bool) { return nullptr; }
file_identifier* i_dir::ResolveShellIDLIST(const void*) { return nullptr; }
void* i_dir::GetShellObject() { return nullptr; }
i_dir::~i_dir() = default;

// --- iterator ---------------------------------------------------------------------------------

i_dir::iterator::~iterator() = default;
const unsigned short* i_dir::iterator::ShortName() { return nullptr; }
// A virtual call, so the implementation's own FileName is used; SizeOnDisk goes through Size in
// the same way.
const unsigned short* i_dir::iterator::DisplayName() { return FileName(); }
const unsigned short* i_dir::iterator::PrincipalName() { return nullptr; }
int64_t i_dir::iterator::SizeOnDisk() { return Size(); }
int64_t i_dir::iterator::ModificationTime() { return 0; }
int64_t i_dir::iterator::StatusChangeTime() { return 0; }
int64_t i_dir::iterator::CreationTime() { return 0; }
int64_t i_dir::iterator::AccessTime() { return 0; }
// All bits set stands for "not known", because 0 is a valid answer: a plain file can have no
// attributes at all.
uint32_t i_dir::iterator::DOSAttributes() { return 0xFFFFFFFFu; }
uint32_t i_dir::iterator::UnixPermissions() { return 0xFFFFFFFFu; }
bool i_dir::iterator::IsHidden() { return false; }
// 0 would name the root user, so the missing owner and group are all ones as well.
uint32_t i_dir::iterator::OwnerID() { return 0xFFFFFFFFu; }
uint32_t i_dir::iterator::GroupID() { return 0xFFFFFFFFu; }
const void* i_dir::iterator::OwnerSID() { return nullptr; }
uint32_t i_dir::iterator::HardLinkCount() { return 1; }
uint32_t i_dir::iterator::DeviceMajor() { return 0; }
uint32_t i_dir::iterator::DeviceMinor() { return 0; }
// Answers yes without looking, so a caller that relies on it does not miss existing
// subdirectories.
bool i_dir::iterator::HasSubdirectories() { return true; }
uint64_t i_dir::iterator::InodeId() { return 0; }
const unsigned short* i_dir::iterator::SymbolicLinkTarget() { return nullptr; }

i_dir::notification::~notification() = default;

// --- refinements --------------------------------------------------------------------------------

si_dir* si_dir::OpenSpecialDir(file_type) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
  return nullptr;
}
si_dir::~si_dir() = default;

// The same refusal as in the base, repeated for the narrower return type.
ri_dir* ri_dir::OpenSpecialDir(file_type) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
  return nullptr;
}
ri_dir::~ri_dir() = default;

// --- o_dir -------------------------------------------------------------------------------------

void o_dir::CreateHardLink(const unsigned short*, const unsigned short*) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}
void o_dir::CreateSymLink(const unsigned short*, const unsigned short*, file_type, const file_access_internals*) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}
void o_dir::SetAccessRights(const unsigned short*, const file_access_internals*) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}
void o_dir::SetDOSAttributes(const unsigned short*, uint32_t) { FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG); }
void o_dir::SetUnixPermissions(const unsigned short*, uint32_t) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}
// Restores set the owner through this call, so on a directory without owners the error recorded
// here is what they find.
void o_dir::SetUnixOwner(const unsigned short*, uint32_t, uint32_t) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}
void o_dir::CreateDeviceNode(const unsigned short*, file_type, uint32_t, uint32_t, uint32_t) {
  FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG);
}
void o_dir::IOCTL(ioctl_argument&) { FileDetail::RecordUnsupported(*this, COMMON_LINE_TAG); }
o_dir::~o_dir() = default;
ro_dir::~ro_dir() = default;

// --- rio_dir -----------------------------------------------------------------------------------

o_file* rio_dir::CreateO(const unsigned short* name, bool shared, const file_access_internals* access) {
  // Create returns a file that can also be read; this form hands it out as output only, with
  // ownership passing to the caller unchanged.
  return Create(name, shared, access);
}

o_dir* rio_dir::OpenDirO(const unsigned short* name) { return OpenDir(name); }
o_dir* rio_dir::OpenDirOfFileO(const unsigned short*& path) { return OpenDirOfFile(path); }
// Replaces the null answer of i_dir: this directory can already do both, so it opens itself again.
rio_dir* rio_dir::OpenRIODir() { return OpenDir(kDot); }
// Both bases have an IOCTL, so one must be chosen; requests go to the input side.
void rio_dir::IOCTL(ioctl_argument& argument) { i_dir::IOCTL(argument); }
rio_dir::~rio_dir() = default;
