#include "logging/channel_pattern.h"

#include <boost/regex.hpp>

namespace Logging {

struct ChannelPattern::Compiled {
  boost::regex expression;
};

ChannelPattern::ChannelPattern(const char* expression) {
  try {
    compiled_.reset(new Compiled{boost::regex(expression, boost::regex::ECMAScript)});
  } catch (const std::exception& error) {
    error_ = error.what() != nullptr && *error.what() != '\0' ? error.what() : "?";
  } catch (...) {
    error_ = "?";
  }
}

ChannelPattern::~ChannelPattern() = default;

ChannelPattern::Result ChannelPattern::Match(const std::string& name) const {
  if (compiled_ == nullptr) return Result::kNoMatch;
  try {
    return boost::regex_match(name, compiled_->expression) ? Result::kMatch : Result::kNoMatch;
  } catch (...) {
    // Past the matcher's bound on states or stack: the expression is refused, not retried.
    return Result::kTooComplex;
  }
}

}  // namespace Logging
