#include "core/file/file.h"

#include "core/file/file_errors.h"

namespace FileDetail {

// file_object keeps its error protected; a member pointer formed inside a derived class is the
// one legal way to reach it on an object of any class of the tree.
namespace {
struct ErrorSlot : file_object {
  static Common::Error& Of(file_object& object) { return object.*(&ErrorSlot::m_error); }
};
}  // namespace

void RecordUnsupportedUnlessPending(file_object& object, Common::LineTag tag) {
  if (object.HasError()) return;
  ErrorSlot::Of(object) = FileErrors::Make(tag, FileErrors::kUnsupported);
}

void RecordUnsupported(file_object& object, Common::LineTag tag) {
  ErrorSlot::Of(object) = FileErrors::Make(tag, FileErrors::kUnsupported);
}

}  // namespace FileDetail

void o_file::Flush() {}
o_file::~o_file() = default;

void o_file::Write(const void* data, size_t size) {
  size_t written = 0;
  Write(data, size, written);
  if (!HasError() && written != size) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kDiskFull);
  }
}

sized_file::~sized_file() = default;
si_file::~si_file() = default;

int64_t raccess_file::Rewind() { return Seek(0); }

int64_t raccess_file::Size() {
  int64_t here = SeekRel(0);
  int64_t end = SeekEnd(0);
  Seek(here);
  return end;
}

raccess_file::~raccess_file() = default;

void raccess_file::Unlock(int64_t, int64_t) { FileDetail::RecordUnsupportedUnlessPending(*this, COMMON_LINE_TAG); }

ri_file::~ri_file() = default;

void ri_file::LockShared(int64_t, int64_t, bool) { FileDetail::RecordUnsupportedUnlessPending(*this, COMMON_LINE_TAG); }

void ro_file::Flush() { o_file::Flush(); }
ro_file::~ro_file() = default;

void ro_file::LockExclusive(int64_t, int64_t, bool) {
  FileDetail::RecordUnsupportedUnlessPending(*this, COMMON_LINE_TAG);
}

rio_file::~rio_file() = default;
pread_file::~pread_file() = default;
