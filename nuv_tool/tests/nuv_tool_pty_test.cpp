// The tool end to end: the program on a pseudo-terminal (or pipes), signing in with the password
// typed at its prompt, listing data centers, fetching a certificate, asking the agent about the
// registration, writing the report and ending the session; every file of the run is searched
// for the secrets that went through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "core/file/zip/zip_test_support.h"
#include "nuv_tool/tool/testing/tool_fixture.h"
#include "repl_ui/testing/pty_session.h"
#include "testpeers/account_service/account_service.h"
#include "testpeers/account_service/test_certificates.h"
#include "testpeers/agent/fake_agent.h"
#include "testpeers/agent/silent_agent.h"
#include "testpeers/cloud_platform/cloud_platform.h"
#include "testpeers/loopback/loopback.h"
#include "testpeers/pki/pki.h"
#include "testpeers/registration_server/registration_server.h"
#include "testpeers/storage_server/storage_server.h"
#include "xml_rpc/testing/secret_file.h"

namespace {

using ReplUiTesting::PtySession;
namespace fs = std::filesystem;

using NuvTesting::Certificates;
using NuvTesting::kPassword;
using NuvTesting::kUser;
using NuvTesting::ReadFile;

constexpr const char* kClientId = "Q2xpZW50SWQ";
const std::map<std::string, std::string> kJson{{"Content-Type", "application/json"}};

// The output as lines, without escapes and carriage returns.
std::string Plain(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
  std::string plain = std::regex_replace(text, escape, "");
  plain.erase(std::remove(plain.begin(), plain.end(), '\r'), plain.end());
  return plain;
}

// A peer's rule that takes one request and never answers it.
template <class Rule>
Rule Hang() {
  Rule rule;
  rule.hang = true;
  rule.times = 1;
  return rule;
}

// The storage's next listing comes a minute late, longer than any wait of the test.
testpeers::storage::Rule SlowStorage() {
  testpeers::storage::Rule rule;
  rule.delay = std::chrono::minutes(1);
  rule.times = 1;
  return rule;
}

// Columns on screen: UTF-8 continuation bytes take none.
size_t Width(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

// Screen columns of every '|' and '+' of each table line from `from` on; one entry per line.
std::vector<std::vector<size_t>> TableColumns(const std::string& plain, size_t from) {
  std::vector<std::vector<size_t>> lines;
  std::istringstream in(plain.substr(from));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || (line[0] != '|' && line[0] != '+')) {
      if (!lines.empty()) break;
      continue;
    }
    std::vector<size_t> columns;
    for (size_t at = 0; at < line.size(); ++at) {
      if (line[at] == '|' || line[at] == '+') columns.push_back(Width(line.substr(0, at)));
    }
    lines.push_back(columns);
  }
  return lines;
}

// The peers of one run and the folders the program writes into.
class ToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testpeers::registration_server::Options registration;
    registration.certPem = Certificates().Good().certPem;
    registration.keyPem = Certificates().Good().keyPem;
    registration.clientId = kClientId;
    // The storage it names starts only for the tests that reach it (StartStorage).
    storagePort_ = testpeers::loopback::FreePort();
    registration.datacenterAddress = "localhost:" + std::to_string(storagePort_);
    registration_ = std::make_unique<testpeers::registration_server::RegistrationServer>(registration);

    testpeers::account_service::Options account;
    account.certPem = Certificates().Good().certPem;
    account.keyPem = Certificates().Good().keyPem;
    account.secret = XmlRpcTesting::kTestSecret;
    account.redirectUrl =
        "https://localhost:" + std::to_string(registration_->Port()) + "/register?cipher=" + kClientId;
    account_ = std::make_unique<testpeers::account_service::AccountService>(account);
    account_->AddAccount(kUser, {kPassword});
    // One name wider on screen than in bytes, so the table's measure is seen.
    testpeers::account_service::Rule centers;
    centers.status = "OK";
    centers.description = "Data centers";
    centers.data =
        "<DataCenters>"
        "<DataCenter><Name>Frankfurt</Name><URL>https://dc1.example.test/</URL><Distance>1</Distance><Status>Active</"
        "Status>"
        "<Id>1</Id><Country>DE</Country><CountryName>Germany</CountryName></DataCenter>"
        "<DataCenter><Name>Z\xc3\xbcrich "
        "Nord</Name><URL>https://dc2.example.test/</URL><Distance>1</Distance><Status>Active</Status>"
        "<Id>2</Id><Country>CH</Country><CountryName>Schweiz</CountryName></DataCenter>"
        "</DataCenters>";
    account_->Script("GetDataStorages", centers);

    agent_ = std::make_unique<testpeers::agent::FakeAgent>();
    Unregistered();

    fs::create_directories(home_);
    fs::create_directories(reports_);
    secrets_ = {kPassword, testpeers::account_service::Md5Hex(kPassword), XmlRpcTesting::kTestSecret};
  }

  void TearDown() override {
    for (const std::string& secret : agent_->Secrets()) secrets_.push_back(secret);
    for (const auto& entry : fs::recursive_directory_iterator(temp_)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = ReadFile(entry.path().string());
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret in " << entry.path();
      }
    }
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  void Unregistered() {
    agent_->Script("GET", "/api/agent/v1/registration",
                   {200, "{\"cloud\":true,\"server\":\"\",\"clusterId\":\"c1\",\"tenantId\":\"t1\"}", kJson});
  }

  // The agent names the platform, and the platform takes the agent's token for tenant tn-9.
  void Registered() {
    const std::string token = testpeers::pki::SignJwt(
        "{\"alg\":\"none\"}", "{\"scope\":[{\"role\":\"tenant_viewer\",\"tuid\":\"tn-9\"}]}", "none", nullptr);
    // Over TLS with a certificate of the private CA that the tool's SSL_CERT_FILE names.
    testpeers::cloud_platform::Options options;
    options.certPem = Certificates().Good().certPem;
    options.keyPem = Certificates().Good().keyPem;
    options.offeringItems = {"storage", "backup"};
    options.acceptedTokens = {token};
    platform_ = std::make_unique<testpeers::cloud_platform::CloudPlatform>(options);
    agent_->ClearScripts();
    agent_->Script("GET", "/api/agent/v1/registration",
                   {200,
                    "{\"cloud\":true,\"server\":\"" + platform_->BaseUrl() +
                        "\",\"clusterId\":\"c1\",\"tenantId\":\"t1\",\"tenantUUID\":\"u-1\"}",
                    kJson});
    agent_->Script("POST", "/idp/token",
                   {200, "{\"access_token\":\"" + token + "\",\"token_type\":\"bearer\",\"expires_in\":3600}", kJson});
    secrets_.push_back(token);
  }

  // The storage the registration server names, trusting the certificates it issues.
  void StartStorage() {
    testpeers::storage::Options options;
    options.root = temp_ + "/storage";
    options.caPem = registration_->StorageCaPem();
    options.certPem = Certificates().Good().certPem;
    options.keyPem = Certificates().Good().keyPem;
    options.port = storagePort_;
    storage_ = std::make_unique<testpeers::storage::StorageServer>(options);
  }

  PtySession::Options Tool(std::optional<std::string> term, PtySession::Mode mode,
                           std::vector<std::string> args = {}) const {
    PtySession::Options options;
    options.argv = {NUV_TOOL_PROGRAM, "--server",
                    "https://localhost:" + std::to_string(account_->Port()) + "/cloudkeep/1.1/", "--log-dir", logs_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment["TERM"] = std::move(term);
    options.environment["HOME"] = home_;
    options.environment["TESSEL_HOME"] = agent_->DataDir();
    options.environment["SSL_CERT_FILE"] = Certificates().CaFile();
    options.mode = mode;
    options.columns = 160;
    return options;
  }

  // Signs in with the password typed at the terminal's prompt, the echo off while it is typed.
  void SignIn(PtySession& tool) {
    ASSERT_TRUE(tool.WaitFor("nuv> ")) << tool.Output();
    tool.Send(std::string("login ") + kUser + "\n");
    ASSERT_TRUE(tool.WaitFor("Password: ")) << tool.Output();
    ASSERT_TRUE(tool.WaitForEcho(false));
    tool.Send(std::string(kPassword) + "\n");
    ASSERT_TRUE(tool.WaitFor("Authentication successful", std::chrono::seconds(20))) << tool.Output();
    ASSERT_TRUE(tool.WaitForEcho(true));
    ASSERT_TRUE(tool.WaitFor("nuv> ", std::chrono::seconds(20), tool.Output().find("Authentication successful")));
  }

  // Types one command line; what the tool printed up to its next prompt.
  static std::string Command(PtySession& tool, const std::string& line) {
    const size_t mark = tool.Output().size();
    tool.Send(line + "\n");
    EXPECT_TRUE(tool.WaitFor("nuv> ", std::chrono::seconds(20), mark)) << line << "\n" << tool.Output();
    return Plain(tool.Output().substr(mark));
  }

  std::string temp_ = [] {
    char pattern[] = "/tmp/nuv_tool_pty.XXXXXX";
    return std::string(::mkdtemp(pattern) != nullptr ? pattern : "");
  }();
  std::string home_ = temp_ + "/home";
  std::string logs_ = temp_ + "/logs";
  std::string reports_ = temp_ + "/reports";
  XmlRpcTesting::SecretFile secret_;
  std::unique_ptr<testpeers::registration_server::RegistrationServer> registration_;
  std::unique_ptr<testpeers::account_service::AccountService> account_;
  std::unique_ptr<testpeers::agent::FakeAgent> agent_;
  std::unique_ptr<testpeers::cloud_platform::CloudPlatform> platform_;
  int storagePort_ = 0;
  std::unique_ptr<testpeers::storage::StorageServer> storage_;
  std::vector<std::string> secrets_;
};

TEST_F(ToolRun, ColourTerminalSessionFromSignInToGoodbye) {
  PtySession tool(Tool("xterm-256color", PtySession::Mode::Terminal));
  ASSERT_TRUE(tool.Started());
  SignIn(tool);
  ASSERT_TRUE(tool.WaitFor("Cloud 500")) << tool.Output();
  EXPECT_NE(tool.Output().find("\x1b[32m[+] \x1b[0mAuthentication successful"), std::string::npos) << tool.Output();
  EXPECT_NE(Plain(tool.Output()).find("Active Tariff"), std::string::npos);

  const std::string listed = Command(tool, "dclist");
  ASSERT_NE(listed.find("Found 2 datacenter(s)"), std::string::npos) << listed;
  const auto table = TableColumns(listed, listed.find("Querying datacenters"));
  ASSERT_EQ(table.size(), 6u) << listed;  // rule, header, rule, two rows, rule
  for (const auto& line : table) EXPECT_EQ(line, table[0]) << listed;
  EXPECT_NE(listed.find("Z\xc3\xbcrich Nord"), std::string::npos) << listed;

  const std::string fetched = Command(tool, "getcert 1");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(fetched, found, std::regex("(/\\S*/nuv_cert_Frankfurt\\.pem)"))) << fetched;
  const std::string certificate = found[1];
  struct stat st {};
  ASSERT_EQ(::lstat(certificate.c_str(), &st), 0) << certificate;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  const std::string pem = ReadFile(certificate);
  ASSERT_NE(pem.find("PRIVATE KEY-----\n"), std::string::npos);
  // The key's first base64 line stands for the key in the search of the run's files.
  const size_t key = pem.find("PRIVATE KEY-----\n") + 17;
  secrets_.push_back(pem.substr(key, pem.find('\n', key) - key));

  const std::string unregistered = Command(tool, "regstatus");
  EXPECT_NE(unregistered.find("[x] Device is NOT registered with Tessel"), std::string::npos) << unregistered;
  EXPECT_NE(unregistered.find("use the 'login' command instead"), std::string::npos) << unregistered;
  Registered();
  const std::string registered = Command(tool, "regstatus");
  for (const char* piece : {"[+] Device is registered with Tessel", "tn-9", "Family Dashboard", "  - backup",
                            "  - storage", "Registration status: OK"}) {
    EXPECT_NE(registered.find(piece), std::string::npos) << piece << "\n" << registered;
  }
  EXPECT_NE(registered.find(platform_->BaseUrl()), std::string::npos) << registered;

  const std::string saved = Command(tool, "savereport " + reports_);
  ASSERT_NE(saved.find("Report saved: "), std::string::npos) << saved;
  std::vector<std::string> zips;
  for (const auto& entry : fs::directory_iterator(reports_)) zips.push_back(entry.path().string());
  ASSERT_EQ(zips.size(), 1u);
  // Debian's unzip misreads the writer's Unicode-path blocks after data descriptors; -UU skips
  // only those.
  std::string tested;
  EXPECT_EQ(ZipTest::Run("unzip -UU -t " + zips[0], &tested), 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  EXPECT_NE(tested.find("nuv_event_"), std::string::npos) << tested;
  EXPECT_NE(tested.find("nuv_session_history_"), std::string::npos) << tested;
  std::string comment;
  EXPECT_EQ(ZipTest::Run("unzip -UU -z " + zips[0], &comment), 0) << comment;
  EXPECT_NE(comment.find("NUV Report"), std::string::npos) << comment;
  // The history holds the lines typed, never the password typed at its prompt.
  std::string history;
  EXPECT_EQ(ZipTest::Run("unzip -UU -p " + zips[0] + " 'nuv_session_history_*'", &history), 0);
  EXPECT_NE(history.find("> login user@example.org\n"), std::string::npos) << history;
  EXPECT_NE(history.find("> savereport " + reports_), std::string::npos) << history;
  EXPECT_EQ(history.find(kPassword), std::string::npos) << history;

  const size_t mark = tool.Output().size();
  tool.Send("exit\n");
  EXPECT_EQ(tool.WaitExit(std::chrono::seconds(20)), 0);
  const std::string end = tool.Output().substr(mark);
  const size_t cleanup = end.find("Logging out and cleaning up session...");
  ASSERT_NE(cleanup, std::string::npos) << end;
  EXPECT_LT(cleanup, end.find("Goodbye!")) << end;
  EXPECT_FALSE(fs::exists(fs::symlink_status(certificate)));
  EXPECT_FALSE(fs::exists(fs::path(certificate).parent_path()));
  EXPECT_EQ(tool.Output().find(kPassword), std::string::npos);

  // The start-up and teardown steps, in their order, in the run's event log.
  std::string events;
  for (const auto& entry : fs::directory_iterator(logs_)) {
    if (entry.path().filename().string().rfind("nuv_event_", 0) == 0) events = ReadFile(entry.path().string());
  }
  size_t at = 0;
  for (const char* line :
       {"PYLON logging initialized", "PYLON event loop started", "SSL library initialized", "Starting REPL mode",
        "NUV REPL engine initialized", "NUV REPL session started", "NUV REPL session ended", "REPL session ended"}) {
    at = events.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << events;
    at += std::strlen(line);
  }
}

// Without a colour terminal no escape is written; with input on pipes the password is the next
// line read.
TEST_F(ToolRun, PipedInputAndDumbTerminalGetPlainText) {
  struct Case {
    const char* name;
    std::optional<std::string> term;
    PtySession::Mode mode;
  } cases[] = {
      {"input and output on pipes", "xterm-256color", PtySession::Mode::Pipes},
      {"TERM=dumb on a terminal", "dumb", PtySession::Mode::Terminal},
  };
  for (const Case& c : cases) {
    PtySession tool(Tool(c.term, c.mode));
    ASSERT_TRUE(tool.Started()) << c.name;
    if (c.mode == PtySession::Mode::Pipes) {
      tool.Send(std::string("login ") + kUser + "\n" + kPassword + "\ndclist\nstatus\nexit\n");
    } else {
      SignIn(tool);
      tool.Send("dclist\nstatus\nexit\n");
    }
    EXPECT_EQ(tool.WaitExit(std::chrono::seconds(30)), 0) << c.name << "\n" << tool.Output();
    const std::string& out = tool.Output();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.name << "\n" << out;
    for (const char* piece : {"[+] Authentication successful", "Cloud 500", "Found 2 datacenter(s)",
                              "Datacenters Loaded", "[+] Goodbye!"}) {
      EXPECT_NE(out.find(piece), std::string::npos) << c.name << ": " << piece << "\n" << out;
    }
    EXPECT_EQ(out.find(kPassword), std::string::npos) << c.name;
  }
}

// Signed in with a certificate, an interrupt at the prompt still signs out and wipes it first.
TEST_F(ToolRun, InterruptAtThePromptEndsTheToolWithZero) {
  PtySession tool(Tool("xterm-256color", PtySession::Mode::Terminal));
  SignIn(tool);
  (void)Command(tool, "dclist");
  const std::string fetched = Command(tool, "getcert 1");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(fetched, found, std::regex("(/\\S*/nuv_cert_Frankfurt\\.pem)"))) << fetched;
  const std::string certificate = found[1];
  ASSERT_TRUE(fs::exists(certificate));
  const size_t mark = tool.Output().size();
  tool.Signal(SIGINT);
  EXPECT_EQ(tool.WaitExit(), 0) << tool.Output();
  const std::string end = Plain(tool.Output().substr(mark));
  const size_t cleanup = end.find("Logging out and cleaning up session...");
  ASSERT_NE(cleanup, std::string::npos) << end;
  EXPECT_LT(cleanup, end.find("Interrupted by signal")) << end;
  EXPECT_EQ(end.find("Goodbye!"), std::string::npos) << end;
  EXPECT_FALSE(fs::exists(fs::path(certificate).parent_path()));
}

// A name typed with letters outside ASCII comes back in the error line as it was typed.
TEST_F(ToolRun, DataCenterNamesOutsideAsciiComeBackAsTyped) {
  PtySession tool(Tool("xterm-256color", PtySession::Mode::Terminal));
  SignIn(tool);
  (void)Command(tool, "dclist");
  const std::string typed = "Z\xc3\x9cRICH";  // no data center's name holds it
  for (const char* command : {"getcert", "testconn", "speedtest", "browse"}) {
    const std::string out = Command(tool, std::string(command) + " " + typed);
    const size_t line = out.find("[x] Datacenter not found: ");
    ASSERT_NE(line, std::string::npos) << command << "\n" << out;
    EXPECT_NE(out.find(typed, line), std::string::npos) << command << "\n" << out;
    EXPECT_EQ(out.find("\xc3\x83"), std::string::npos) << command << "\n" << out;
  }
  tool.Send("exit\n");
  EXPECT_EQ(tool.WaitExit(std::chrono::seconds(20)), 0);
}

// The folder savereport offers is one that exists: the desktop the user's folder settings name,
// else ~/Desktop, else the home folder; Enter takes it. Every entry of the report is dated when
// it was written.
TEST_F(ToolRun, SaveReportOffersAFolderThatExistsAndDatesEveryEntry) {
  struct Case {
    const char* name;
    const char* userDirs;  // ~/.config/user-dirs.dirs; null: none
    const char* folder;    // made below the home folder; null: none
    std::string offered;
  } cases[] = {
      {"no desktop folder", nullptr, nullptr, home_},
      {"~/Desktop", nullptr, "Desktop", home_ + "/Desktop"},
      {"the settings' desktop", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "Bureau", home_ + "/Bureau"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_ + "/.config");
    if (c.userDirs != nullptr) std::ofstream(home_ + "/.config/user-dirs.dirs") << c.userDirs;
    if (c.folder != nullptr) fs::create_directories(home_ + "/" + c.folder);
    PtySession tool(Tool("xterm-256color", PtySession::Mode::Terminal));
    ASSERT_TRUE(tool.WaitFor("nuv> ")) << c.name << "\n" << tool.Output();
    const size_t mark = tool.Output().size();
    tool.Send("savereport\n");
    ASSERT_TRUE(tool.WaitFor("Save report to [" + c.offered + "]: ", std::chrono::seconds(10), mark)) << c.name << "\n"
                                                                                                      << tool.Output();
    const std::string saved = Command(tool, "");
    EXPECT_NE(saved.find("Report saved: " + c.offered + "/nuv_report_"), std::string::npos) << c.name << "\n" << saved;
    tool.Send("exit\n");
    EXPECT_EQ(tool.WaitExit(std::chrono::seconds(20)), 0) << c.name;

    std::vector<std::string> zips;
    for (const auto& entry : fs::directory_iterator(c.offered)) {
      if (entry.path().extension() == ".zip") zips.push_back(entry.path().string());
    }
    ASSERT_EQ(zips.size(), 1u) << c.name;
    // Each entry's year and whether it lies within a day of now.
    std::string dates;
    EXPECT_EQ(ZipTest::Run("python3 -c \"import zipfile,sys,time; now=time.time(); "
                           "[print(i.filename, i.date_time[0], abs(time.mktime(i.date_time + (0,0,-1)) - now) < 86400) "
                           "for i in zipfile.ZipFile(sys.argv[1]).infolist()]\" " +
                               zips[0],
                           &dates),
              0)
        << dates;
    EXPECT_NE(dates.find("nuv_session_history_"), std::string::npos) << dates;
    std::istringstream lines(dates);
    for (std::string name, year, recent; lines >> name >> year >> recent;) {
      EXPECT_EQ(recent, "True") << c.name << ": " << name << " dated " << year;
    }
  }
}

// Ctrl+C at savereport's folder question is no answer: no report is written and the session
// goes on.
TEST_F(ToolRun, InterruptAtTheSaveReportQuestionWritesNothing) {
  PtySession tool(Tool("xterm-256color", PtySession::Mode::Terminal));
  ASSERT_TRUE(tool.WaitFor("nuv> ")) << tool.Output();
  const size_t mark = tool.Output().size();
  tool.Send("savereport\n");
  ASSERT_TRUE(tool.WaitFor("Save report to [" + home_ + "]: ", std::chrono::seconds(10), mark)) << tool.Output();
  // As a user would, once the question stands: a signal between the question and its read is
  // not seen by the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tool.Signal(SIGINT);
  ASSERT_TRUE(tool.WaitFor("nuv> ", std::chrono::seconds(5), mark)) << tool.Output();
  const std::string out = Plain(tool.Output().substr(mark));
  EXPECT_NE(out.find("[x] Cancelled by the user"), std::string::npos) << out;
  EXPECT_EQ(out.find("Report saved"), std::string::npos) << out;
  EXPECT_NE(Command(tool, "status").find("Authenticated"), std::string::npos);
  tool.Send("exit\n");
  EXPECT_EQ(tool.WaitExit(std::chrono::seconds(20)), 0);
  EXPECT_NE(tool.Output().find("Goodbye!"), std::string::npos) << tool.Output();
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    EXPECT_NE(entry.path().extension(), ".zip") << entry.path();
  }
}

// An agent that never answers, or answers only after the session's time-out: regstatus gives
// the prompt back within that time-out with the reason, and the next command runs.
TEST_F(ToolRun, AgentThatDoesNotAnswerInTimeEndsRegstatusWithinTheTimeout) {
  const std::string silentHome = temp_ + "/silent";
  testpeers::agent::SilentAgent silent(silentHome);
  struct Case {
    const char* name;
    std::string home;
  } cases[] = {
      {"never answers", silentHome},
      {"answers after 5 s", agent_->DataDir()},
  };
  const std::string unregistered =
      "{\"cloud\":true,\"server\":\"\",\"clusterId\":\"c1\",\"tenantId\":\"t1\",\"tenantUUID\":\"u-1\"}";
  for (const Case& c : cases) {
    agent_->Script("GET", "/api/agent/v1/registration", {200, unregistered, kJson, std::chrono::seconds(5)});
    PtySession::Options options = Tool("xterm-256color", PtySession::Mode::Terminal);
    options.environment["TESSEL_HOME"] = c.home;
    PtySession tool(options);
    ASSERT_TRUE(tool.WaitFor("nuv> ")) << c.name << "\n" << tool.Output();
    EXPECT_NE(Command(tool, "settimeout 2").find("Timeout set to 2 seconds"), std::string::npos) << c.name;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Command(tool, "regstatus");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(4500)) << c.name;
    EXPECT_NE(out.find("The agent did not answer within 2 seconds"), std::string::npos) << c.name << "\n" << out;
    // The session goes on and the agent client with it.
    agent_->Script("GET", "/api/agent/v1/registration", {200, unregistered, kJson});
    const std::string again = Command(tool, c.home == silentHome ? "status" : "regstatus");
    EXPECT_NE(again.find(c.home == silentHome ? "Authenticated" : "Device is not registered with Tessel"),
              std::string::npos)
        << c.name << "\n"
        << again;
    tool.Send("exit\n");
    EXPECT_EQ(tool.WaitExit(std::chrono::seconds(20)), 0) << c.name;
    EXPECT_NE(tool.Output().find("Goodbye!"), std::string::npos) << c.name;
  }
  EXPECT_GT(silent.Connections(), 0);
}

// Ctrl+C while regstatus waits for an agent that never answers cancels it: the prompt comes
// back with the cancel, and the session goes on until the user leaves it.
TEST_F(ToolRun, InterruptDuringRegstatusCancelsItAndKeepsTheSession) {
  testpeers::agent::SilentAgent silent(temp_ + "/silent");
  PtySession::Options options = Tool("xterm-256color", PtySession::Mode::Terminal);
  options.environment["TESSEL_HOME"] = temp_ + "/silent";
  PtySession tool(options);
  ASSERT_TRUE(tool.WaitFor("nuv> ")) << tool.Output();
  for (int round = 0; round < 2; ++round) {
    const size_t mark = tool.Output().size();
    tool.Send("regstatus\n");
    ASSERT_TRUE(tool.WaitFor("Checking Tessel registration status...", std::chrono::seconds(10), mark));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    tool.Signal(SIGINT);
    ASSERT_TRUE(tool.WaitFor("nuv> ", std::chrono::seconds(10), mark)) << round << "\n" << tool.Output();
    // Not the 30 s bound of the call; room for processes stalled by a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << round;
    const std::string out = Plain(tool.Output().substr(mark));
    EXPECT_NE(out.find("Cancelled by the user"), std::string::npos) << round << "\n" << out;
    EXPECT_EQ(out.find("Interrupted by signal"), std::string::npos) << round << "\n" << out;
  }
  tool.Send("exit\n");
  EXPECT_EQ(tool.WaitExit(std::chrono::seconds(20)), 0);
  EXPECT_NE(tool.Output().find("Goodbye!"), std::string::npos) << tool.Output();
}

// Ctrl+C while a command waits on a cloud peer that took its request and never answers: the
// request is cancelled, not waited out, the prompt comes back with the command's failure, the
// same command then goes through, and the session ends only when the user leaves it.
TEST_F(ToolRun, InterruptDuringARequestInFlightCancelsItAndKeepsTheSession) {
  struct Case {
    std::string command;
    const char* waiting;         // printed once the request is on its way
    std::function<void()> hang;  // the next request of the command is never answered
    std::function<int()> seen;   // rises when the peer takes that request
    const char* cancelled;       // the command's line for its cancelled request
    const char* done;            // the command's line when it goes through
  };
  const auto accountSaw = [this](const std::string& action) {
    return [this, action] {
      const auto all = account_->Requests();
      return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.action == action; }));
    };
  };
  const auto storageSaw = [this] { return 1 - storage_->ScriptedLeft("list"); };
  Case cases[] = {
      {"dclist", "Querying datacenters...",
       [this] { account_->Script("GetDataStorages", Hang<testpeers::account_service::Rule>()); },
       accountSaw("GetDataStorages"), "Cancelled by the user", "Found 2 datacenter(s)"},
      {"getcert Frankfurt", "Creating storage certificate...",
       [this] { registration_->Script("CreateAccountCertificate", Hang<testpeers::registration_server::Rule>()); },
       [this] {
         const auto all = registration_->Requests();
         return static_cast<int>(std::count_if(all.begin(), all.end(),
                                               [](const auto& r) { return r.method == "CreateAccountCertificate"; }));
       },
       "Certificate retrieval failed: Cancelled by the user", "Certificate acquired"},
      {"testconn Frankfurt", "Testing storage connectivity...",
       [this] {
         StartStorage();
         storage_->Script("list", SlowStorage());
       },
       storageSaw, "Connectivity test failed: Canceled.", "Storage is accessible"},
      {"browse Frankfurt", "Browsing storage: Frankfurt", [this] { storage_->Script("list", SlowStorage()); },
       storageSaw, "Failed to get storage directory iterator: Error 0x4000f: Canceled.", "Storage is empty"},
      {"regstatus", "Checking Tessel registration status...",
       [this] {
         Registered();
         platform_->Script("/api/2/applications", Hang<testpeers::cloud_platform::Rule>());
       },
       [this] {
         const auto all = platform_->Requests();
         return static_cast<int>(
             std::count_if(all.begin(), all.end(), [](const auto& r) { return r.target == "/api/2/applications"; }));
       },
       "[!] Cancelled by the user", "Family Dashboard"},
      {std::string("login ") + kUser, "Authenticating to Zentrik Cloud...",
       [this] { account_->Script("GetAccountInfo", Hang<testpeers::account_service::Rule>()); },
       accountSaw("GetAccountInfo"), "Cancelled by the user", "Authentication successful"},
  };
  PtySession tool(Tool("xterm-256color", PtySession::Mode::Terminal));
  SignIn(tool);
  ASSERT_NE(Command(tool, "dclist").find("Found 2 datacenter(s)"), std::string::npos);
  for (const Case& c : cases) {
    c.hang();
    const int before = c.seen();
    const size_t mark = tool.Output().size();
    tool.Send(c.command + "\n");
    if (c.command.rfind("login", 0) == 0) {
      ASSERT_TRUE(tool.WaitFor("Password: ", std::chrono::seconds(10), mark)) << tool.Output();
      tool.Send(std::string(kPassword) + "\n");
    }
    ASSERT_TRUE(tool.WaitFor(c.waiting, std::chrono::seconds(10), mark)) << c.command << "\n" << tool.Output();
    // The interrupt comes once the peer holds the request, however long a loaded machine takes
    // to connect and send it.
    const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.seen() == before && std::chrono::steady_clock::now() < sent)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(c.seen(), before) << c.command << ": the request never reached its peer\n" << tool.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    tool.Signal(SIGINT);
    ASSERT_TRUE(tool.WaitFor("nuv> ", std::chrono::seconds(10), mark)) << c.command << "\n" << tool.Output();
    // The request is never answered; room for processes stalled by a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.command;
    const std::string out = Plain(tool.Output().substr(mark));
    EXPECT_NE(out.find(c.cancelled), std::string::npos) << c.command << "\n" << out;
    EXPECT_EQ(out.find(c.done), std::string::npos) << c.command << "\n" << out;
    EXPECT_EQ(out.find("Interrupted by signal"), std::string::npos) << c.command << "\n" << out;
    // The scripted hang was for one request: the same command now goes through.
    const size_t again = tool.Output().size();
    tool.Send(c.command + "\n");
    if (c.command.rfind("login", 0) == 0) {
      ASSERT_TRUE(tool.WaitFor("Password: ", std::chrono::seconds(10), again)) << tool.Output();
      tool.Send(std::string(kPassword) + "\n");
    }
    ASSERT_TRUE(tool.WaitFor(c.done, std::chrono::seconds(20), again)) << c.command << "\n" << tool.Output();
    ASSERT_TRUE(tool.WaitFor("nuv> ", std::chrono::seconds(20), tool.Output().find(c.done, again)));
  }
  tool.Send("exit\n");
  EXPECT_EQ(tool.WaitExit(std::chrono::seconds(20)), 0);
  EXPECT_NE(tool.Output().find("Goodbye!"), std::string::npos) << tool.Output();
}

// Only a session shows the prompt; "--log-dir prod" is the product's logs folder under HOME.
TEST_F(ToolRun, CommandLineOutcomesAndTheirExitCodes) {
  std::ofstream(temp_ + "/plain") << "a file, not a folder";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> lines;
    bool session;
  } cases[] = {
      {{"--mode", "Full"}, 1, {"Invalid mode 'Full'", "Valid modes: minimal, interactive, full, connectivity"}, false},
      {{"--help"}, 0, {"Nuvoscope", "--server"}, false},
      {{"--version"}, 0, {"Version 1.0.0"}, false},
      {{"--log-dir", temp_ + "/plain/logs"}, 99, {"Failed to initialize logging system"}, false},
      {{"--log-dir", "prod"}, 0, {"Goodbye!"}, true},
  };
  for (const Case& c : cases) {
    PtySession tool(Tool("dumb", PtySession::Mode::Pipes, c.args));
    tool.SendEndOfInput();
    EXPECT_EQ(tool.WaitExit(), c.code) << c.args[0] << "\n" << tool.Output();
    for (const std::string& line : c.lines) {
      EXPECT_NE(tool.Output().find(line), std::string::npos) << line << "\n" << tool.Output();
    }
    EXPECT_EQ(tool.Output().find("nuv> ") != std::string::npos, c.session) << c.args[0];
  }
  size_t events = 0;
  for (const auto& entry : fs::directory_iterator(home_ + "/Library/Logs/Zentrik/nuv_tool")) {
    events += entry.path().filename().string().rfind("nuv_event_", 0) == 0;
  }
  EXPECT_EQ(events, 1u);
  EXPECT_FALSE(fs::exists(logs_));
}

}  // namespace
