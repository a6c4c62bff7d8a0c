#pragma once

#include <string>

#include "core/common/error.h"
#include "core/network/ssl/ssl_context.h"
#include "xml_rpc/transport/exception.h"

namespace Common {
class Uri;
}

namespace Ostro::Rpc {

// The logging channel of every trace and log line of the signed-request client.
extern const char TraceChannel[];

// Posts one request text: up to three attempts one second apart, each exchange traced with
// its credentials masked, failures as Common::Error of module 0x1E7.
class MethodCallRpcRequestPoster {
 public:
  static constexpr int kAttempts = 3;
  static constexpr unsigned int kPauseMs = 1000;

  // The reply body; throws the last attempt's error when every attempt failed.
  std::string PostSslRpcRequestUtf8(const Common::Uri& uri, const std::string& request, const Ssl::ContextPtr& context);
  // One attempt: success with the reply in reply, or this attempt's failure.
  [[nodiscard]] Common::Error PostSslRpcRequestUtf8Helper(const Common::Uri& uri, const std::string& request,
                                                          const Ssl::ContextPtr& context, std::string& reply);
};

// One trace line of an exchange, credentials masked.
void TraceRpcCallWithThread(const std::string& text);
// The transport's exception as an error of kind UlxrExceptionError, code 0x1E70001.
[[nodiscard]] Common::Error ConvertUlxrException(const XmlRpc::Exception& exception, const Common::LineTag& site);

}  // namespace Ostro::Rpc
