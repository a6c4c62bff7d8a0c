// The status mapping on any reply: a reply's status word (the input's bytes, wrapped in a
// reply) and the whole input as a reply. A word is never mapped to success unless it is one
// of the two success words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account_control/status_mapping.h"
#include "xml_rpc/method_call_reply.h"

namespace {

void Check(const std::string& text) {
  try {
    const Ostro::Rpc::MethodCallReply reply(text);
    const Common::Error e = AccountControl::ConvertServerStatusToError(COMMON_LINE_TAG, reply.GetMethodCallResult());
    const std::string word = Common::ToStdString(reply.GetMethodCallResult().Status);
    const bool success = word == "OK" || word == "VALID";
    if (e.IsSuccess() != success || reply.IsSuccessReply() != success) std::abort();
    try {
      AccountControl::CheckReplyStatus(reply);
      if (!success) std::abort();
    } catch (const Common::Error& thrown) {
      if (success || thrown.Code() == 0) std::abort();
    }
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Check(input);
  Check("<R><Status>" + input + "</Status><Description>d</Description></R>");
  return 0;
}
