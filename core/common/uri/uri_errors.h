#pragma once

#include <cstddef>

#include "core/common/error.h"

// Error kinds of the URI module (module 0x26). Each block carries the message text and one
// named field; the routines build the value that the URI code throws.
namespace Common {

constexpr unsigned int kUriEmptyCode = 0x260001;
constexpr unsigned int kUriInvalidCode = 0x260002;
constexpr unsigned int kUriStringConvertCode = 0x260003;
constexpr unsigned int kUriIncorrectComponentCode = 0x260004;
constexpr unsigned int kUriIncorrectSymbolCode = 0x260005;
constexpr unsigned int kUriDecodeStringCode = 0x260006;

// 0x260003: "string" is the narrow text that is not UTF-8 (count bytes; a zero is appended).
Error StringConvertError(LineTag tag, const unsigned short* text, const char* string, size_t count);
// 0x260005: "symbol" is the one offending character.
Error IncorrectUriSymbolError(LineTag tag, const unsigned short* text, unsigned short symbol);
// 0x260006: "string" is the whole text being decoded.
Error DecodeStringError(LineTag tag, const unsigned short* text, const char* string, size_t count);
// 0x260002 or 0x260004 (code given): "string" is UTF-16; a null string is stored as absent.
Error IncorrectUriComponentError(LineTag tag, unsigned int code, const unsigned short* text,
                                 const unsigned short* string);

}  // namespace Common

extern const ErrorMetaclass _ErrorMetaclass_StringConvertError;
extern const ErrorMetaclass _ErrorMetaclass_IncorrectUriSymbolError;
extern const ErrorMetaclass _ErrorMetaclass_DecodeStringError;
extern const ErrorMetaclass _ErrorMetaclass_IncorrectUriComponentError;
