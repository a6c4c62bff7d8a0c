#pragma once

#include <string>

#include "core/common/error.h"
#include "core/common/string.h"

// Codes and error kinds of the signed-request module (0x1E7).
namespace Ostro::Rpc {

constexpr unsigned int kUlxrExceptionCode = 0x1E70001;
constexpr unsigned int kReplyParseCode = 0x1E70002;
constexpr unsigned int kMemoryFileCreationCode = 0x1E70003;
constexpr unsigned int kMemoryFileWritingCode = 0x1E70004;
constexpr unsigned int kInvalidXmlCode = 0x1E70005;
constexpr unsigned int kInvalidReplyFormatCode = 0x1E70006;
constexpr unsigned int kLateSuccessCode = 0x1E70009;
constexpr unsigned int kLibraryErrorCode = 0x1E7000A;

class MethodCall;
class MethodCallReply;
struct MethodCallResult;

// "ulxrErrorCode" (the transport's fault code, sign-extended) and "ulxrErrorText".
[[nodiscard]] Common::Error MakeUlxrExceptionError(const Common::LineTag& site, unsigned int code,
                                                   const unsigned short* text, int faultCode, const std::string& why);
// "Status" and "Description" of the server. Code 0 gives success.
[[nodiscard]] Common::Error MakeZentrikRpcError(const Common::LineTag& site, unsigned int code,
                                                const unsigned short* text, const MethodCallResult& result);
// "XmlRpcReply": the reply as received, with its access credentials masked (a stored error
// text travels to logs and screens). The request text is not stored. Code 0 gives success.
[[nodiscard]] Common::Error MakeInvalidReplyError(const Common::LineTag& site, unsigned int code,
                                                  const unsigned short* text, const Common::String& request,
                                                  const Common::String& reply);
[[nodiscard]] Common::Error MakeInvalidReplyError(const Common::LineTag& site, unsigned int code,
                                                  const unsigned short* text, const MethodCall& call,
                                                  const MethodCallReply& reply);
// 0x1E70006 with "ParentTag" and "MandatoryTag".
[[nodiscard]] Common::Error MakeInvalidFormatError(const Common::LineTag& site, const std::string& parent,
                                                   const std::string& mandatory);

}  // namespace Ostro::Rpc

extern const ErrorMetaclass _ErrorMetaclass_UlxrExceptionError;
extern const ErrorMetaclass _ErrorMetaclass_ZentrikRpcError;
extern const ErrorMetaclass _ErrorMetaclass_InvalidReplyError;
extern const ErrorMetaclass _ErrorMetaclass_InvalidFormatError;
