// Tokens the fake agent mints, checked through its key set the way the agent client does.
#include "tessel_client/connection.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/testing/agent_fixture.h"
#include "tessel_client/token.h"

namespace tessel {
namespace {

using testpeers::agent::Mint;

// Counts its calls through `user` and grants by namespace alone, so a test can tell a refused
// scope from one never looked at.
uint8_t GrantMonitoring(const char*, const char* rn, const char*, const char*, void* user) {
  ++*static_cast<int*>(user);
  return std::string(rn) == "monitoring";
}

class TokenPeerTest : public testing::AgentTest {
 protected:
  // HandleErrors turns an exception into an error object and gives null on success, reported here
  // as 0. The count is reset first, so `calls_` describes the latest check only.
  uint32_t Verify(const std::string& token, ScopeCallback cb = GrantMonitoring) {
    calls_ = 0;
    jex_error_t* e = HandleErrors([&] { VerifyAuthToken(*c_, "t", token, cb, &calls_); });
    uint32_t code = e ? e->code : 0;
    jex_error_free(e);
    return code;
  }
  void SetUp() override {
    // The base set-up starts the fake agent and points TESSEL_HOME at its folder, so it has to run
    // before the connection is made.
    AgentTest::SetUp();
    c_ = CreateJexConnection("", 4);
  }
  std::shared_ptr<JexConnection> c_;
  int calls_ = 0;
};

TEST_F(TokenPeerTest, MintedTokensVerifyAndTamperedOnesDoNot) {
  std::string good = Agent().MintRole("viewer", "monitoring");
  EXPECT_EQ(Verify(good), 0u);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(Agent().Requests("GET", "/idp/keys").back().Header("authorization"), "Bearer t");

  std::string flipped = good;
  size_t sig = flipped.rfind('.') + 1;
  flipped[sig] = flipped[sig] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Verify(flipped), 9u);
  EXPECT_EQ(calls_, 0);

  Mint unpublished;
  unpublished.unpublishedKey = true;
  unpublished.scope = {{"t", "monitoring", "/", "viewer"}};
  // Code 9 and not 10: the key id was found in the set, but the signature does not fit the key
  // published there.
  EXPECT_EQ(Verify(Agent().MintToken(unpublished)), 9u);
  EXPECT_EQ(Verify(Agent().MintRole("viewer", "other")), 10u);
  EXPECT_EQ(Verify(Agent().MintRole("viewer", "other"), nullptr), 0u) << "no scope walk";
  Mint expired;
  // One second after the epoch, so long past on any sensible clock.
  expired.exp = 1;
  expired.scope = unpublished.scope;
  EXPECT_EQ(Verify(Agent().MintToken(expired)), 7u);

  // An empty key id picks the set's first key, which is the fake's EC key: incomplete for RSA.
  Mint noKid;
  noKid.kid = "";
  EXPECT_EQ(Verify(Agent().MintToken(noKid)), 4u);
  Agent().RotateSigningKey(false);
  // This token passed at the start; it fails now because each check fetches the key set anew.
  EXPECT_EQ(Verify(good), 10u) << "its key id is gone";
}

}  // namespace
}  // namespace tessel
