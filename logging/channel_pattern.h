#pragma once

// A "re:" channel pattern: an ECMAScript expression that must match a whole channel name.

#include <memory>
#include <string>

namespace Logging {

class ChannelPattern {
 public:
  explicit ChannelPattern(const char* expression);
  ~ChannelPattern();
  ChannelPattern(const ChannelPattern&) = delete;
  ChannelPattern& operator=(const ChannelPattern&) = delete;

  // False when the expression does not compile; Error() then tells why ("?" when unknown).
  bool Valid() const { return compiled_ != nullptr; }
  const std::string& Error() const { return error_; }
  bool Matches(const std::string& name) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
  std::string error_;
};

}  // namespace Logging
