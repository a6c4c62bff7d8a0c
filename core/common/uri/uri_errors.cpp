/*
 * Builds the URI error values and reads their fields back. Each creating routine passes a code, a
 * metaclass and one field to MakeFieldError, which lays out header, text and field in a single
 * allocation. The metaclass ties the block to the getter that knows the field's name and character
 * width, and that getter finds the field through the stored offset. A new kind therefore needs a
 * creating routine, a getter, a field list and a metaclass that agree with one another.
 */
#include "core/common/uri/uri_errors.h"

#include <cstdint>
#include <cstring>

#include "core/common/message_table.h"

using ErrorData = Common::Error::ErrorData;

namespace {

// The text-kind layout of the default operations, followed by the offset of the one field
// (0: absent) and, in the same allocation, the copied text and the field's bytes. Everything
// lives inside the block, so the default copy (which copies size bytes) copies it whole.
struct FieldBlock {
  ErrorTextBlock base;
  std::uint32_t field;
};

// Valid only for blocks laid out by MakeFieldError, since other blocks need not have the field
// offset.
const FieldBlock* AsFieldBlock(const ErrorData* block) { return reinterpret_cast<const FieldBlock*>(block); }

// Counts the units before the closing 0; callers add one to copy the 0 as well.
size_t Units(const unsigned short* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// field points at field_bytes bytes (already terminated), or is null for an absent field.
Common::Error MakeFieldError(Common::LineTag tag, unsigned int code, const ErrorMetaclass* kind,
                             const unsigned short* text, const void* field, size_t field_bytes) {
  // Text from the message file is kept by address and takes no room in the block; other text is
  // copied with its closing 0, so two characters take 6 bytes.
  const bool referenced = text != nullptr && IsTextInMessageFile(text);
  const size_t text_bytes = text == nullptr || referenced ? 0 : (Units(text) + 1) * sizeof(unsigned short);
  // The field follows the text, aligned for 16-bit units.
  const size_t text_at = sizeof(FieldBlock);
  // Adding 1 and clearing the low bit leaves an even sum alone and moves an odd one up by one.
  const size_t field_at = (text_at + text_bytes + 1) & ~static_cast<size_t>(1);
  const size_t size = field_at + (field != nullptr ? field_bytes : 0);
  ErrorData* block = _ErrorAllocateBlock(size, code, kind, tag);
  if (block == nullptr) {
    // Same rule as every other kind: the out-of-memory block stands in.
    ErrorData* oom = _ErrorOutOfMemory();
    oom->count.fetch_add(1, std::memory_order_relaxed);
    return Common::Error(oom);
  }
  auto* b = reinterpret_cast<FieldBlock*>(block);
  char* bytes = reinterpret_cast<char*>(block);
  // Covers header, text and field together; a smaller value would make the default copy cut off
  // the end.
  b->base.size = static_cast<std::uint32_t>(size);
  if (text == nullptr) {
    b->base.text = 0;
  } else if (referenced) {
    b->base.text = reinterpret_cast<std::uintptr_t>(text);
  } else {
    std::memcpy(bytes + text_at, text, text_bytes);
    // An offset from the start of the block, not an address, so it stays right when the bytes are
    // copied to another block.
    b->base.text = text_at;
  }
  if (field != nullptr) {
    std::memcpy(bytes + field_at, field, field_bytes);
    // The field lies behind the header, so its offset is never 0 and 0 is free to mean absent.
    b->field = static_cast<std::uint32_t>(field_at);
  } else {
    b->field = 0;
  }
  // The count is raised before the block is handed to the Error; relaxed order is enough because
  // the addition only has to be atomic.
  block->count.fetch_add(1, std::memory_order_relaxed);
  return Common::Error(block);
}

// A narrow field of count bytes, stored with its terminating zero.
Common::Error MakeNarrowFieldError(Common::LineTag tag, unsigned int code, const ErrorMetaclass* kind,
                                   const unsigned short* text, const char* string, size_t count) {
  // A null string becomes an empty one, so narrow kinds always have a field. The copy also
  // supplies the closing zero, which the count bytes of the source need not have.
  std::string copy(string == nullptr ? "" : std::string(string, count));
  return MakeFieldError(tag, code, kind, text, copy.c_str(), copy.size() + 1);
}

// The result points into the block, so it is good only as long as the block lives.
const void* FieldOf(const ErrorData* block) {
  const FieldBlock* b = AsFieldBlock(block);
  if (b->field == 0) return nullptr;
  return reinterpret_cast<const char*>(block) + b->field;
}

// The null test comes first because strcmp needs two real strings.
bool Named(const char* name, const char* expected) { return name != nullptr && std::strcmp(name, expected) == 0; }

// Answers for its own field and leaves other names to the default getter.
const char* _ErrorGetAString_StringConvertError(const ErrorData* block, const char* name) {
  if (Named(name, "string")) return static_cast<const char*>(FieldOf(block));
  return _ErrorDefaultGetAString(block, name);
}

const char* _ErrorGetAString_DecodeStringError(const ErrorData* block, const char* name) {
  if (Named(name, "string")) return static_cast<const char*>(FieldOf(block));
  return _ErrorDefaultGetAString(block, name);
}

// The symbol is stored as a string of one unit, so it is read like any other wide field.
const unsigned short* _ErrorGetWString_IncorrectUriSymbolError(const ErrorData* block, const char* name) {
  if (Named(name, "symbol")) return static_cast<const unsigned short*>(FieldOf(block));
  return _ErrorDefaultGetWString(block, name);
}

// The field is named "string" as in the narrow kinds, but it holds 16-bit units and so is served
// by the wide getter.
const unsigned short* _ErrorGetWString_IncorrectUriComponentError(const ErrorData* block, const char* name) {
  if (Named(name, "string")) return static_cast<const unsigned short*>(FieldOf(block));
  return nullptr;
}

// The name listed here has to match the one the getters compare with; three kinds share this list.
const char* _ErrorGetFieldList_String(const ErrorData*) { return "string,$module"; }
const char* _ErrorGetFieldList_Symbol(const ErrorData*) { return "symbol,$module"; }

}  // namespace

// The entries are set by position: destructor, copy, text, number, narrow string, wide string,
// field list. A getter in the wrong string slot would not serve its field.
const ErrorMetaclass _ErrorMetaclass_StringConvertError = {_ErrorDefaultDestructor,
                                                           _ErrorDefaultMakeCopy,
                                                           _ErrorDefaultGetText_WString,
                                                           _ErrorDefaultGetNumber,
                                                           _ErrorGetAString_StringConvertError,
                                                           _ErrorDefaultGetWString,
                                                           _ErrorGetFieldList_String};

const ErrorMetaclass _ErrorMetaclass_IncorrectUriSymbolError = {
    _ErrorDefaultDestructor,  _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_WString,
    _ErrorDefaultGetNumber,   _ErrorDefaultGetAString, _ErrorGetWString_IncorrectUriSymbolError,
    _ErrorGetFieldList_Symbol};

const ErrorMetaclass _ErrorMetaclass_DecodeStringError = {_ErrorDefaultDestructor,
                                                          _ErrorDefaultMakeCopy,
                                                          _ErrorDefaultGetText_WString,
                                                          _ErrorDefaultGetNumber,
                                                          _ErrorGetAString_DecodeStringError,
                                                          _ErrorDefaultGetWString,
                                                          _ErrorGetFieldList_String};

const ErrorMetaclass _ErrorMetaclass_IncorrectUriComponentError = {
    _ErrorDefaultDestructor,  _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_WString,
    _ErrorDefaultGetNumber,   _ErrorDefaultGetAString, _ErrorGetWString_IncorrectUriComponentError,
    _ErrorGetFieldList_String};

namespace Common {

Error StringConvertError(LineTag tag, const unsigned short* text, const char* string, size_t count) {
  return MakeNarrowFieldError(tag, kUriStringConvertCode, &_ErrorMetaclass_StringConvertError, text, string, count);
}

// The closing 0 makes the symbol a string: 'z' is stored as the units 0x7A and 0, 4 bytes in all.
Error IncorrectUriSymbolError(LineTag tag, const unsigned short* text, unsigned short symbol) {
  const unsigned short field[2] = {symbol, 0};
  return MakeFieldError(tag, kUriIncorrectSymbolCode, &_ErrorMetaclass_IncorrectUriSymbolError, text, field,
                        sizeof field);
}

Error DecodeStringError(LineTag tag, const unsigned short* text, const char* string, size_t count) {
  return MakeNarrowFieldError(tag, kUriDecodeStringCode, &_ErrorMetaclass_DecodeStringError, text, string, count);
}

// One kind serves two codes, so the caller picks the code. A null string leaves the field absent,
// while an empty one is stored as a lone 0 unit and reads back as an empty string.
Error IncorrectUriComponentError(LineTag tag, unsigned int code, const unsigned short* text,
                                 const unsigned short* string) {
  if (string == nullptr) {
    return MakeFieldError(tag, code, &_ErrorMetaclass_IncorrectUriComponentError, text, nullptr, 0);
  }
  return MakeFieldError(tag, code, &_ErrorMetaclass_IncorrectUriComponentError, text, string,
                        (Units(string) + 1) * sizeof(unsigned short));
}

}  // namespace Common
