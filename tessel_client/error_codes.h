#pragma once
// The library's error codes 0 to 17 and their standard texts.

#include <cstdint>
#include <string>

namespace tessel {

enum ErrorCode : uint32_t {
  kOk = 0,
  kNullPointer = 1,
  kNoMemory = 2,
  kConnectionError = 3,
  kBadResponse = 4,
  kBadCredentials = 5,
  kInvalidArgument = 6,
  kInternalError = 7,
  kNotImplemented = 8,
  kBadTokenSignature = 9,
  kTokenVerificationFailed = 10,
  kBufferTooSmall = 11,
  kAborted = 12,
  kProtocolError = 13,
  kNotRegistered = 14,
  kServerError = 15,
  kClientError = 16,
  kSendRewindFailed = 17,
};

// Empty for 13, 14, 16, 17 and every number above 17.
std::string GetText(uint32_t code);
uint32_t HttpCodeToError(uint32_t status);

}  // namespace tessel
