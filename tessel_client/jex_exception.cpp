/*
 * Builds the library's exception from a code or from a failed reply, and converts it to a C record
 * on request. A reply passes through ThrowIfFailed, the reply constructor and then ToJexError at
 * the flat boundary.
 */
#include "tessel_client/jex_exception.h"

#include "tessel_client/error_codes.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/reply_errors.h"

namespace tessel {

void JexErrorDeleter::operator()(jex_error_t* e) const { jex_error_free(e); }

// An empty text selects the standard text of the code.
JexErrorException::JexErrorException(uint32_t code, const std::string& text)
    : code_(code), message_(text.empty() ? GetText(code) : text) {
  description_ = "\n\tError Code: " + std::to_string(code_) + "\n\tDescription: " + message_;
}

JexErrorException::JexErrorException(const JexResponse& reply)
    : code_(HttpCodeToError(reply.status)),
      requestText_(reply.requestText),
      httpStatus_(reply.status),
      message_(reply.body),
      retryAfterMs_(reply.retryAfterMs) {
  AgentErrorFields f = ParseErrorResponse(reply);
  domain_ = std::move(f.domain);
  codeString_ = std::move(f.code);
  details_ = std::move(f.details);
  description_ = "\n\tError Code: " + std::to_string(code_) + "\n\tDomain: " + domain_ + "\n\tCode: " + codeString_ +
                 "\n\tURL: " + requestText_ + "\n\tHTTP Status: " + std::to_string(httpStatus_) +
                 "\n\tBody: " + message_ + "\n\tDebug Message: " + details_;
}

JexErrorPtr JexErrorException::ToJexError() const {
  // The smart pointer owns the record from the start, so a failed copy below frees what was
  // already made. Empty texts stay null.
  JexErrorPtr e(new jex_error_t{code_, httpStatus_, nullptr, nullptr, nullptr, nullptr});
  // Only the record gets the special code; the exception keeps the one derived from its status.
  if (domain_ == "AGENT_CORE" && codeString_ == "AGENT_NOT_REGISTERED") e->code = kNotRegistered;
  if (!message_.empty()) e->message = NewCString(message_);
  if (!domain_.empty()) e->domain = NewCString(domain_);
  if (!codeString_.empty()) e->code_string = NewCString(codeString_);
  if (!details_.empty()) e->details = NewCString(details_);
  return e;
}

void JexResponse::ThrowIfFailed() const {
  // Anything outside 200 to 299 throws, redirects included.
  if (status >= 200 && status <= 299) return;
  throw JexErrorException(*this);
}

}  // namespace tessel
