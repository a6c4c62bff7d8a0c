#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/common/line_tag.h"
#include "core/common/string.h"

struct ErrorMetaclass;

namespace Common {

// The one error type of the C++ libraries: a pointer to a shared, immutable, reference-counted
// chain of error blocks (head first, then each cause). No block means success. Thrown by value,
// caught by constant reference.
class [[nodiscard]] Error {
 public:
  struct ErrorData;

  // The all-zero tag, shown wherever a success value must show a tag.
  static const LineTag SuccessTag;

  constexpr Error() noexcept : head_(nullptr) {}
  // Code 0 gives success (whatever the text). Never throws for lack of memory: the
  // out-of-memory block stands in for a block that cannot be allocated.
  Error(LineTag tag, unsigned int code) noexcept;
  // Narrow text: copied with its zero, or referenced when it lies in the loaded message file.
  Error(LineTag tag, unsigned int code, const char* text) noexcept;
  // UTF-16 text: the same.
  Error(LineTag tag, unsigned int code, const unsigned short* text) noexcept;
  // Adopts one reference to head (which may be null): how other error kinds make values.
  explicit Error(ErrorData* head) noexcept : head_(head) {}

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  // Out of line: the key function, so that every program and library sees one type record and
  // an error thrown in a shared library is caught in the program.
  virtual ~Error();

  // Makes cause's chain this error's cause, replacing any cause the head had; a shared head is
  // copied first. On success this error becomes cause.
  Error& AddSuberror(const Error& cause);
  // Makes a platform error block (code 0xFFF1, the error number) the cause, as AddSuberror.
  Error& AddPosixError(LineTag tag, int error);
  Error& AddPosixError(int error);

  // The head block's own text; empty for success.
  String Text() const;
  static void ClearString(String& text);

  // The flat byte form of the whole chain, in a new array the caller frees with delete[].
  char* Serialize(unsigned int& size) const;
  // The chain rebuilt from the flat form; damaged input keeps the good blocks before the bad one.
  static Error Deserialize(const char* data, unsigned int size);

  // Inspection of the head block (success answers 0, null, empty or SuccessTag).
  const ErrorData* Data() const noexcept { return head_; }
  bool IsSuccess() const noexcept;
  unsigned int Code() const noexcept;
  LineTag Tag() const noexcept;
  Error Cause() const noexcept;  // a value holding the head's cause block
  unsigned long long GetNumber(const char* name) const;
  const char* GetAString(const char* name) const;
  const unsigned short* GetWString(const char* name) const;
  const char* GetFieldList() const;

 private:
  ErrorData* head_;
};

// The header of every error block; the kind's own data follows it in the same allocation.
struct Error::ErrorData {
  std::atomic<unsigned long long> count;  // references: values holding it as head + its parent
  unsigned int code;
  ErrorData* cause;
  const ErrorMetaclass* kind;
  LineTag tag;
};

// The process-wide success value.
extern const Error Success;

inline unsigned int GetModuleCode(unsigned int code) { return code >> 16; }
inline unsigned int GetErrorCode(unsigned int code) { return code & 0xFFFFu; }

// Codes of module 0.
constexpr unsigned int kPlatformErrorCode = 0xFFF1;
constexpr unsigned int kOutOfMemoryCode = 0xFFF2;

}  // namespace Common

// The table of one error kind: how its blocks are freed, copied and read.
struct ErrorMetaclass {
  void (*Destructor)(Common::Error::ErrorData* block);
  Common::Error::ErrorData* (*MakeCopy)(const Common::Error::ErrorData* block);  // null: no memory
  void (*GetText)(Common::String& out, const Common::Error::ErrorData* block);
  unsigned long long (*GetNumber)(const Common::Error::ErrorData* block, const char* name);
  const char* (*GetAString)(const Common::Error::ErrorData* block, const char* name);
  const unsigned short* (*GetWString)(const Common::Error::ErrorData* block, const char* name);
  const char* (*GetFieldList)(const Common::Error::ErrorData* block);
};

// Layout of the kinds that use the default copy: the header, the block's total size and the
// text reference (0: no text; below size: offset of the copied text; else a message-file address).
struct ErrorTextBlock {
  Common::Error::ErrorData header;
  std::uint32_t size;
  std::uint64_t text;
};

// Default operations that kinds combine into their tables.
void _ErrorDefaultDestructor(Common::Error::ErrorData* block);
Common::Error::ErrorData* _ErrorDefaultMakeCopy(const Common::Error::ErrorData* block);
void _ErrorDefaultGetText_NoMessage(Common::String& out, const Common::Error::ErrorData* block);
void _ErrorDefaultGetText_AString(Common::String& out, const Common::Error::ErrorData* block);
void _ErrorDefaultGetText_WString(Common::String& out, const Common::Error::ErrorData* block);
unsigned long long _ErrorDefaultGetNumber(const Common::Error::ErrorData* block, const char* name);
const char* _ErrorDefaultGetAString(const Common::Error::ErrorData* block, const char* name);
const unsigned short* _ErrorDefaultGetWString(const Common::Error::ErrorData* block, const char* name);
const char* _ErrorDefaultGetFieldList(const Common::Error::ErrorData* block);

// The kinds of the core library.
extern const ErrorMetaclass _ErrorMetaclass_ErrorNoMessage;
extern const ErrorMetaclass _ErrorMetaclass_ErrorAMessage;
extern const ErrorMetaclass _ErrorMetaclass_ErrorWMessage;
extern const ErrorMetaclass _ErrorMetaclass_PlatformError;

// The static out-of-memory block (code 0xFFF2); never destroyed.
Common::Error::ErrorData* _ErrorOutOfMemory();

// Helpers for kinds defined elsewhere. _ErrorAllocateBlock returns size bytes from array new
// (freed by _ErrorDefaultDestructor), or null when memory is exhausted; the header is filled with
// count 0, the code, no cause, the kind and the tag.
Common::Error::ErrorData* _ErrorAllocateBlock(std::size_t size, unsigned int code, const ErrorMetaclass* kind,
                                              Common::LineTag tag);
// Drops one reference, freeing every block of the chain that nobody else references.
void _ErrorReleaseChain(Common::Error::ErrorData* block);

// The module name shown as the field "$module": fixed per program at build time. The library
// holds the diagnostic tool's; a program that links its own copy may define a stronger one.
const char* _ErrorModuleName();
