/*
 * Checks the defaults of HandlerArguments and that a client made by CreateHandler can answer for
 * its account name and type without reaching the service.
 */
#include "account_control/account.h"

#include <gtest/gtest.h>

namespace {

TEST(AccountClient, DefaultsAndTheCallsThatNeedNoNetwork) {
  const AccountControl::HandlerArguments defaults;
  EXPECT_EQ(defaults.ServiceUri.Port(), 443);
  EXPECT_EQ(Common::ToStdString(defaults.ServiceUri.Path()), "/cloudkeep/1.1/");
  EXPECT_EQ(Common::ToStdString(defaults.ServiceUri.Host()), NUV_ACCOUNT_SERVICE_HOST);
  EXPECT_EQ(defaults.ProductId, 0u);
  EXPECT_TRUE(defaults.Credentials.User.empty());

  AccountControl::HandlerArguments a;
  a.Credentials.User = Common::ToString("someone@example.org");
  // A port nothing listens on: a call that went out would fail.
  a.ServiceUri = Common::Uri(Common::ToString("https://127.0.0.1:1/"));
  const AccountControl::Account::Ref client = AccountControl::CreateHandler(a);
  // The name is the user from the credentials passed in, and the type is 0 when no call has been
  // made.
  EXPECT_EQ(Common::ToStdString(client->GetAccountName()), "someone@example.org");
  EXPECT_EQ(client->GetAccountType(), 0);
}

}  // namespace
