// The errors the extension hands the system: a domain, a code and a small information
// dictionary of texts, as the platform's error objects carry them.
#pragma once

#include <map>
#include <string>

namespace FileProvider {

inline constexpr const char* kErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
// The information key of an error's text meant for developers, not users.
inline constexpr const char* kDebugDescriptionKey = "NSDebugDescription";

enum ErrorCode : long {
  kErrorNoSuchItem = -1005,
  kErrorSyncAnchorExpired = -1002,
  kErrorCannotSynchronize = -2005,
};
// The Cocoa code of a feature the receiver does not offer.
inline constexpr long kCocoaFeatureUnsupported = 3328;

struct Error {
  std::string domain;
  long code = 0;
  std::map<std::string, std::string> user_info;

  static Error Of(std::string domain, long code, std::map<std::string, std::string> info = {}) {
    return Error{std::move(domain), code, std::move(info)};
  }
  // "Error Domain=... Code=... {key=value}" for log lines.
  std::string Describe() const;
};

}  // namespace FileProvider
