#include "logging/channel_pattern.h"

#include <boost/regex.hpp>

#if defined(__SANITIZE_THREAD__)
#define LOGGING_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LOGGING_THREAD_SANITIZER 1
#endif
#endif

#ifdef LOGGING_THREAD_SANITIZER
#include <mutex>
#endif

namespace Logging {

namespace {

#ifdef LOGGING_THREAD_SANITIZER
// The matcher takes its working memory from a block cache inside the Boost library, and the
// compiler its character traits from a cache there, whose atomics and locks the thread
// sanitizer cannot see, as the library is not built with it. Under the sanitizer alone,
// compiling and matching take turns, so that what the caches hand over shows as ordered.
std::mutex g_matchTurn;
using MatchTurn = std::lock_guard<std::mutex>;
#endif

}  // namespace

struct ChannelPattern::Compiled {
  boost::regex expression;
};

ChannelPattern::ChannelPattern(const char* expression) {
  try {
#ifdef LOGGING_THREAD_SANITIZER
    const MatchTurn turn(g_matchTurn);
#endif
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
#ifdef LOGGING_THREAD_SANITIZER
    const MatchTurn turn(g_matchTurn);
#endif
    return boost::regex_match(name, compiled_->expression) ? Result::kMatch : Result::kNoMatch;
  } catch (...) {
    // Past the matcher's bound on states or stack: the expression is refused, not retried.
    return Result::kTooComplex;
  }
}

}  // namespace Logging
