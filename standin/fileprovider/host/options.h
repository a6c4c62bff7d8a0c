// The host program's command line and how it ends when it cannot serve.
#pragma once

#include <optional>
#include <string>

namespace FileProviderHost {

struct HostOptions {
  std::string extension_path;
  std::string domain_identifier;
};

inline constexpr int kExitLoadFailed = 1;    // the library or the extension refused
inline constexpr int kExitUsage = 2;         // the command line
inline constexpr int kExitNoSuchDomain = 3;  // the domain is not registered in the store

// --extension PATH --domain ID; the identifier must be a plain name, since it names folders
// of the store.
[[nodiscard]] std::optional<HostOptions> ParseHostOptions(int argc, const char* const* argv, std::string& error);

}  // namespace FileProviderHost
