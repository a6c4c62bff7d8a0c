#pragma once

#include <string>

#include "core/common/string.h"

namespace Common {

// The environment variable's value; empty when it is unset or not valid UTF-8.
String GetEnvVariable(const unsigned short* name);

}  // namespace Common

// The absolute, normalised path of the file this copy of the core library is linked into: the
// program, or the shared library that carries its own copy (liblogging.so). Taken from the
// dynamic loader at start-up; a relative name is completed with the working folder of that
// moment, a bare name (found on the PATH) by the running program's path. Empty when the
// system cannot tell.
std::string DoGetExeFullPath();

// Joins path to base in place: a path starting with "/" replaces the base by "/"; empty and "."
// elements are skipped; ".." cuts the base before its last "/" (the root stays); any other
// element is appended after a "/" unless the base is empty or "/".
template <class C>
void GetPosixPath(std::basic_string<C>& base, const C* path);

extern template void GetPosixPath<char>(std::string& base, const char* path);
extern template void GetPosixPath<unsigned short>(Common::String& base, const unsigned short* path);
