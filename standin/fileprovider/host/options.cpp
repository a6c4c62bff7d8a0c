/*
 * Walks the arguments as flag and value pairs, then checks the collected options as a whole.
 * Whatever fails writes its reason to error and gives no options.
 */
#include "standin/fileprovider/host/options.h"

#include "standin/fileprovider/host/store.h"

namespace FileProviderHost {

std::optional<HostOptions> ParseHostOptions(int argc, const char* const* argv, std::string& error) {
  HostOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // A value is whatever follows its flag, even another flag: "--extension --domain x" stores
    // "--domain" as the path, then stops here at x, which has nothing after it.
    if (i + 1 >= argc) {
      error = "missing value of " + flag;
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == "--extension")
      o.extension_path = value;
    else if (flag == "--domain")
      o.domain_identifier = value;
    else {
      error = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if (o.extension_path.empty() || o.domain_identifier.empty()) {
    error = "--extension and --domain are required";
    return std::nullopt;
  }
  // Not echoed: it may hold anything, and only a plain name can name a domain.
  if (!IsDomainIdentifier(o.domain_identifier)) {
    error =
        "the value of --domain is no plain identifier (1 to 128 letters, digits, '.', '-' or '_', not starting "
        "with '.')";
    return std::nullopt;
  }
  return o;
}

}  // namespace FileProviderHost
