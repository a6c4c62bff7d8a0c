/*
 * Builds, copies, reads and frees the chains of reference-counted blocks behind Common::Error. A
 * constructor allocates a head block whose kind table decides how it is later copied, read and
 * destroyed, and AddSuberror hangs another chain below it. Each block's count covers the values
 * holding it as head plus the parents whose cause points to it, so releasing a head walks down
 * only as far as blocks nobody else holds. A shared head is copied before its cause changes. When
 * a new block cannot be allocated, a static out-of-memory block takes its place, so the
 * constructors need not throw.
 */
#include "core/common/error.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

#include "core/common/message_table.h"

using Common::Error;
using ErrorData = Common::Error::ErrorData;

namespace {

// The platform error block: the error number sits where other kinds keep their size.
struct PlatformErrorBlock {
  // Must stay the first member: code that knows only the header casts its pointer back to the
  // whole block.
  ErrorData header;
  std::int32_t error;
};

// Valid only for kinds laid out as ErrorTextBlock; a platform block has its error number where
// this view reads the size.
ErrorTextBlock* AsTextBlock(ErrorData* block) { return reinterpret_cast<ErrorTextBlock*>(block); }
const ErrorTextBlock* AsTextBlock(const ErrorData* block) { return reinterpret_cast<const ErrorTextBlock*>(block); }

// Where the text of a text kind lives: copied into the block, or in the message file.
const void* TextOf(const ErrorData* block) {
  const ErrorTextBlock* b = AsTextBlock(block);
  if (b->text == 0) return nullptr;
  // A copied text starts at sizeof(ErrorTextBlock), which is below size because its own bytes
  // follow. Narrow "abc" adds 4 bytes, so size is 4 more than text.
  if (b->text < b->size) return reinterpret_cast<const char*>(block) + b->text;
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(b->text));
}

// The count starts at 1, a reference no value gives back. It keeps balanced releases from reaching
// zero and passing this static storage to delete[].
ErrorTextBlock g_outOfMemory = {
    {{1}, Common::kOutOfMemoryCode, nullptr, &_ErrorMetaclass_ErrorNoMessage, {0, nullptr, nullptr, 0}},
    sizeof(ErrorTextBlock),
    0};

ErrorData* AddRef(ErrorData* block) {
  // Relaxed order is enough for taking a reference, since the caller already holds one or owns the
  // block alone.
  if (block != nullptr) block->count.fetch_add(1, std::memory_order_relaxed);
  return block;
}

// A new text-kind block of total size size with the text reference left 0; the out-of-memory
// block (with a reference taken) when the allocation fails.
ErrorData* NewTextBlock(std::size_t size, unsigned int code, const ErrorMetaclass* kind, Common::LineTag tag) {
  ErrorData* block = _ErrorAllocateBlock(size, code, kind, tag);
  if (block == nullptr) return AddRef(_ErrorOutOfMemory());
  ErrorTextBlock* b = AsTextBlock(block);
  b->size = static_cast<std::uint32_t>(size);
  b->text = 0;
  // The allocated header has count 0, so this makes it 1, the reference the new Error adopts.
  return AddRef(block);
}

template <class C>
std::size_t TextLength(const C* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Builds a text-kind head: references a text of the loaded message file, copies any other.
template <class C>
ErrorData* MakeTextBlock(Common::LineTag tag, unsigned int code, const C* text, const ErrorMetaclass* kind) {
  // The text reference stays 0 here, so TextOf gives null and the text reads as empty, whichever
  // text kind was asked for.
  if (text == nullptr) return NewTextBlock(sizeof(ErrorTextBlock), code, kind, tag);
  if (IsTextInMessageFile(text)) {
    ErrorData* block = NewTextBlock(sizeof(ErrorTextBlock), code, kind, tag);
    // The out-of-memory block is shared by every value that fell back to it and has no room for a
    // text, so nothing may be written into it.
    if (block != _ErrorOutOfMemory()) {
      AsTextBlock(block)->text = reinterpret_cast<std::uintptr_t>(text);
    }
    return block;
  }
  // Counted in units of C with the terminating zero: UTF-16 "ab" needs (2 + 1) * 2 = 6 bytes.
  const std::size_t bytes = (TextLength(text) + 1) * sizeof(C);
  ErrorData* block = NewTextBlock(sizeof(ErrorTextBlock) + bytes, code, kind, tag);
  if (block != _ErrorOutOfMemory()) {
    std::memcpy(reinterpret_cast<char*>(block) + sizeof(ErrorTextBlock), text, bytes);
    AsTextBlock(block)->text = sizeof(ErrorTextBlock);
  }
  return block;
}

ErrorData* MakePlatformBlock(Common::LineTag tag, int error) {
  ErrorData* block =
      _ErrorAllocateBlock(sizeof(PlatformErrorBlock), Common::kPlatformErrorCode, &_ErrorMetaclass_PlatformError, tag);
  if (block == nullptr) return AddRef(_ErrorOutOfMemory());
  reinterpret_cast<PlatformErrorBlock*>(block)->error = error;
  return AddRef(block);
}

// Copies one block, not its chain. The copy has count 1, owned by the caller, and no cause:
// keeping the old pointer would give the cause a second parent without a counted reference. Size
// must be the block's full allocation.
ErrorData* CopyBytes(const ErrorData* block, std::size_t size) {
  char* bytes = new (std::nothrow) char[size];
  if (bytes == nullptr) return nullptr;
  // The count is left out: other holders change it while the copy is made.
  static_assert(offsetof(ErrorData, count) == 0);
  constexpr size_t kAfterCount = sizeof(std::atomic<unsigned long long>);
  std::memcpy(bytes + kAfterCount, reinterpret_cast<const char*>(block) + kAfterCount, size - kAfterCount);
  auto* copy = reinterpret_cast<ErrorData*>(bytes);
  new (&copy->count) std::atomic<unsigned long long>(1);
  copy->cause = nullptr;
  return copy;
}

// The default copy would take the error number for the block size, so this kind passes its fixed
// size instead.
ErrorData* _ErrorMakeCopy_PlatformError(const ErrorData* block) { return CopyBytes(block, sizeof(PlatformErrorBlock)); }

void _ErrorGetText_PlatformError(Common::String& out, const ErrorData* block) {
  out.clear();
  const int error = reinterpret_cast<const PlatformErrorBlock*>(block)->error;
  char buffer[256];
  // This form of strerror_r returns the message and may leave buffer unused, so only the returned
  // pointer is read.
  const char* message = strerror_r(error, buffer, sizeof buffer);
  if (message == nullptr) return;
  wchar_t wide[512];
  const int n = std::swprintf(wide, sizeof wide / sizeof wide[0], L"%s", message);
  // Negative when the message cannot be converted in the current locale or does not fit; the text
  // then stays empty.
  if (n < 0) return;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned short>(wide[i] & 0xFFFF));
}

unsigned long long _ErrorGetNumber_PlatformError(const ErrorData* block, const char* name) {
  if (name != nullptr && std::strcmp(name, "code") == 0) {
    // Going through 32 unsigned bits stops sign extension: an error of -1 reads as 4294967295, not
    // as a 64-bit value of all ones.
    return static_cast<std::uint32_t>(reinterpret_cast<const PlatformErrorBlock*>(block)->error);
  }
  return 0;
}

// Serialize splits this list at the commas and asks for each name as a narrow string, then a wide
// one, then a number. "$module" is answered by the first, "code" only by the last.
const char* _ErrorGetFieldList_PlatformError(const ErrorData*) { return "code,$module"; }

}  // namespace

// The three text kinds differ only in GetText; the copy and destructor they share rely on the
// ErrorTextBlock layout and on array new.
const ErrorMetaclass _ErrorMetaclass_ErrorNoMessage = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_NoMessage, _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString, _ErrorDefaultGetWString, _ErrorDefaultGetFieldList};
const ErrorMetaclass _ErrorMetaclass_ErrorAMessage = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_AString, _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString, _ErrorDefaultGetWString, _ErrorDefaultGetFieldList};
const ErrorMetaclass _ErrorMetaclass_ErrorWMessage = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_WString, _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString, _ErrorDefaultGetWString, _ErrorDefaultGetFieldList};
const ErrorMetaclass _ErrorMetaclass_PlatformError = {_ErrorDefaultDestructor,         _ErrorMakeCopy_PlatformError,
                                                      _ErrorGetText_PlatformError,     _ErrorGetNumber_PlatformError,
                                                      _ErrorDefaultGetAString,         _ErrorDefaultGetWString,
                                                      _ErrorGetFieldList_PlatformError};

__attribute__((weak)) const char* _ErrorModuleName() { return "nuv_tool_macia64_42902"; }

ErrorData* _ErrorOutOfMemory() { return &g_outOfMemory.header; }

ErrorData* _ErrorAllocateBlock(std::size_t size, unsigned int code, const ErrorMetaclass* kind, Common::LineTag tag) {
  char* bytes = new (std::nothrow) char[size];
  if (bytes == nullptr) return nullptr;
  auto* block = reinterpret_cast<ErrorData*>(bytes);
  // The memory is raw, so the atomic has to be constructed before use. Bytes after the header stay
  // unset for the caller to fill.
  new (&block->count) std::atomic<unsigned long long>(0);
  block->code = code;
  block->cause = nullptr;
  block->kind = kind;
  block->tag = tag;
  return block;
}

// Runs as a loop, so a long chain needs no deep recursion. It stops at the first block that still
// has another holder: with counts 1 and 2 the head is freed, the cause drops to 1 and everything
// below it is left alone.
void _ErrorReleaseChain(ErrorData* block) {
  while (block != nullptr) {
    if (block->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Read before the destructor frees the block. The freed block's reference to its cause is
    // dropped in the next round.
    ErrorData* cause = block->cause;
    block->kind->Destructor(block);
    block = cause;
  }
}

void _ErrorDefaultDestructor(ErrorData* block) { delete[] reinterpret_cast<char*>(block); }

ErrorData* _ErrorDefaultMakeCopy(const ErrorData* block) { return CopyBytes(block, AsTextBlock(block)->size); }

void _ErrorDefaultGetText_NoMessage(Common::String& out, const ErrorData*) { out.clear(); }

void _ErrorDefaultGetText_AString(Common::String& out, const ErrorData* block) {
  out.clear();
  const auto* text = static_cast<const unsigned char*>(TextOf(block));
  if (text == nullptr) return;
  // Bytes are widened, not decoded: the narrow texts of this kind are treated as Latin-1.
  for (; *text != 0; ++text) out.push_back(*text);
}

void _ErrorDefaultGetText_WString(Common::String& out, const ErrorData* block) {
  out.clear();
  const auto* text = static_cast<const unsigned short*>(TextOf(block));
  if (text != nullptr) out.assign(text);
}

unsigned long long _ErrorDefaultGetNumber(const ErrorData*, const char*) { return 0; }

const char* _ErrorDefaultGetAString(const ErrorData*, const char* name) {
  if (name != nullptr && std::strcmp(name, "$module") == 0) return _ErrorModuleName();
  return nullptr;
}

const unsigned short* _ErrorDefaultGetWString(const ErrorData*, const char*) { return nullptr; }

const char* _ErrorDefaultGetFieldList(const ErrorData*) { return "$module"; }

namespace Common {

const LineTag Error::SuccessTag = {0, nullptr, nullptr, 0};
// Initialized at compile time, so static initializers elsewhere can use it in any order.
constinit const Error Success;

Error::Error(LineTag tag, unsigned int code) noexcept
    : head_(code == 0 ? nullptr : NewTextBlock(sizeof(ErrorTextBlock), code, &_ErrorMetaclass_ErrorNoMessage, tag)) {}

Error::Error(LineTag tag, unsigned int code, const char* text) noexcept
    : head_(code == 0 ? nullptr : MakeTextBlock(tag, code, text, &_ErrorMetaclass_ErrorAMessage)) {}

Error::Error(LineTag tag, unsigned int code, const unsigned short* text) noexcept
    : head_(code == 0 ? nullptr : MakeTextBlock(tag, code, text, &_ErrorMetaclass_ErrorWMessage)) {}

Error::Error(const Error& other) noexcept : head_(AddRef(other.head_)) {}

Error& Error::operator=(const Error& other) noexcept {
  // The new reference is taken first, so assigning a value to itself keeps it intact.
  ErrorData* head = AddRef(other.head_);
  ErrorData* old = head_;
  head_ = head;
  // Released last, once head_ no longer points to the old chain.
  _ErrorReleaseChain(old);
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  // Without this test a self-move would null head_ and then release the chain the value should
  // keep.
  if (this != &other) {
    ErrorData* old = head_;
    head_ = other.head_;
    other.head_ = nullptr;
    _ErrorReleaseChain(old);
  }
  return *this;
}

Error::~Error() { _ErrorReleaseChain(head_); }

Error& Error::AddSuberror(const Error& cause) {
  // Taken before anything is released, because cause may be this very value or lie within its
  // chain. For e.AddSuberror(e) the count rises to 2, so the head is copied below and the original
  // becomes the copy's cause instead of its own.
  ErrorData* added = AddRef(cause.head_);
  if (head_ == nullptr) {
    head_ = added;
    return *this;
  }
  // A count of 1 means that only this value holds the head, so it can be changed in place. The
  // static out-of-memory block never gets here, as its own reference brings the count to at least
  // 2.
  if (head_->count.load(std::memory_order_acquire) == 1) {
    ErrorData* old = head_->cause;
    head_->cause = added;
    _ErrorReleaseChain(old);
    return *this;
  }
  // The head is shared: the other holders keep it and its old cause.
  ErrorData* copy = head_->kind->MakeCopy(head_);
  if (copy == nullptr) {
    // Without memory for the copy the error stays as it was, without the new cause, and the
    // reference taken above is given back.
    _ErrorReleaseChain(added);
    return *this;
  }
  copy->cause = added;
  ErrorData* old = head_;
  head_ = copy;
  _ErrorReleaseChain(old);
  return *this;
}

Error& Error::AddPosixError(LineTag tag, int error) {
  // This value adopts the block's first reference and drops it on return; AddSuberror takes its
  // own, which keeps the block alive.
  const Error platform(MakePlatformBlock(tag, error));
  return AddSuberror(platform);
}

Error& Error::AddPosixError(int error) { return AddPosixError(COMMON_LINE_TAG, error); }

String Error::Text() const {
  String text;
  if (head_ == nullptr) {
    ClearString(text);
  } else {
    head_->kind->GetText(text, head_);
  }
  return text;
}

void Error::ClearString(String& text) { text.clear(); }

// A block adopted through the ErrorData constructor can carry code 0, which also counts as
// success.
bool Error::IsSuccess() const noexcept { return head_ == nullptr || head_->code == 0; }

unsigned int Error::Code() const noexcept { return head_ == nullptr ? 0 : head_->code; }

LineTag Error::Tag() const noexcept { return head_ == nullptr ? SuccessTag : head_->tag; }

// The extra reference lets the returned value outlive this error.
Error Error::Cause() const noexcept { return Error(head_ == nullptr ? nullptr : AddRef(head_->cause)); }

unsigned long long Error::GetNumber(const char* name) const {
  return head_ == nullptr ? 0 : head_->kind->GetNumber(head_, name);
}

// The string may lie inside the head block, as with rebuilt errors, so use it only while some
// value still holds that block.
const char* Error::GetAString(const char* name) const {
  return head_ == nullptr ? nullptr : head_->kind->GetAString(head_, name);
}

const unsigned short* Error::GetWString(const char* name) const {
  return head_ == nullptr ? nullptr : head_->kind->GetWString(head_, name);
}

const char* Error::GetFieldList() const { return head_ == nullptr ? nullptr : head_->kind->GetFieldList(head_); }

}  // namespace Common
