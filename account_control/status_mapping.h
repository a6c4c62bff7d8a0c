#pragma once

#include "core/common/error.h"
#include "xml_rpc/method_call_reply.h"

namespace AccountControl {

// Codes of the account service (module 0x1EB) that its status words map to.
constexpr unsigned int kStatusUnknownCode = 0x1EB0001;
constexpr unsigned int kStatusServerErrorCode = 0x1EB0002;
constexpr unsigned int kStatusAlreadyExistsCode = 0x1EB0003;
constexpr unsigned int kStatusAccountDisabledCode = 0x1EB0004;
constexpr unsigned int kStatusWrongCredentialsCode = 0x1EB0014;
constexpr unsigned int kStatusWrongEmailCode = 0x1EB0015;
constexpr unsigned int kStatusWrongRequestDataCode = 0x1EB0016;
constexpr unsigned int kStatusUnknownRegServerCode = 0x1EB0017;
constexpr unsigned int kStatusBadArgumentsCode = 0x1EB0032;

// Returns when the reply's status is a success word; throws the mapped error otherwise.
void CheckReplyStatus(const Ostro::Rpc::MethodCallReply& reply);
// The error of a status word (success for a success word); an unknown word is 0x1EB0001.
[[nodiscard]] Common::Error ConvertServerStatusToError(const Common::LineTag& site,
                                                       const Ostro::Rpc::MethodCallResult& result);

}  // namespace AccountControl
