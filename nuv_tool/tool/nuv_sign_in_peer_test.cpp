// Sign-in and the data-center list against the account service's peer.
#include <gtest/gtest.h>

#include "nuv_tool/tool/nuv_commands.h"
#include "nuv_tool/tool/testing/tool_fixture.h"

namespace NuvTesting {
namespace {

namespace peer = testpeers::account_service;

// Builds one entry of the service's XML answer. Name and URL go in unescaped, so callers pass text
// without markup characters; the other fields are fixed because no test here varies them.
std::string DataCenter(const std::string& name, const std::string& url, int id) {
  return "<DataCenter><Name>" + name + "</Name><URL>" + url +
         "</URL><Distance>1</Distance><Status>Active</Status><Id>" + std::to_string(id) +
         "</Id><Country>DE</Country></DataCenter>";
}

using SignInPeer = ToolFixture;

TEST_F(SignInPeer, SuccessShowsTheTariffAndSignsTheSessionIn) {
  // Goes straight to the operation, past the login command and its prompts.
  const AuthResult result = ops_->CommandLogin(U(kUser), U(kPassword));
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.errorText.empty());
  EXPECT_TRUE(session_->IsAuthenticated());
  EXPECT_EQ(session_->GetAccount(), result.account);
  EXPECT_EQ(N(session_->GetAccountInfo().Subscription.Name), "Cloud 500");
  const std::string out = console_.Out();
  EXPECT_NE(out.find("Authenticating to Zentrik Cloud..."), std::string::npos) << out;
  EXPECT_NE(out.find("Authentication successful"), std::string::npos) << out;
  EXPECT_NE(out.find("Active Tariff"), std::string::npos) << out;
  EXPECT_NE(out.find("Cloud 500"), std::string::npos) << out;
  // The product's own code and the default device name go with the request.
  const auto requests = account_->Requests();
  // One sign-in is exactly one request. The assertion is fatal because the next lines index the
  // first entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params.at("ProductId"), "808597072");
  EXPECT_EQ(requests[0].params.at("DeviceId"), "NUV_DEVICE_001");
  EXPECT_TRUE(requests[0].signatureOk);
  // The run is ended before its logs are read.
  EndRun();
  const std::string event = Log("nuv_event_");
  EXPECT_NE(event.find("REPL: Login command - username: user@example.org"), std::string::npos);
  EXPECT_NE(event.find("REPL: Login successful - tariff: Cloud 500"), std::string::npos);
  // The request itself is traced too, so the search for the password covers the wire text.
  EXPECT_NE(Log("nuv_rpc_").find("GetAccountInfo"), std::string::npos);
}

TEST_F(SignInPeer, GivenProductCodeAndDeviceNameAreSent) {
  // The eight bytes are read with the most significant first: seven zeros and a final 42 reach the
  // service as "42".
  options_.productCode = {0, 0, 0, 0, 0, 0, 0, 42};
  options_.deviceName = U("desk-7");
  // Built anew after the options change, so the request carries the new values whichever way the
  // operations hold their options.
  ops_ = std::make_unique<NuvOperations>(*session_, options_);
  SignIn();
  // The checked access throws when no request was recorded instead of reading past the end.
  EXPECT_EQ(account_->Requests().at(0).params.at("ProductId"), "42");
  EXPECT_EQ(account_->Requests().at(0).params.at("DeviceId"), "desk-7");
}

// A wrong password fails at the first request; the earlier sign-in stays in place.
TEST_F(SignInPeer, WrongPasswordThrowsAndKeepsTheEarlierAccount) {
  // The first sign-in supplies the account that the failed one must leave alone.
  SignIn();
  const auto earlier = session_->GetAccount();
  // Marks how much was printed so far. Only text after this length is searched below, so output of
  // the first sign-in cannot be taken for a success of the second.
  const std::string before = console_.Out();
  const Thrown thrown = Catch([&] { (void)ops_->CommandLogin(U(kUser), U("not-it")); });
  // Catch has to come back with a nonzero code, so a login that returned normally would fail here.
  EXPECT_NE(thrown.code, 0u);
  EXPECT_EQ(session_->GetAccount(), earlier);
  EXPECT_EQ(console_.Out().substr(before.size()).find("Authentication successful"), std::string::npos);
  secrets_.push_back("not-it");
}

TEST_F(SignInPeer, DataCenterListIsShownInServiceOrderAndKeptInTheSession) {
  SignIn();
  ops_->CommandListDataCenters();
  // Fatal, because the entries are indexed next.
  ASSERT_EQ(session_->GetDataCenters().size(), 2u);
  EXPECT_EQ(N(session_->GetDataCenters()[0].name), "Frankfurt");
  EXPECT_EQ(N(session_->GetDataCenters()[0].location), "Germany");
  // Frankfurt is the first entry of the service's answer, and that position makes it the default.
  EXPECT_TRUE(session_->GetDataCenters()[0].isDefault);
  EXPECT_FALSE(session_->GetDataCenters()[1].isDefault);
  const std::string out = console_.Out();
  // The positions of the first hits stand for the printed order: header, then Frankfurt, then
  // Ashburn, with no sorting by name.
  const size_t header = out.find("ID");
  const size_t frankfurt = out.find("Frankfurt");
  const size_t ashburn = out.find("Ashburn");
  ASSERT_NE(header, std::string::npos) << out;
  EXPECT_LT(header, frankfurt);
  EXPECT_LT(frankfurt, ashburn);
  EXPECT_NE(out.find("Found 2 datacenter(s)"), std::string::npos) << out;
}

// The default is the first entry's id, decided before the filter; the filter is an exact,
// case-sensitive part of the name or else of the URL.
TEST_F(SignInPeer, DefaultAndFilterOfTheDataCenterList) {
  peer::Rule rule;
  rule.status = "OK";
  rule.description = "Data centers";
  // Paris and Parma share id 12 on purpose: the default is matched by id, so both get the mark.
  // Oslo has "pa" only in its URL, which tests the second place the filter looks.
  rule.data = "<DataCenters>" + DataCenter("Paris", "https://p.test/", 12) +
              DataCenter("Milano", "https://m.test/", 3) + DataCenter("Parma", "https://x.test/", 12) +
              DataCenter("Oslo", "https://pa.test/", 4) + "</DataCenters>";
  // Scripted before the first list request, so every case below gets these four entries.
  account_->Script("GetDataStorages", rule);
  SignIn();
  struct Case {
    const char* filter;
    std::vector<std::string> names;
    std::vector<bool> defaults;
  };
  // "an" occurs only in Milano. "pa" misses Paris and Parma because of their capital P and finds
  // Oslo by its URL. Oslo is then first in the filtered list but still not the default, since id
  // 12 was chosen from the full list.
  const Case cases[] = {
      {"", {"Paris", "Milano", "Parma", "Oslo"}, {true, false, true, false}},
      {"an", {"Milano"}, {false}},
      {"AN", {}, {}},
      {"pa", {"Oslo"}, {false}},
      {"Pa", {"Paris", "Parma"}, {true, true}},
  };
  for (const Case& c : cases) {
    // The filter travels in the options, so each case builds its own operations object on the
    // shared session.
    options_.dataCenter = U(c.filter);
    NuvOperations ops(*session_, options_);
    const std::vector<DataCenterInfo> list = ops.GetDataCenters(session_->GetAccount());
    std::vector<std::string> names;
    std::vector<bool> defaults;
    for (const DataCenterInfo& dc : list) {
      names.push_back(N(dc.name));
      defaults.push_back(dc.isDefault);
    }
    // Compares the whole list, so order and count matter as well as content.
    EXPECT_EQ(names, c.names) << c.filter;
    EXPECT_EQ(defaults, c.defaults) << c.filter;
  }
  EndRun();
  EXPECT_NE(Log("nuv_event_").find("Found 4 datacenter(s)"), std::string::npos);
  // The detail log writes the id in hexadecimal; 0xc is the 12 of Paris.
  EXPECT_NE(Log("nuv_detail_").find("Default datacenter ID: 0xc"), std::string::npos);
}

// A failed or empty answer is a warning; the list loaded before stays.
TEST_F(SignInPeer, FailedOrEmptyDataCenterRequestWarnsAndKeepsTheList) {
  SignIn();
  // Loads the two entries that both bad answers below must leave in place.
  ops_->CommandListDataCenters();
  peer::Rule failing;
  failing.httpStatus = 500;  // for every retry of the client
  account_->Script("GetDataStorages", failing);
  ops_->CommandListDataCenters();
  // Takes the failing rule away, so the next answer comes from the empty one alone.
  account_->ClearScripts();
  peer::Rule empty;
  // This request succeeds and carries no entries, which is a different path from the failed one
  // although the user sees the same warning.
  empty.status = "OK";
  empty.description = "none";
  empty.data = "<DataCenters></DataCenters>";
  account_->Script("GetDataStorages", empty);
  ops_->CommandListDataCenters();
  EXPECT_EQ(session_->GetDataCenters().size(), 2u);
  const std::string out = console_.Out();
  size_t warnings = 0;
  // Counts the hits by restarting one character behind each of them.
  for (size_t at = out.find("No datacenters found for this account"); at != std::string::npos;
       at = out.find("No datacenters found for this account", at + 1)) {
    ++warnings;
  }
  // One warning for each bad answer and none for the good load before them.
  EXPECT_EQ(warnings, 2u) << out;
  EndRun();
  // The event log tells the two cases apart: the failure has its own line, the empty answer is a
  // count of 0.
  EXPECT_NE(Log("nuv_event_").find("Failed to get datacenters: "), std::string::npos);
  EXPECT_NE(Log("nuv_event_").find("Found 0 datacenter(s)"), std::string::npos);
}

TEST_F(SignInPeer, DataCenterListNeedsASignIn) {
  const Thrown thrown = Catch([&] { ops_->CommandListDataCenters(); });
  EXPECT_EQ(thrown.code, 1u);
  EXPECT_EQ(thrown.text, "Not authenticated. Use 'login <username>' first.");
  // The refusal comes before anything is sent.
  EXPECT_TRUE(account_->Requests().empty());
}

// The login command asks for what the line does not give; the password is read without echo
// and shown nowhere.
TEST_F(SignInPeer, LoginCommandPromptsForWhatIsMissing) {
  LoginCommand login(*ops_);
  // Input is queued before Execute, which reads it. Only the password is needed, as the user name
  // is an argument.
  console_.Type(std::string(kPassword) + "\n");
  // The second argument must be ignored. Taken as the password, "extra" would make the sign-in
  // fail.
  login.Execute({kUser, "extra"});
  EXPECT_TRUE(session_->IsAuthenticated());
  // Signed out again, so the next check can only pass through the second login.
  session_->ClearSession();
  // Without arguments the user name is asked for first and the password second.
  console_.Type(std::string(kUser) + "\n" + kPassword + "\n");
  login.Execute({});
  EXPECT_TRUE(session_->IsAuthenticated());
  const std::string out = console_.Out();
  EXPECT_NE(out.find("Username: "), std::string::npos) << out;
  EXPECT_NE(out.find("Password: "), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
  EXPECT_EQ(console_.Err().find(kPassword), std::string::npos);
  // Two logins, one request each.
  EXPECT_EQ(account_->Requests().size(), 2u);
}

}  // namespace
}  // namespace NuvTesting
