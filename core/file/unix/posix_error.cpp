/*
 * Builds errors that keep one or two file paths in the same memory block as the error itself, and
 * turns system error numbers into file error codes with their texts. Both public constructors go
 * through one builder, which lays out header, copied text and paths; the metaclass given to it
 * then decides under which field names the paths can be read back. The translation writes its
 * outputs only on a match, so a caller can pass its own code and text in and keep them as the
 * fallback.
 */
#include "core/file/unix/posix_error.h"

#include <cerrno>
#include <cstring>

#include "core/common/message_table.h"
#include "core/file/file_errors.h"
#include "core/file/unix/posix_file.h"

namespace {

// Header, total size and text reference as every default-copy kind, then the locations of the
// paths (offsets into the block, 0 without); the copied texts follow.
struct PathBlock {
  ErrorTextBlock base;
  uint64_t path1;
  uint64_t path2;
};

// Offset 0 is the start of the header, where no path can lie, so 0 is free to mean "no path" and
// gives null.
const char* PathAt(const Common::Error::ErrorData* block, uint64_t offset) {
  if (offset == 0) return nullptr;
  return reinterpret_cast<const char*>(block) + offset;
}

const PathBlock* AsPathBlock(const Common::Error::ErrorData* block) {
  return reinterpret_cast<const PathBlock*>(block);
}

const char* OneFileAString(const Common::Error::ErrorData* block, const char* name) {
  // The null check protects strcmp; names other than the path, "$module" among them, are left to
  // the default getter.
  if (name != nullptr && std::strcmp(name, "path") == 0) {
    return PathAt(block, AsPathBlock(block)->path1);
  }
  return _ErrorDefaultGetAString(block, name);
}

const char* OneFileFields(const Common::Error::ErrorData*) { return "path,$module"; }

const char* TwoFilesAString(const Common::Error::ErrorData* block, const char* name) {
  if (name != nullptr && std::strcmp(name, "path1") == 0) {
    return PathAt(block, AsPathBlock(block)->path1);
  }
  if (name != nullptr && std::strcmp(name, "path2") == 0) {
    return PathAt(block, AsPathBlock(block)->path2);
  }
  return _ErrorDefaultGetAString(block, name);
}

const char* TwoFilesFields(const Common::Error::ErrorData*) { return "path1,path2,$module"; }

size_t UnitCount(const unsigned short* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Sums up all parts first and fills a single allocation with one moving cursor. With a table text
// and the path "/a/b", the size is sizeof(PathBlock) + 5 and path1 is sizeof(PathBlock).
Common::Error MakePathError(Common::LineTag tag, unsigned code, const unsigned short* text, const char* path1,
                            const char* path2, const ErrorMetaclass* kind) {
  // Code 0 is success, so no block is made even when a path or text is given.
  if (code == 0) return Common::Error();
  // A text in the message file is referred to by address; any other text is copied, so the error
  // does not depend on the caller's buffer.
  bool copy_text = text != nullptr && !IsTextInMessageFile(text);
  size_t text_bytes = copy_text ? (UnitCount(text) + 1) * sizeof(unsigned short) : 0;
  size_t path1_bytes = path1 != nullptr ? std::strlen(path1) + 1 : 0;
  size_t path2_bytes = path2 != nullptr ? std::strlen(path2) + 1 : 0;
  size_t size = sizeof(PathBlock) + text_bytes + path1_bytes + path2_bytes;
  Common::Error::ErrorData* block = _ErrorAllocateBlock(size, code, kind, tag);
  if (block == nullptr) {
    Common::Error::ErrorData* oom = _ErrorOutOfMemory();
    // The handle returned here takes one reference, as it does with the count of 1 in a new block,
    // so the out-of-memory block needs one more for it.
    oom->count.fetch_add(1, std::memory_order_relaxed);
    return Common::Error(oom);
  }
  auto* b = reinterpret_cast<PathBlock*>(block);
  b->base.size = static_cast<uint32_t>(size);
  char* cursor = reinterpret_cast<char*>(block) + sizeof(PathBlock);
  // The text goes before the paths because its 16-bit units need an even address: the end of
  // PathBlock has one, the end of a path of any length may not.
  if (copy_text) {
    std::memcpy(cursor, text, text_bytes);
    b->base.text = sizeof(PathBlock);
    cursor += text_bytes;
  } else {
    b->base.text = text != nullptr ? reinterpret_cast<uintptr_t>(text) : 0;
  }
  // Both offsets are set even without paths, since the getters read them to tell whether a path
  // exists.
  b->path1 = 0;
  b->path2 = 0;
  if (path1 != nullptr) {
    std::memcpy(cursor, path1, path1_bytes);
    b->path1 = static_cast<uint64_t>(cursor - reinterpret_cast<char*>(block));
    cursor += path1_bytes;
  }
  if (path2 != nullptr) {
    std::memcpy(cursor, path2, path2_bytes);
    b->path2 = static_cast<uint64_t>(cursor - reinterpret_cast<char*>(block));
  }
  // Relaxed order is enough, as no other thread can know the block yet.
  block->count.store(1, std::memory_order_relaxed);
  return Common::Error(block);
}

}  // namespace

const ErrorMetaclass _ErrorMetaclass_PosixFileError = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString,
    _ErrorDefaultGetNumber,  OneFileAString,        _ErrorDefaultGetWString,
    OneFileFields,
};

const ErrorMetaclass _ErrorMetaclass_PosixTwoFilesError = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString,
    _ErrorDefaultGetNumber,  TwoFilesAString,       _ErrorDefaultGetWString,
    TwoFilesFields,
};

Common::Error PosixFileError(Common::LineTag tag, unsigned code, const unsigned short* text, const char* path) {
  return MakePathError(tag, code, text, path, nullptr, &_ErrorMetaclass_PosixFileError);
}

Common::Error PosixTwoFilesError(Common::LineTag tag, unsigned code, const unsigned short* text, const char* path1,
                                 const char* path2) {
  return MakePathError(tag, code, text, path1, path2, &_ErrorMetaclass_PosixTwoFilesError);
}

namespace PosixErrors {

bool Translate(int error_number, unsigned given_code, unsigned& code, const unsigned short*& text) {
  switch (error_number) {
    case EPERM:
    case EACCES:
    case ETXTBSY:
      // Returning before any output is written keeps the caller's lock code and text.
      if (given_code == FileErrors::kLock) return false;  // a refused lock stays a lock failure
      code = FileErrors::kAccessDenied;
      break;
    case ENOENT:
      code = FileErrors::kNotFound;
      break;
    case ENOMEM:
      code = FileErrors::kOutOfMemory;
      break;
    case EBUSY:
    case ENODEV:
      code = FileErrors::kNotReady;
      break;
    case EEXIST:
      code = FileErrors::kAlreadyExists;
      break;
    case ENOSPC:
      code = FileErrors::kDiskFull;
      break;
    case EROFS:
      code = FileErrors::kReadOnly;
      break;
    case ENOTSUP:  // EOPNOTSUPP is the same number on Linux
      code = FileErrors::kUnsupported;
      break;
    default:
      return false;
  }
  text = FileErrors::TextOf(code);
  return true;
}

// The error number is read inside ConvertErrorCode, so call this directly after the failed system
// call, before anything that may change errno.
Common::Error Convert(Common::LineTag tag, unsigned code, const char* path1, const char* path2) {
  return posix_base_file::ConvertErrorCode(tag, code, FileErrors::TextOf(code), path1, path2);
}

Common::Error WithCause(Common::LineTag tag, unsigned code) {
  // Saved first, because making the error may itself change errno. The code is used as given,
  // without translation.
  int error_number = errno;
  Common::Error error = FileErrors::Make(tag, code);
  error.AddPosixError(error_number);
  return error;
}

}  // namespace PosixErrors
