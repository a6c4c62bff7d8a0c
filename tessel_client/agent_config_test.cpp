// The typed views over the agent's files: the three reg.yml layouts, the migration to the
// newest on the first store, oauth.yml, the proxy file and the agent's TLS settings.
#include "tessel_client/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tessel_client/config_parser.h"
#include "tessel_client/testing/temp_home.h"

namespace tessel {
namespace {

using testing::TempHome;

// Has no version key on purpose, so that loading depends on the default of 0. The gateway, agent
// key and OAuth values all sit at their old places.
const char kV0[] =
    "registration:\n"
    "  iscloud: true\n"
    "  server: https://dc.invalid\n"
    "  clusterid: c1\n"
    "  tenantid: t1\n"
    "  zeromqgateway:\n"
    "    addresses:\n"
    "      - tcp://a:1\n"
    "      - tcp://b:2\n"
    "      - tcp://c:3\n"
    "    publickey: gwkey\n"
    "  zeromqclient:\n"
    "    publickey: agentkey\n"
    "  deploymenttag: tag\n"
    "id: agent-1\n"
    "oauth:\n"
    "  idp:\n"
    "    addr: https://idp.invalid\n"
    "    name: idp\n"
    "  client:\n"
    "    id: cid\n"
    "    secret: csecret\n";

// The registration block of layouts 1 and 2, and the OAuth map that layout 1 keeps inline.
#define REG_V1_BODY                      \
  "registration:\n"                      \
  "  iscloud: true\n"                    \
  "  server: https://dc.invalid\n"       \
  "  clusterid: c1\n"                    \
  "  tenantid: t1\n"                     \
  "  metadata:\n"                        \
  "    zmq_gateway:\n"                   \
  "      addresses:\n"                   \
  "        - tcp://a:1\n"                \
  "        - tcp://b:2\n"                \
  "        - tcp://c:3\n"                \
  "      public_key: gwkey\n"            \
  "  client_metadata:\n"                 \
  "    zmq_agent_public_key: agentkey\n" \
  "  deploymenttag: tag\n"               \
  "id: agent-1\n"

// Differs from layout 2 only in the version and the inline OAuth map, so storing it must yield
// exactly kV2: the number changes in place and the map goes.
const char kV1[] = "version: 1\n" REG_V1_BODY
                   "oauth:\n"
                   "  idp:\n"
                   "    addr: https://idp.invalid\n"
                   "    name: idp\n"
                   "  client:\n"
                   "    id: cid\n"
                   "    secret: csecret\n";

// Serves as input and as expected output: storing a file that is already in the newest layout must
// not change a byte.
const char kV2[] = "version: 2\n" REG_V1_BODY;

// What a version 0 file becomes: the old keys are gone, the new ones follow the kept ones.
const char kV0Stored[] =
    "registration:\n"
    "  iscloud: true\n"
    "  server: https://dc.invalid\n"
    "  clusterid: c1\n"
    "  tenantid: t1\n"
    "  deploymenttag: tag\n"
    "  metadata:\n"
    "    zmq_gateway:\n"
    "      addresses:\n"
    "        - tcp://a:1\n"
    "        - tcp://b:2\n"
    "        - tcp://c:3\n"
    "      public_key: gwkey\n"
    "  client_metadata:\n"
    "    zmq_agent_public_key: agentkey\n"
    "id: agent-1\n"
    "version: 2\n";

// Also used both ways. The order of the keys is the order in which Store sets them, and the
// comparison is by text, so reordering those calls breaks the test.
const char kOAuth[] =
    "idp:\n"
    "  addr: https://idp.invalid\n"
    "  name: idp\n"
    "client:\n"
    "  id: cid\n"
    "  secret: csecret\n";

// All layouts hold the same values, so one check serves for each of them, before the store and
// after it. The vector comparison also pins the order of the addresses.
void ExpectFull(const RegConfig& r) {
  EXPECT_TRUE(r.cloud);
  EXPECT_EQ(r.server, "https://dc.invalid");
  EXPECT_EQ(r.clusterId, "c1");
  EXPECT_EQ(r.tenantId, "t1");
  EXPECT_EQ(r.zmqGatewayAddresses, (std::vector<std::string>{"tcp://a:1", "tcp://b:2", "tcp://c:3"}));
  EXPECT_EQ(r.zmqGatewayPublicKey, "gwkey");
  EXPECT_EQ(r.agentZmqPublicKey, "agentkey");
  EXPECT_EQ(r.deploymentTag, "tag");
  EXPECT_EQ(r.agentId, "agent-1");
  EXPECT_EQ(r.idpAddress, "https://idp.invalid");
  EXPECT_EQ(r.idpName, "idp");
  EXPECT_EQ(r.oauthClientId, "cid");
  EXPECT_EQ(r.oauthClientSecret, "csecret");
}

// A missing file gives 0, which fails the comparison with 0600 instead of reading an unset struct.
// The mask drops the file type bits and keeps the permissions.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(RegConfigTest, EveryLayoutLoadsAndStoresAsTheNewest) {
  struct Case {
    const char* name;
    const char* reg;
    const char* oauth;  // null: no oauth.yml before
    const char* stored;
  } cases[] = {{"v0", kV0, nullptr, kV0Stored}, {"v1", kV1, nullptr, kV2}, {"v2", kV2, kOAuth, kV2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new home for each case, made before the RegConfig because the constructor already reads
    // the files. With a shared one, the oauth.yml stored by the first case would still be there
    // for the second.
    TempHome home;
    home.Write("var/tessel/reg.yml", k.reg);
    if (k.oauth) home.Write("var/tessel/oauth.yml", k.oauth);
    RegConfig r;
    ExpectFull(r);
    r.Store();
    EXPECT_EQ(home.Read("var/tessel/reg.yml"), std::string(k.stored));
    EXPECT_EQ(home.Read("var/tessel/oauth.yml"), std::string(kOAuth));
    // Both files must be readable and writable by the owner alone, as oauth.yml holds the client
    // secret. This covers the file that was there before as well as the one Store creates.
    EXPECT_EQ(ModeOf(home.Path("var/tessel/reg.yml")), 0600u);
    EXPECT_EQ(ModeOf(home.Path("var/tessel/oauth.yml")), 0600u);
    // A fresh object reads back what was stored, which shows that the written layout is one Parse
    // understands.
    ExpectFull(RegConfig());
  }
}

TEST(RegConfigTest, VersionTwoWithoutOAuthFileAndClearedStores) {
  TempHome home;
  home.Write("var/tessel/reg.yml", kV2);
  RegConfig r;
  // The registration still loads when its OAuth file is missing; only the OAuth values are empty.
  EXPECT_EQ(r.oauthClientId, "");
  EXPECT_EQ(r.zmqGatewayAddresses.size(), 3u);
  r.Clear();
  // The file still lists three gateways and the cleared object none, so Store has to delete item
  // [0] three times.
  r.Store();
  RegConfig back;
  EXPECT_FALSE(back.cloud);
  EXPECT_EQ(back.server, "");
  EXPECT_EQ(back.agentId, "");
  EXPECT_TRUE(back.zmqGatewayAddresses.empty()) << "no gateway of the old registration is left";
  // Cleared values are written as quoted empty texts; their keys are not removed.
  EXPECT_EQ(home.Read("var/tessel/oauth.yml"),
            "idp:\n  addr: \"\"\n  name: \"\"\nclient:\n  id: \"\"\n  secret: \"\"\n");

  // Goes from an emptied list back to one item, so that setting [0] is tested where no item is
  // left to overwrite.
  back.zmqGatewayAddresses = {"tcp://n:9"};
  back.Store();
  EXPECT_EQ(RegConfig().zmqGatewayAddresses, (std::vector<std::string>{"tcp://n:9"}));
}

TEST(RegConfigTest, NoFileKeepsTheDefaultsAndBadYamlIsReported) {
  TempHome home;
  RegConfig r;
  EXPECT_FALSE(r.cloud);
  EXPECT_TRUE(r.server.empty());
  // The bracket opens a list that is never closed. Unlike a missing file, this must throw, or a
  // damaged file would look like a machine that was never registered.
  home.Write("var/tessel/reg.yml", "registration: [\n");
  EXPECT_THROW(RegConfig(), ConfigParserException);
}

TEST(TesselConfigTest, TlsFlagsAndProxy) {
  TempHome home;
  // Built before the file is written, so it shows the defaults; it would not notice the file
  // later.
  TesselConfig none;
  EXPECT_TRUE(none.verifyTls && none.verifyHost && none.verifyPeer);
  EXPECT_EQ(none.proxy, "");
  home.Write("etc/tessel.yaml",
             "tls:\n  insecure-skip-verify: true\n  insecure-skip-verify-peer: false\nenv:\n  "
             "http-proxy: http://proxy:3128\n");
  TesselConfig c;
  // The three flags are independent: turning the first off leaves the others alone, whether their
  // key is absent, as for the host, or explicitly false, as for the peer.
  EXPECT_FALSE(c.verifyTls);
  EXPECT_TRUE(c.verifyHost);
  EXPECT_TRUE(c.verifyPeer);
  EXPECT_EQ(c.proxy, "http://proxy:3128");
}

TEST(HttpProxyConfigTest, StoreKeepsOtherKeys) {
  TempHome home;
  EXPECT_EQ(HttpProxyConfig().proxy, "");
  home.Write("var/tessel/http-proxy.yaml", "other: 1\nhttp-proxy: http://old\n");
  HttpProxyConfig p;
  EXPECT_EQ(p.proxy, "http://old");
  p.proxy = "http://new:8080";
  p.Store();
  // The unknown key keeps its value and its place ahead of the proxy, because Store edits the
  // loaded file and does not write a new one from the field.
  EXPECT_EQ(home.Read("var/tessel/http-proxy.yaml"), "other: 1\nhttp-proxy: http://new:8080\n");
}

}  // namespace
}  // namespace tessel
