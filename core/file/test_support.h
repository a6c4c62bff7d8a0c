// Helpers shared by the file layer's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/common/error.h"
#include "core/common/string.h"

namespace FileTest {

// UTF-16 literal as the file layer's text type.
inline const unsigned short* W(const char16_t* text) {
  return reinterpret_cast<const unsigned short*>(text);
}

inline std::string Narrow(const unsigned short* text) { return Common::ToStdString(text); }

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") +
                       "/file_layer_test.XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempFolder() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (std::system(command.c_str()) != 0) {
      }
    }
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
