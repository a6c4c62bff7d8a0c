// Errors of the local file system: the translation of the system's error numbers into file
// error codes, and the two error kinds that carry the path or paths involved.
#pragma once

#include "core/common/error.h"

extern const ErrorMetaclass _ErrorMetaclass_PosixFileError;
extern const ErrorMetaclass _ErrorMetaclass_PosixTwoFilesError;

// An error about one path: field "path" (narrow text). No translation, no platform cause.
Common::Error PosixFileError(Common::LineTag tag, unsigned code, const unsigned short* text, const char* path);
// An error about two paths: fields "path1" and "path2".
Common::Error PosixTwoFilesError(Common::LineTag tag, unsigned code, const unsigned short* text, const char* path1,
                                 const char* path2);

class posix_base_file;

namespace PosixErrors {

// The file code and text that an error number stands for; false when it has none of its own,
// so the caller's code and text remain.
bool Translate(int error_number, unsigned given_code, unsigned& code, const unsigned short*& text);

// ConvertErrorCode with the given code's own table text.
Common::Error Convert(Common::LineTag tag, unsigned code, const char* path1 = nullptr, const char* path2 = nullptr);

// An error of the code with its table text and the current error number as platform cause.
Common::Error WithCause(Common::LineTag tag, unsigned code);

}  // namespace PosixErrors
