/*
 * Builds one XML-RPC request per account operation, posts it to the configured address and turns
 * the reply into a result or an error. An operation fills a MethodCall from the values fixed at
 * construction, hands it to Post, then checks and parses the reply inside a try block. An error
 * raised there goes to WrapRPCError, which throws a new error with the operation's code and keeps
 * the first one as its cause. Errors from Post arise before that block, when there is no reply to
 * attach, and reach the caller unwrapped.
 */
#include "account_control/account.h"

#include "account_control/status_mapping.h"
#include "core/common/message_table.h"
#include "core/network/ssl/ssl_context.h"
#include "xml_rpc/method_call.h"
#include "xml_rpc/method_call_reply.h"
#include "xml_rpc/rpc_errors.h"

namespace Quarry {

Common::String LoginServerByDefault() {
  return Common::ToString(std::string("https://") + NUV_ACCOUNT_SERVICE_HOST + ":443/cloudkeep/1.1/");
}

}  // namespace Quarry

namespace AccountControl {

// A caller that leaves ServiceUri alone reaches the host of the build settings; the tests
// overwrite it with a local address.
HandlerArguments::HandlerArguments() : ServiceUri(Quarry::LoginServerByDefault()) {}

namespace {

using Ostro::Rpc::MethodCall;
using Ostro::Rpc::MethodCallParam;
using Ostro::Rpc::MethodCallReply;

// CreateAccount must not use this helper: it sends the password as typed, while the sign-in
// requests carry only its MD5 hash.
void AppendHashedCredentials(MethodCall& call, const Ostro::Credentials& credentials) {
  call.AddParam(MethodCallParam("EmailAddress", credentials.User, Ostro::Rpc::SendPlain));
  call.AddParam(MethodCallParam("Password", credentials.Password, Ostro::Rpc::SendMd5Hash));
}

void AppendIds(MethodCall& call, uint32_t productId, const Common::String& deviceId) {
  call.AddParam(MethodCallParam("ProductId", std::to_string(productId), Ostro::Rpc::SendPlain));
  call.AddParam(MethodCallParam("DeviceId", deviceId, Ostro::Rpc::SendPlain));
}

[[noreturn]] void WrapRPCError(const Common::LineTag& site, unsigned int code, const MethodCall& call,
                               const MethodCallReply& reply, const Common::Error& error,
                               const Common::Uri& serviceUri) {
  Common::String text = error.Text();
  text += Common::ToString(" [Server: ");
  text += serviceUri.AsString();
  text += Common::ToString("]");
  Common::Error wrapper = Ostro::Rpc::MakeInvalidReplyError(site, code, text.c_str(), call, reply);
  // The first error stays reachable through Cause(), so callers can still tell a wrong password
  // from another refusal by its code.
  wrapper.AddSuberror(error);
  throw wrapper;
}

class AccountImpl : public Account {
 public:
  explicit AccountImpl(const HandlerArguments& a)
      : credentials_(a.Credentials),
        productId_(a.ProductId),
        deviceId_(a.DeviceId),
        serviceUri_(a.ServiceUri),
        locale_(a.Locale) {}

  Common::String GetAccountName() const override { return credentials_.User; }
  int GetAccountType() const override { return 0; }

  uint64_t Create(const AccountRegistrationData& d) const override {
    MethodCall call("CreateAccount", Ostro::Rpc::Version11);
    call.AddParam(MethodCallParam("EmailAddress", credentials_.User, Ostro::Rpc::SendPlain));
    call.AddParam(MethodCallParam("Password", credentials_.Password, Ostro::Rpc::SendPlain));
    AppendIds(call, productId_, deviceId_);
    call.AddParam(MethodCallParam("FirstName", d.FirstName, Ostro::Rpc::SendPlain));
    call.AddParam(MethodCallParam("LastName", d.LastName, Ostro::Rpc::SendPlain));
    // This locale comes from the message table. The locale_ member is sent by GetInfo alone, as
    // ProductLocale.
    call.AddParam(MethodCallParam("Locale", std::string(GetNarrowTextFromMessageFile(TEXT_SYSTEM_LOCALE)),
                                  Ostro::Rpc::SendPlain));
    call.AddParam(MethodCallParam("Source", d.Source, Ostro::Rpc::SendPlain));
    call.AddParam(MethodCallParam("Country", d.Country, Ostro::Rpc::SendPlain));
    call.AddParam(
        MethodCallParam("SubscriptionOstro", std::string(d.SubscriptionOstro ? "1" : "0"), Ostro::Rpc::SendPlain));
    const auto reply = Post(call);
    try {
      // The status comes first, because a refused reply need not hold an AccountId and would
      // otherwise be reported as a format error.
      CheckReplyStatus(*reply);
      return ParseCreateAccountReply(*reply);
    } catch (const Common::Error& e) {
      WrapRPCError(COMMON_LINE_TAG, kCreateCode, call, *reply, e, serviceUri_);
    }
  }

  AccountInfo GetInfo() const override {
    MethodCall call("GetAccountInfo", Ostro::Rpc::Version11);
    Standard(call);
    call.AddParam(MethodCallParam("ProductLocale", locale_, Ostro::Rpc::SendPlain));
    const auto reply = Post(call);
    try {
      // The status is passed on as a value instead of being thrown here, since the parser may need
      // the reply's data to choose a more exact error.
      return ParseAccountInfoReply(*reply, Status(*reply));
    } catch (const Common::Error& e) {
      WrapRPCError(COMMON_LINE_TAG, kGetInfoCode, call, *reply, e, serviceUri_);
    }
  }

  // No account info is cached, so a plain GetInfo already asks the server.
  AccountInfo ForceGetInfo() const override { return GetInfo(); }

  void RequestConfirmationEmail() const override {
    MethodCall call("RetryConfirmation", Ostro::Rpc::Version11);
    Standard(call);
    const auto reply = Post(call);
    try {
      CheckReplyStatus(*reply);
    } catch (const Common::Error& e) {
      WrapRPCError(COMMON_LINE_TAG, kConfirmationCode, call, *reply, e, serviceUri_);
    }
  }

  std::vector<DatacenterInfo> GetAvailableDatacenters() const override {
    MethodCall call("GetDataStorages", Ostro::Rpc::Version11);
    Standard(call);
    const auto reply = Post(call);
    try {
      CheckReplyStatus(*reply);
      return ParseGetDatacentersReply(*reply);
    } catch (const Common::Error& e) {
      WrapRPCError(COMMON_LINE_TAG, kDatacentersCode, call, *reply, e, serviceUri_);
    }
  }

  Common::String GetLoginLink(const Common::String& link) const override {
    MethodCall call("digestLink", Ostro::Rpc::Version11);
    Standard(call);
    call.AddParam(MethodCallParam("Link", link, Ostro::Rpc::SendPlain));
    const auto reply = Post(call);
    try {
      CheckReplyStatus(*reply);
      return ParseGetLoginLinkReply(*reply);
    } catch (const Common::Error& e) {
      WrapRPCError(COMMON_LINE_TAG, kLoginLinkCode, call, *reply, e, serviceUri_);
    }
  }

  RegistrationServerInfo GetRedirect(uint64_t id) const override {
    MethodCall call("GetRedirect", Ostro::Rpc::Version11);
    Standard(call);
    // Only the all-ones id leaves the parameter out. An id of 0 is sent as "0".
    if (id != kNoDatacenter) {
      call.AddParam(MethodCallParam("DataCenterId", std::to_string(id), Ostro::Rpc::SendPlain));
    }
    const auto reply = Post(call);
    try {
      return ParseGetRedirectReply(*reply, Status(*reply));
    } catch (const Common::Error& e) {
      WrapRPCError(COMMON_LINE_TAG, kGetRedirectCode, call, *reply, e, serviceUri_);
    }
  }

 private:
  void Standard(MethodCall& call) const {
    AppendHashedCredentials(call, credentials_);
    AppendIds(call, productId_, deviceId_);
  }

  // The caller must keep the returned reply outside its try block, because the catch block passes
  // it to WrapRPCError.
  std::unique_ptr<MethodCallReply> Post(const MethodCall& call) const {
    const auto context = Ostro::Ssl::CreateContextWithSystemCertificates(serviceUri_.Host());
    return call.Call(serviceUri_, context);
  }

  // The status check's error, for the parsers that refine refusals.
  static Common::Error Status(const MethodCallReply& reply) {
    // A passed check gives a default Error, for which IsSuccess() is true; the parsers test that
    // before they read the data.
    try {
      CheckReplyStatus(reply);
      return Common::Error();
    } catch (const Common::Error& e) {
      return e;
    }
  }

  // These are the handler's own const members, so changing the HandlerArguments after
  // CreateHandler has no effect on it, and calls can read them without a lock.
  const Ostro::Credentials credentials_;
  const uint32_t productId_;
  const Common::String deviceId_;
  const Common::Uri serviceUri_;
  const Common::String locale_;
};

}  // namespace

Account::Ref CreateHandler(const HandlerArguments& arguments) { return std::make_shared<AccountImpl>(arguments); }

}  // namespace AccountControl
