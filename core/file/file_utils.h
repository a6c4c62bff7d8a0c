// Utilities over any implementation of the file interfaces. Each returns success or the error it
// took from the object concerned, so no error is left behind in the objects given.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/common/string.h"
#include "core/file/dir.h"

// Makes the directory `dir` stands for, with every missing parent.
Common::Error CreateDirRecursive(rio_dir* dir, const file_access_internals* access);

// Copies `in` from its position to `out` in pieces of at most `chunk` bytes.
Common::Error SimpleCopyFile(i_file* in, o_file* out, int64_t& copied, size_t chunk);

// BSD flags of entries and open files through the extension requests.
Common::Error GetExt2Flags(rio_dir* dir, const unsigned short* name, uint32_t& flags);
Common::Error SetMacFlags(o_dir* dir, const unsigned short* name, uint32_t flags);
Common::Error SetMacFlags(file_object* file, uint32_t flags);
Common::Error GetMacFlags(o_dir* dir, const unsigned short* name, uint32_t& flags);

// File names between UTF-16 and the narrow (UTF-8) native form, each up to its terminator.
// Bad input gives the replacement character where the conversion puts it.
std::string ConvertFileNameToAscii(const unsigned short* name);
Common::String ConvertFileNameFromAscii(const char* name);
