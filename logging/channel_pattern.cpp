#include "logging/channel_pattern.h"

// GCC 12 reports uninitialised members inside std::regex's own std::function states when
// optimising with sanitizers; the warning is about the library's code, not this file's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace Logging {

struct ChannelPattern::Compiled {
  std::regex expression;
};

ChannelPattern::ChannelPattern(const char* expression) {
  try {
    compiled_.reset(new Compiled{std::regex(expression)});
  } catch (const std::regex_error& error) {
    error_ = error.what() != nullptr && *error.what() != '\0' ? error.what() : "?";
  } catch (...) {
    error_ = "?";
  }
}

ChannelPattern::~ChannelPattern() = default;

bool ChannelPattern::Matches(const std::string& name) const {
  if (compiled_ == nullptr) return false;
  try {
    return std::regex_match(name, compiled_->expression);
  } catch (...) {
    return false;  // an expression too complex for this name matches nothing
  }
}

}  // namespace Logging
