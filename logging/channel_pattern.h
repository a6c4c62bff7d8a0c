#pragma once

// A "re:" channel pattern: an ECMAScript expression that must match a whole channel name. The
// matcher has a bound on its work: an expression that would backtrack without end against a
// name stops with "too complex" instead of holding up the caller for seconds.

#include <memory>
#include <string>

namespace Logging {

class ChannelPattern {
 public:
  enum class Result { kNoMatch, kMatch, kTooComplex };

  explicit ChannelPattern(const char* expression);
  ~ChannelPattern();
  ChannelPattern(const ChannelPattern&) = delete;
  ChannelPattern& operator=(const ChannelPattern&) = delete;

  // False when the expression does not compile; Error() then tells why ("?" when unknown).
  bool Valid() const { return compiled_ != nullptr; }
  const std::string& Error() const { return error_; }
  [[nodiscard]] Result Match(const std::string& name) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
  std::string error_;
};

}  // namespace Logging
