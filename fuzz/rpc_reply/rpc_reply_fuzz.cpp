// The account service's reply on any bytes: the reply parser, then every parser of the
// account's results, each with and without a refused status. Only Common::Error may leave.
#include <cstddef>
#include <cstdint>
#include <string>

#include "account_control/account_replies.h"
#include "account_control/status_mapping.h"
#include "xml_rpc/method_call_reply.h"
#include "xml_rpc/trace_mask.h"

namespace {

template <class F>
void Guarded(F f) {
  try {
    f();
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)Ostro::Rpc::MaskCredentials(text);
  try {
    const Ostro::Rpc::MethodCallReply reply(text);
    Common::Error status;
    Guarded([&] { AccountControl::CheckReplyStatus(reply); });
    try {
      AccountControl::CheckReplyStatus(reply);
    } catch (const Common::Error& e) {
      status = e;
    }
    Guarded([&] { (void)AccountControl::ParseCreateAccountReply(reply); });
    Guarded([&] { (void)AccountControl::ParseAccountInfoReply(reply, status); });
    Guarded([&] { (void)AccountControl::ParseAccountInfoReply(reply, Common::Error()); });
    Guarded([&] { (void)AccountControl::ParseGetDatacentersReply(reply); });
    Guarded([&] { (void)AccountControl::ParseGetLoginLinkReply(reply); });
    Guarded([&] { (void)AccountControl::ParseGetRedirectReply(reply, status); });
    Guarded([&] { (void)AccountControl::ParseGetRedirectReply(reply, Common::Error()); });
  } catch (const Common::Error&) {
  }
  return 0;
}
