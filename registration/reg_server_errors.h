#pragma once

#include <string>

#include "core/common/error.h"
#include "xml_rpc/transport/exception.h"

// Codes and error kinds of the registration-server client (module 0x98; two server faults
// map to codes of the account service's module 0x1EB).
namespace Quarry {

constexpr unsigned int kFaultCode = 0x980320;
constexpr unsigned int kServerUnavailable = 0x98032E;
constexpr unsigned int kOpenFailed = 0x980321;
constexpr unsigned int kSaveFailed = 0x980324;
constexpr unsigned int kSignFailed = 0x980326;
constexpr unsigned int kKeyGenerationFailed = 0x980327;
constexpr unsigned int kSubjectRejected = 0x980328;
constexpr unsigned int kLimitExceeded = 0x98032C;
constexpr unsigned int kBadExpirationDate = 0x980373;
constexpr unsigned int kFromUtf8Failed = 0x980514;
constexpr unsigned int kToUtf8Failed = 0x980515;
constexpr unsigned int kSubscriptionExpired = 0x1EB0006;
constexpr unsigned int kBadCredentials = 0x1EB0014;

// "ResponseXml" and "ServerAddrAndPort"; code = the fault code, text = the fault string.
// Fault code 0 gives success.
[[nodiscard]] Common::Error MakeRegServerError(const Common::LineTag& site, const Common::String& serverAddrAndPort,
                                               int faultCode, const std::string& faultString,
                                               const std::string& response);
// The error of a fault code (without cause).
[[nodiscard]] Common::Error MapFault(const Common::LineTag& site, int faultCode, const std::string& faultString);
// 0x98032E of kind UlxrConnectionExceptionError or UlxrExceptionError.
[[nodiscard]] Common::Error ConvertTransportException(const Common::LineTag& site, const XmlRpc::Exception& exception,
                                                      const Common::String& serverAddrAndPort);
// A connection failure carrying HTTP status 500 is worth another attempt; faults and TLS
// failures are not.
bool ShouldRetry(const Common::Error& error);

}  // namespace Quarry

extern const ErrorMetaclass _ErrorMetaclass_RegServerError;
extern const ErrorMetaclass _ErrorMetaclass_RegUlxrExceptionError;
extern const ErrorMetaclass _ErrorMetaclass_RegUlxrConnectionExceptionError;
