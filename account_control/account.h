#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account_control/account_replies.h"
#include "core/common/string.h"
#include "core/common/uri/uri.h"
#include "platform/common/interface.h"

namespace Ostro {

struct Credentials {
  Common::String User;      // the account's e-mail address
  Common::String Password;  // in clear, in memory only
};

}  // namespace Ostro

namespace Quarry {

// "https://<host>:443/cloudkeep/1.1/" with the host of the build settings.
Common::String LoginServerByDefault();

}  // namespace Quarry

namespace AccountControl {

constexpr unsigned int kCreateCode = 0x1EB01F5;
constexpr unsigned int kGetInfoCode = 0x1EB01F6;
constexpr unsigned int kConfirmationCode = 0x1EB01FB;
constexpr unsigned int kDatacentersCode = 0x1EB01FC;
constexpr unsigned int kLoginLinkCode = 0x1EB01FD;
constexpr unsigned int kGetRedirectCode = 0x1EB01FF;
constexpr uint64_t kNoDatacenter = 0xFFFFFFFFFFFFFFFFull;

struct HandlerArguments {
  HandlerArguments();
  Ostro::Credentials Credentials;
  Common::String Locale;
  Common::Uri ServiceUri;
  Common::String DeviceId;
  uint32_t ProductId = 0;
};

struct AccountRegistrationData {
  Common::String FirstName;
  Common::String LastName;
  std::string Country;
  std::string Source;
  bool SubscriptionOstro = false;
};

// The account web service client. Keeps no login state: every request carries the
// credentials. Any thread may call it; every call makes its own request and TLS context.
class Account : public Ostro::Interface<Account> {
 public:
  using Ref = std::shared_ptr<Account>;

  virtual Common::String GetAccountName() const = 0;
  virtual uint64_t Create(const AccountRegistrationData& data) const = 0;
  virtual AccountInfo GetInfo() const = 0;
  virtual AccountInfo ForceGetInfo() const = 0;
  virtual void RequestConfirmationEmail() const = 0;
  virtual std::vector<DatacenterInfo> GetAvailableDatacenters() const = 0;
  virtual Common::String GetLoginLink(const Common::String& link) const = 0;
  virtual RegistrationServerInfo GetRedirect(uint64_t datacenterId) const = 0;
  virtual int GetAccountType() const = 0;
};

// Sends nothing: a wrong password shows at the first request.
Account::Ref CreateHandler(const HandlerArguments& arguments);

}  // namespace AccountControl
