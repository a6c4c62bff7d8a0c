#pragma once

namespace Common {

// The site that made an error: written at each site as a literal (see COMMON_LINE_TAG).
// The site id is the source file's 64-bit constant plus the line, so two sites of one file
// differ in id by exactly the difference of their lines.
struct LineTag {
  unsigned long long id;
  const char* file;      // the source path as the compiler names it
  const char* function;  // the bare function name
  unsigned int line;
};

namespace Internal {

// The per-file constant: a 64-bit FNV-1a hash of the path, fixed at compile time.
consteval unsigned long long SourceFileSiteBase(const char* file) {
  unsigned long long hash = 0xcbf29ce484222325ull;
  for (; *file != '\0'; ++file) {
    hash ^= static_cast<unsigned char>(*file);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace Internal
}  // namespace Common

// The site tag of the line it is written on.
#define COMMON_LINE_TAG \
  (::Common::LineTag{::Common::Internal::SourceFileSiteBase(__FILE__) + __LINE__, __FILE__, __func__, __LINE__})
