#pragma once
// The library's exception: a library code and, for a failed reply, what the agent said.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "tessel_client/request.h"

struct jex_error_t;

namespace tessel {

struct JexErrorDeleter {
  void operator()(jex_error_t* e) const;
};
using JexErrorPtr = std::unique_ptr<jex_error_t, JexErrorDeleter>;

class JexErrorException : public std::exception {
 public:
  // An empty text takes the code's standard text.
  JexErrorException(uint32_t code, const std::string& text);
  // From a failed reply: code by status, the body as message, the agent's error fields.
  explicit JexErrorException(const JexResponse& reply);

  const char* what() const noexcept override { return description_.c_str(); }

  uint32_t Code() const { return code_; }
  const std::string& RequestText() const { return requestText_; }
  uint32_t HttpStatus() const { return httpStatus_; }
  const std::string& Message() const { return message_; }
  const std::string& Domain() const { return domain_; }
  const std::string& CodeString() const { return codeString_; }
  const std::string& Details() const { return details_; }
  int64_t RetryAfterMs() const { return retryAfterMs_; }

  // The agent's own "a service I depend on failed": a 401 of it is not the caller's token.
  bool IsTesselDependencyError() const { return domain_ == "AGENT_CORE" && codeString_ == "DEPENDENCY_ERROR"; }

  // A new error record; "AGENT_CORE"/"AGENT_NOT_REGISTERED" becomes code 14.
  JexErrorPtr ToJexError() const;

 private:
  uint32_t code_;
  std::string requestText_;
  uint32_t httpStatus_ = 0;
  std::string message_;
  std::string domain_;
  std::string codeString_;
  std::string details_;
  int64_t retryAfterMs_ = 0;
  std::string description_;
};

}  // namespace tessel
