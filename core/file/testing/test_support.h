// Helpers shared by the file layer's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/common/error.h"
#include "core/common/string.h"
#include "core/common/testing/temp_folder.h"

namespace FileTest {

// UTF-16 literal as the file layer's text type.
inline const unsigned short* W(const char16_t* text) { return reinterpret_cast<const unsigned short*>(text); }

inline std::string Narrow(const unsigned short* text) { return Common::ToStdString(text); }

using TempFolder = CommonTesting::TempFolder;

// Codes of an error chain from the head, for compact assertions.
inline std::string Codes(const Common::Error& error) {
  std::string out;
  for (const auto* block = error.Data(); block != nullptr; block = block->cause) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%X", out.empty() ? "" : ",", block->code);
    out += buffer;
  }
  return out;
}

}  // namespace FileTest
