// The detailed error kinds of the archive and storage libraries' codes: the library's text, the
// failed call and the storage path, and per kind a number or a connection's address and session.
#pragma once

#include "core/common/error.h"

// Module of the detailed errors: 0x29B0000 plus the low 16 bits of the negated library code.
constexpr unsigned int kStrata3DetailModule = 0x29B;

// Fields "function" (narrow) and "path" (UTF-16). Null texts count as empty; code 0 is success.
Common::Error DetailedError2(Common::LineTag tag, unsigned int code, const unsigned short* text, const char* function,
                             const unsigned short* path);
// DetailedError2 and the unsigned 64-bit field "code".
Common::Error DetailedError3(Common::LineTag tag, unsigned int code, const unsigned short* text, const char* function,
                             const unsigned short* path, unsigned long long number);
// DetailedError2 and the narrow fields "addr" and "session".
Common::Error DetailedError4(Common::LineTag tag, unsigned int code, const unsigned short* text, const char* function,
                             const unsigned short* path, const char* address, const char* session);

extern const ErrorMetaclass _ErrorMetaclass_DetailedError2;
extern const ErrorMetaclass _ErrorMetaclass_DetailedError3;
extern const ErrorMetaclass _ErrorMetaclass_DetailedError4;
