/*
 * Sends a request built by PrepareRpcRequestUtf8 over SSL and turns the outcome into a parsed
 * reply or a thrown Common::Error. MethodCall::Call builds the text with the signing secret and
 * hands it to the poster, whose retry loop runs single attempts. An attempt reports its known
 * failures by return value, so the loop can decide between another try and a throw. Causes are
 * nested as suberrors, so the outer error names the stage and the inner one the reason.
 */
#include "xml_rpc/request_poster.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/common/cancel.h"
#include "core/common/log_stream.h"
#include "core/common/message_table.h"
#include "core/common/thread.h"
#include "core/common/thread_id.h"
#include "core/common/uri/uri.h"
#include "core/network/ssl/ssl_connection.h"
#include "xml_rpc/method_call.h"
#include "xml_rpc/method_call_reply.h"
#include "xml_rpc/rpc_errors.h"
#include "xml_rpc/sign_secret.h"
#include "xml_rpc/trace_mask.h"
#include "xml_rpc/ulxr_controller.h"

namespace Ostro::Rpc {

const char TraceChannel[] = "hx-rpc-client";

namespace {

constexpr int kTraceLevel = 1;
constexpr int kFailureLevel = 4;

unsigned long long ThreadId() { return static_cast<unsigned long long>(Common::GetCurrentThreadId()); }

// Both pointers are tested because there may be no tracer, or one without this function; the error
// is then dropped silently.
void TraceError(int level, const Common::Error& error) {
  _log_tracer_t* tracer = Logging_GetTracer();
  if (tracer != nullptr && tracer->TraceError != nullptr) {
    tracer->TraceError(tracer, TraceChannel, level, &error);
  }
}

// A macro, so OSTRO_LOG_LINE_TAG expands where the log call stands; the do/while makes it one
// statement, usable in an unbraced if.
#define RPC_LOG(level, ...)                      \
  do {                                           \
    _log_line_tag tag_;                          \
    OSTRO_LOG_LINE_TAG(tag_);                    \
    Log(tag_, level, TraceChannel, __VA_ARGS__); \
  } while (0)

}  // namespace

void TraceRpcCallWithThread(const std::string& text) {
  // Going through c_str() cuts the text at its first zero byte before masking: "a\0b" is traced as
  // "a".
  const std::string masked = MaskCredentials(std::string(text.c_str()));
  RPC_LOG(kTraceLevel, "0x%llx: %s", ThreadId(), masked.c_str());
}

Common::Error ConvertUlxrException(const XmlRpc::Exception& exception, const Common::LineTag& site) {
  const int fault = exception.getFaultCode();
  const unsigned short* text = fault == XmlRpc::SystemError
                                   ? GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_SSL_START_CLIENT_CONNECTION_ERROR)
                                   : GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_ULXMLRPCPP_LIBRARY_ERROR);
  return MakeUlxrExceptionError(site, kUlxrExceptionCode, text, fault, exception.why());
}

// Three exception types become a returned kLibraryErrorCode error with the cause as its suberror.
// Any other exception passes through the retry loop and ends the request at once.
Common::Error MethodCallRpcRequestPoster::PostSslRpcRequestUtf8Helper(const Common::Uri& uri,
                                                                      const std::string& request,
                                                                      const Ssl::ContextPtr& context,
                                                                      std::string& reply) {
  const unsigned short* libraryText = GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_ULXMLRPCPP_LIBRARY_ERROR);
  try {
    TraceRpcCallWithThread(Common::ToStdString(uri.Host()));
    TraceRpcCallWithThread(request);
    std::string body = PerformMsgPost(request, uri, context);
    TraceRpcCallWithThread(body);
    // Assigned only once the post has returned and been traced, so a failed attempt leaves the
    // caller's string as it was.
    reply = std::move(body);
    return Common::Error();
  } catch (const Ssl::ConnectionException& e) {
    RPC_LOG(kFailureLevel, "Ostro::Ssl::ConnectionException text: %s", e.why().c_str());
    Common::Error error(COMMON_LINE_TAG, kLibraryErrorCode, libraryText);
    error.AddSuberror(e.GetError());
    return error;
  } catch (const XmlRpc::Exception& e) {
    RPC_LOG(kFailureLevel, "ulxr::Exception text: %s", e.why().c_str());
    Common::Error error(COMMON_LINE_TAG, kLibraryErrorCode, libraryText);
    error.AddSuberror(ConvertUlxrException(e, COMMON_LINE_TAG));
    return error;
  } catch (const Common::Error& e) {
    TraceError(kFailureLevel, e);
    const Common::String text = e.Text();
    // Unlike the two handlers above, this one keeps the caught error's own text on the outer
    // error; the local string keeps the pointer valid during construction.
    Common::Error error(COMMON_LINE_TAG, kLibraryErrorCode, text.c_str());
    error.AddSuberror(e);
    return error;
  }
}

std::string MethodCallRpcRequestPoster::PostSslRpcRequestUtf8(const Common::Uri& uri, const std::string& request,
                                                              const Ssl::ContextPtr& context) {
  Common::Error last;
  Common::Error previous;
  std::string reply;
  // With kAttempts at 3, failures at 1 and 2 each pause, and a failure at 3 leaves without
  // pausing: two pauses at most.
  for (int attempt = 1;; ++attempt) {
    last = PostSslRpcRequestUtf8Helper(uri, request, context, reply);
    // Code 0 counts as success too. The throw after the loop repeats this test and must stay in
    // step with it.
    if (last.IsSuccess() || last.Code() == 0) break;
    // A cancel of the process ends the request; another attempt would only be cancelled too.
    if (attempt == kAttempts || Common::Cancel::Requested()) break;
    // Remembers the failure that led to a retry, which is how a late success is recognised after
    // the loop.
    previous = last;
    Common::Sleep(kPauseMs);
    // The counter has not advanced yet, so the line before the second send says 1.
    RPC_LOG(kTraceLevel, "0x%llx: Send retry RPC request to server: %s. Attempt: %d", ThreadId(),
            Common::ToStdString(uri.Host()).c_str(), attempt);
  }
  if (!last.IsSuccess() && last.Code() != 0) throw last;
  // If attempt 1 fails and attempt 2 succeeds, attempt 1's error is traced under kLateSuccessCode
  // and the reply is still returned normally.
  if (!previous.IsSuccess()) {
    Common::Error notice(COMMON_LINE_TAG, kLateSuccessCode,
                         GetTextFromMessageFile(TEXT_ERROR_DURING_SUCCESSFUL_XML_RPC_CALL));
    notice.AddSuberror(previous);
    TraceError(kTraceLevel, notice);
  }
  return reply;
}

std::unique_ptr<MethodCallReply> MethodCall::Call(const Common::Uri& uri,
                                                  const std::shared_ptr<SSL_CTX>& context) const {
  std::string secret = ReadSignSecret();
  const std::string request = PrepareRpcRequestUtf8(action_, params_, version_, AlwaysWriteData, secret);
  // Wipes this copy before the network wait and its pauses. OPENSSL_cleanse is used because a
  // plain memset on a dying buffer may be optimised away.
  OPENSSL_cleanse(secret.data(), secret.size());
  // Outside the try block, so the poster's errors reach the caller unwrapped; only a reply that
  // fails to parse is wrapped.
  const std::string reply = poster_->PostSslRpcRequestUtf8(uri, request, context);
  try {
    return std::make_unique<MethodCallReply>(reply);
  } catch (const Common::Error& error) {
    Common::Error wrapped = MakeInvalidReplyError(COMMON_LINE_TAG, kInvalidReplyFormatCode,
                                                  GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_INVALID_REPLY_FORMAT),
                                                  ConvertUtf8String(request), ConvertUtf8String(reply));
    wrapped.AddSuberror(error);
    throw wrapped;
  }
}

}  // namespace Ostro::Rpc
