// The helper as it runs: the root daemon and a per-user agent in processes of their own, with
// clients run as other users and from other folders. Runs only as root (setpriv must give
// the agent and the clients their users).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mac_helper_tool/tool/helper_tool.h"
#include "standin/xpc/testing/peer_process.h"
#include "testpeers/agent/fake_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kAgentUid = 4242;
constexpr uid_t kOtherUid = 4243;

bool CanRunAsOthers() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

struct RunResult {
  int status = -1;
  std::string output;  // every line, each ended by a newline
};

// Reads the process's output until it ends (or the time is up), then its status.
RunResult RunToEnd(XpcTest::PeerProcess& p, int wait_ms) {
  RunResult r;
  auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::string line = p.ReadLine(static_cast<int>(left.count()) + 1);
    if (line.empty()) break;
    r.output += line + "\n";
  }
  r.status = p.Wait(1000);
  return r;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A fresh folder under the system's temporary folder, reachable by every user (its
// subfolders decide who gets further).
class Scratch {
 public:
  Scratch() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/helper_process.XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
    chmod(path_.c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // A folder owned by the user and closed to everyone else.
  std::string FolderOf(const std::string& name, uid_t uid, mode_t mode = 0700) const {
    std::string p = *this / name;
    mkdir(p.c_str(), mode);
    chmod(p.c_str(), mode);
    if (chown(p.c_str(), uid, uid) != 0) return "";
    return p;
  }

 private:
  std::string path_;
};

// The helper and the test client installed side by side, root's and writable by no one else,
// as the peer check wants them; the root daemon runs from there.
class HelperProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv";
    bin_ = dir_.FolderOf("bin", 0, 0755);
    system_dir_ = dir_.FolderOf("xpc", 0, 0755);
    fs::copy_file(TANDREL_HELPER, bin_ + "/tandrel_helper");
    fs::copy_file(TANDREL_HELPER_TEST_CLIENT, bin_ + "/client");
    root_ = Start(0, {bin_ + "/tandrel_helper"});
    ASSERT_TRUE(SawLine(*root_, "Running tandrel_helper", 5s));
    // The listener is up once a client is answered.
    auto deadline = Clock::now() + 5s;
    while (Client(0, {"pids", "0"}).rfind("failed", 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  // A process of the user with the test's folders for services and logs (and the variables of
  // `more`, which win), its standard error merged into its standard output; `exec` keeps the
  // pid the same through every step.
  std::unique_ptr<XpcTest::PeerProcess> Start(uid_t uid, std::vector<std::string> argv,
                                              const std::vector<std::string>& more = {}) {
    std::vector<std::string> all;
    if (uid != 0) {
      const std::string id = std::to_string(uid);
      all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    const std::string home = dir_.FolderOf("home" + std::to_string(uid), uid);
    const std::string user_dir = dir_.FolderOf("run" + std::to_string(uid), uid);
    const std::vector<std::string> env = {"/usr/bin/env", "HOME=" + home, "XPC_STANDIN_SYSTEM_DIR=" + system_dir_,
                                          "XPC_STANDIN_USER_DIR=" + user_dir};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), more.begin(), more.end());
    for (const char* word : {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}) all.push_back(word);
    all.insert(all.end(), argv.begin(), argv.end());
    return std::make_unique<XpcTest::PeerProcess>(all);
  }
  // The first line of a client run to its end.
  std::string Client(uid_t uid, std::vector<std::string> args, const std::string& program = "", int wait_ms = 5000) {
    args.insert(args.begin(), program.empty() ? bin_ + "/client" : program);
    auto p = Start(uid, args);
    std::string line = p->ReadLine(wait_ms);
    (void)p->Wait(wait_ms);
    return line;
  }
  // The helper's one-shot option run as the agent's user, to its end.
  RunResult Option(const std::string& word, int wait_ms = 5000) {
    return RunToEnd(*Start(kAgentUid, {bin_ + "/tandrel_helper", word}), wait_ms);
  }
  // The agent's File Provider store, made as its own with the fault file's directives.
  void AgentFaults(const std::string& directives) { StoreFaults(kAgentUid, directives); }
  // The user's store (root's too: the root instance reads its own) with these directives. The
  // file is replaced whole, since a running instance reads it at every call.
  void StoreFaults(uid_t uid, const std::string& directives) {
    const std::string store = dir_ / ("home" + std::to_string(uid)) + "/.local/share/fileprovider";
    fs::create_directories(store);
    for (std::string p = store; p.size() > dir_.operator/("home").size(); p = fs::path(p).parent_path().string())
      ASSERT_EQ(chown(p.c_str(), uid, uid), 0) << p;
    std::ofstream(store + "/faults.new") << directives;
    chmod((store + "/faults.new").c_str(), 0644);
    fs::rename(store + "/faults.new", store + "/faults");
  }
  std::string AgentMountFolder() const {
    return dir_ / ("home" + std::to_string(kAgentUid)) +
           "/.local/share/fileprovider/CloudStorage/com.harbrix.drive.helper";
  }
  std::string AgentDefaults() const {
    std::ifstream in(dir_ / ("home" + std::to_string(kAgentUid)) +
                     "/.config/userdefaults/com.harbrix.drive.helper.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static bool SawLine(XpcTest::PeerProcess& p, const std::string& part, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (p.ReadLine(static_cast<int>(left.count()) + 1).find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::unique_ptr<XpcTest::PeerProcess> StartAgent(const std::vector<std::string>& more = {}) {
    return Start(kAgentUid, {bin_ + "/tandrel_helper"}, more);
  }
  // The agent's service folder, for root's processes that talk to the agent directly.
  std::string AgentServiceFolder() const { return dir_ / ("run" + std::to_string(kAgentUid)); }
  // Asks until the root instance knows the agent; "" when it did not within the time.
  std::string PidsOnceRegistered(std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    do {
      std::string line = Client(0, {"pids", std::to_string(kAgentUid)});
      if (line.find(" -1") == std::string::npos && line.rfind("failed", 0) != 0) return line;
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < deadline);
    return "";
  }

  Scratch dir_;
  std::string bin_, system_dir_;
  std::unique_ptr<XpcTest::PeerProcess> root_;
};

TEST_F(HelperProcesses, TheAgentRegistersAtOnceAndAnswersThroughTheRootInstance) {
  auto agent = StartAgent();
  std::istringstream line(PidsOnceRegistered(10s));
  long root_pid = 0, agent_pid = 0;
  line >> root_pid >> agent_pid;
  EXPECT_EQ(root_pid, root_->Pid());
  EXPECT_EQ(agent_pid, agent->Pid());
  // Forwarded to the agent, which removes the domain (there is none yet) and says it is done.
  EXPECT_EQ(Client(0, {"removeDomain", "4242"}), "ok");
  EXPECT_EQ(Client(kAgentUid, {"removeDomain", "4242"}), "ok");
}

TEST_F(HelperProcesses, AnAddedDomainsPathIsStoredAndTheMountPointOptionPrintsIt) {
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  const std::string mount = AgentMountFolder();
  EXPECT_EQ(Client(kAgentUid, {"addDomain", "4242"}, "", 20000), "path: " + mount);
  EXPECT_NE(AgentDefaults().find("\"MountPoint\" : \"" + mount + "\""), std::string::npos) << AgentDefaults();
  struct stat st {};
  ASSERT_EQ(stat(mount.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAgentUid);

  auto shown = Option("--mountpoint");
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find(": " + mount + "\n"), std::string::npos) << shown.output;
  auto mounted = Option("--mount");
  EXPECT_EQ(mounted.status, 0) << mounted.output;
  EXPECT_EQ(Count(mounted.output, "Unable"), 0) << mounted.output;

  EXPECT_EQ(Client(0, {"removeDomain", "4242"}, "", 20000), "ok");
  EXPECT_FALSE(fs::exists(mount));
  EXPECT_EQ(AgentDefaults().find("MountPoint"), std::string::npos) << AgentDefaults();
}

TEST_F(HelperProcesses, AHiddenDomainIsTriedThreeTimesAndReportedNotOperational) {
  AgentFaults("hidden\n");
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  EXPECT_EQ(Client(kAgentUid, {"addDomain", "4242"}, "", 20000), "error: Domain not operational");
  std::string log;
  for (std::string line; (line = agent->ReadLine(2000)) != "";) {
    log += line + "\n";
    if (line.find("Failed to add domain after 3 attempts") != std::string::npos) break;
  }
  EXPECT_EQ(Count(log, "Domain not operational (hidden or invalidated by system)"), 3) << log;
  EXPECT_EQ(Count(log, "Retrying domain addition (attempt"), 2) << log;
  EXPECT_EQ(AgentDefaults().find("MountPoint"), std::string::npos);
}

TEST_F(HelperProcesses, APlatformCallThatNeverCompletesEndsInTheTimeOutError) {
  AgentFaults("never-complete\n");
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  // Both wait out one 10 s bound, side by side.
  auto start = Clock::now();
  auto option = Start(kAgentUid, {bin_ + "/tandrel_helper", "--mountpoint"});
  EXPECT_EQ(Client(kAgentUid, {"updateWorkingSet", "4242"}, "", 20000), "error: error 60 in NSPOSIXErrorDomain");
  auto shown = RunToEnd(*option, 20000);
  EXPECT_GE(Clock::now() - start, 10s);
  EXPECT_EQ(shown.status, 1) << shown.output;
  EXPECT_EQ(Count(shown.output, "Unable to get mount point: error 60 in NSPOSIXErrorDomain"), 1) << shown.output;
}

TEST_F(HelperProcesses, OnAnOlderPlatformTheDomainCallsGiveTheirCannedAnswers) {
  AgentFaults("platform-version 12.6\n");
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  EXPECT_EQ(Client(kAgentUid, {"addDomain", "4242"}), "error: error 3328 in NSCocoaErrorDomain");
  EXPECT_EQ(Client(kAgentUid, {"removeDomain", "4242"}), "ok");
  EXPECT_EQ(Client(kAgentUid, {"updateWorkingSet", "4242", "a"}), "ok");
  auto mounted = Option("--mount");
  EXPECT_EQ(mounted.status, 1);
  EXPECT_EQ(Count(mounted.output, "Unable to mount: error 3328 in NSCocoaErrorDomain"), 1) << mounted.output;
  EXPECT_FALSE(fs::exists(AgentMountFolder()));
}

TEST_F(HelperProcesses, OnAnOlderPlatformTheObserverCallsDoNoWork) {
  auto registered = Start(501, {bin_ + "/client", "observe", "501", "self"});
  ASSERT_EQ(registered->ReadLine(), "registered");
  ASSERT_TRUE(SawLine(*root_, "Observer viewer registered with pid " + std::to_string(registered->Pid()), 10s));
  StoreFaults(0, "platform-version 12.6\n");
  // Each is answered as before, and nothing is done: no registration, no relay, no removal.
  // (Their debug lines do not reach the console.)
  auto refused = Start(501, {bin_ + "/client", "observe", "501", "self"});
  EXPECT_EQ(refused->ReadLine(), "registered");
  EXPECT_EQ(Client(501, {"send", "501", "unheard"}), "sent");
  EXPECT_EQ(Client(501, {"unregister", "501", std::to_string(registered->Pid())}), "unregistered");
  StoreFaults(0, "");
  // The first event the registered observer hears is the one sent once the platform is new
  // again; the observer registered on the older one hears nothing.
  EXPECT_EQ(Client(501, {"send", "501", "heard"}), "sent");
  EXPECT_EQ(registered->ReadLine(), "event heard");
  EXPECT_EQ(refused->ReadLine(300), "");
  std::string log;
  for (std::string line; (line = root_->ReadLine(300)) != "";) log += line + "\n";
  EXPECT_EQ(Count(log, "Observer viewer registered"), 0) << log;
  EXPECT_EQ(Count(log, "Observer unregistered"), 0) << log;
}

TEST_F(HelperProcesses, AClientNamingAnotherUsersUidIsRefused) {
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  EXPECT_EQ(Client(kOtherUid, {"removeDomain", "4242"}), "error: Wrong uid");
  EXPECT_EQ(Client(kOtherUid, {"pids", "4242"}), "-1 -1");
  EXPECT_TRUE(SawLine(*root_, "Wrong uid: client with pid", 10s));
  // Its own uid has no agent: refused for another reason.
  EXPECT_EQ(Client(kOtherUid, {"removeDomain", "4243"}), "error: Agent with specified uid not found");
}

TEST_F(HelperProcesses, ACallForwardedToAKilledAgentIsAnsweredWithAnError) {
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  agent->Kill();
  auto start = Clock::now();
  EXPECT_EQ(Client(0, {"removeDomain", "4242"}), "error: Agent with specified uid did not answer");
  // Not the 20 s forwarding bound; room for processes stalled by a loaded machine.
  EXPECT_LT(Clock::now() - start, 5s);
  std::istringstream line(Client(0, {"pids", "4242"}));
  long root_pid = 0, agent_pid = 0;
  line >> root_pid >> agent_pid;
  EXPECT_EQ(root_pid, root_->Pid());
  EXPECT_EQ(agent_pid, -1);
}

TEST_F(HelperProcesses, ACopyOfTheClientOutsideTheInstallFolderIsRefused) {
  const std::string elsewhere = dir_.FolderOf("elsewhere", 0, 0755) + "/client";
  fs::copy_file(bin_ + "/client", elsewhere);
  EXPECT_EQ(Client(0, {"pids", "0"}, elsewhere).rfind("failed", 0), 0u);
  EXPECT_TRUE(SawLine(*root_, "was refused to connect", 10s));
  EXPECT_EQ(Client(0, {"pids", "0"}).rfind("failed", 0), std::string::npos);
}

TEST_F(HelperProcesses, ACallSpanningTheAgentsNextRegistrationGetsTheAgentsAnswer) {
  // The local agent the user's instance asks, reachable by that user, and slow to answer.
  const mode_t mask = umask(0);
  testpeers::agent::Options options;
  options.dataDir = dir_ / "tessel";
  testpeers::agent::FakeAgent tessel(options);
  umask(mask);
  testpeers::agent::Rule slow;
  slow.status = 200;
  slow.body = "answered late";
  slow.delay = 6s;
  tessel.Script("GET", "/api/slow", slow);
  auto agent = StartAgent({"TESSEL_HOME=" + tessel.DataDir()});
  ASSERT_NE(PidsOnceRegistered(5s), "");
  // The agent registers again 15 s after its first registration: the call runs from 11 s to 17 s.
  std::this_thread::sleep_for(11s);
  const auto start = Clock::now();
  EXPECT_EQ(Client(kAgentUid, {"jex", "4242", "GET", "/api/slow"}, "", 20000), "body: answered late");
  EXPECT_GE(Clock::now() - start, 6s);
  EXPECT_EQ(tessel.Count("GET", "/api/slow"), 1u);
  // Later calls go over the new registration.
  EXPECT_EQ(Client(kAgentUid, {"removeDomain", "4242"}), "ok");
}

TEST_F(HelperProcesses, ASocketKeptByAChildWhileItsConnectorBecomesAnInstalledProgramIsRefused) {
  // A copy from outside the install folder forks a child that keeps its socket, becomes the
  // installed client and connects; once it has, the child asks on the socket. The connector
  // passes its check whenever the root runs it, so only the check of the senders refuses.
  const std::string elsewhere = dir_.FolderOf("elsewhere", 0, 0755) + "/client";
  fs::copy_file(bin_ + "/client", elsewhere);
  int answered = 0, refused = 0;
  std::string lines;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<XpcTest::PeerProcess>> racers;
    for (int i = 0; i < 8; ++i) racers.push_back(Start(kOtherUid, {elsewhere, "race", "4243", bin_ + "/client"}));
    for (auto& r : racers) {
      const std::string line = r->ReadLine(15000);
      answered += line == "answered";
      refused += line == "refused";
      lines += line + "\n";
    }
  }
  EXPECT_EQ(answered, 0) << lines;
  EXPECT_EQ(refused, 40) << lines;
  std::string log;
  const auto deadline = Clock::now() + 10s;
  while (Count(log, "which may not talk to us") < 40 && Clock::now() < deadline)
    if (std::string line = root_->ReadLine(100); !line.empty()) log += line + "\n";
  EXPECT_EQ(Count(log, "which may not talk to us"), 40) << log;
  EXPECT_EQ(Count(log, "was refused to connect"), 0) << log;
  // The installed client itself still talks.
  EXPECT_EQ(Client(kOtherUid, {"pids", "4243"}), std::to_string(root_->Pid()) + " -1");
}

TEST_F(HelperProcesses, OneUserAtItsConnectionLimitShutsOutNeitherOtherUsersNorRoot) {
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  const std::size_t limit = Harbrix::kMaxConnectionsPerUser;
  // The client's own first connection takes one place.
  auto hog = Start(kOtherUid, {bin_ + "/client", "hold", "4243", std::to_string(limit + 20)});
  ASSERT_EQ(hog->ReadLine(60000), "held " + std::to_string(limit - 1));
  EXPECT_EQ(Client(kOtherUid, {"pids", "4243"}).rfind("failed", 0), 0u);
  // The other user and root connect, and their calls are forwarded to the agent.
  EXPECT_EQ(Client(kAgentUid, {"removeDomain", "4242"}), "ok");
  EXPECT_EQ(Client(0, {"removeDomain", "4242"}), "ok");
  std::istringstream line(Client(kAgentUid, {"pids", "4242"}));
  long root_pid = 0, agent_pid = 0;
  line >> root_pid >> agent_pid;
  EXPECT_EQ(agent_pid, agent->Pid());
  // Once the hog is gone its user connects again.
  hog->Kill();
  auto deadline = Clock::now() + 5s;
  std::string again;
  while ((again = Client(kOtherUid, {"pids", "4243"})).rfind("failed", 0) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(again, std::to_string(root_->Pid()) + " -1");
}

TEST_F(HelperProcesses, ARootProcessTalksToAUsersAgent) {
  auto agent = StartAgent();
  ASSERT_NE(PidsOnceRegistered(5s), "");
  auto root_client =
      Start(0, {bin_ + "/client", "--agent", "pids", "4242"}, {"XPC_STANDIN_USER_DIR=" + AgentServiceFolder()});
  EXPECT_EQ(root_client->ReadLine(5000), "-1 " + std::to_string(agent->Pid()));
}

TEST_F(HelperProcesses, ObserversHearOnlyTheirOwnUsersEvents) {
  auto of501 = Start(501, {bin_ + "/client", "observe", "501", "self"});
  auto of502 = Start(502, {bin_ + "/client", "observe", "502", "self"});
  // An observer that names a pid other than its own is not registered.
  auto forged = Start(501, {bin_ + "/client", "observe", "501", "1"});
  ASSERT_EQ(of501->ReadLine(), "registered");
  ASSERT_EQ(of502->ReadLine(), "registered");
  ASSERT_EQ(forged->ReadLine(), "registered");
  EXPECT_EQ(Client(501, {"send", "501", "for501"}), "sent");
  // Another user may not send in 501's name.
  EXPECT_EQ(Client(502, {"send", "501", "forged"}), "sent");
  EXPECT_EQ(Client(502, {"send", "502", "for502"}), "sent");
  EXPECT_EQ(of501->ReadLine(), "event for501");
  EXPECT_EQ(of502->ReadLine(), "event for502");
  EXPECT_EQ(of501->ReadLine(300), "");
  EXPECT_EQ(of502->ReadLine(300), "");
  EXPECT_EQ(forged->ReadLine(300), "");
}

TEST_F(HelperProcesses, AnObserverWhoseProcessEndedIsPruned) {
  auto gone = Start(501, {bin_ + "/client", "observe", "501", "self"});
  auto stays = Start(501, {bin_ + "/client", "observe", "501", "self"});
  ASSERT_EQ(gone->ReadLine(), "registered");
  ASSERT_EQ(stays->ReadLine(), "registered");
  const pid_t pid = gone->Pid();
  gone->Kill();
  EXPECT_EQ(Client(501, {"send", "501", "after"}), "sent");
  EXPECT_TRUE(SawLine(*root_, "Observer with pid " + std::to_string(pid) + " uid 501 is gone", 10s));
  EXPECT_EQ(stays->ReadLine(), "event after");
}

}  // namespace

namespace {

// One word after the program's name runs one domain operation and ends; anything else serves.
TEST(HelperOptions, OneShotOptionsEndWithTheirStatusAndOtherWordsServe) {
  Scratch dir;
  const std::string home = dir / "home", system_dir = dir / "xpc", user_dir = dir / "run";
  for (const auto& d : {home, system_dir, user_dir}) mkdir(d.c_str(), 0700);
  auto run = [&](std::vector<std::string> words) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "HOME=" + home,
                                     "XPC_STANDIN_SYSTEM_DIR=" + system_dir,
                                     "XPC_STANDIN_USER_DIR=" + user_dir,
                                     "/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" 2>&1",
                                     TANDREL_HELPER};
    argv.insert(argv.end(), words.begin(), words.end());
    return std::make_unique<XpcTest::PeerProcess>(argv);
  };
  // In order: one HOME, so each option sees what the ones before it left.
  struct Case {
    std::vector<std::string> words;
    int status;  // -1: still serving after a while
    const char* line;
  } cases[] = {
      {{"--mountpoint"}, 1, "Unable to get mount point: The domain com.harbrix.drive.helper is not registered"},
      {{"--mount"}, 0, "Domain created: "},
      {{"--mountpoint"}, 0, "/.local/share/fileprovider/CloudStorage/com.harbrix.drive.helper"},
      {{"--unmount"}, 0, "User visible path: "},
      {{"--mountpoint"}, 1, "Unable to get mount point: The domain com.harbrix.drive.helper is not registered"},
      {{"--unmount"}, 0, "Unable to remove domain. Error: The domain com.harbrix.drive.helper is not registered"},
      {{"--Mount"}, -1, nullptr},
      {{"--mount", "--unmount"}, -1, nullptr},
      {{}, -1, nullptr},
  };
  for (const auto& c : cases) {
    auto p = run(c.words);
    const std::string first = p->ReadLine(5000);
    EXPECT_NE(first.find("Running tandrel_helper..."), std::string::npos) << first;
    if (c.status >= 0) {
      auto r = RunToEnd(*p, 5000);
      EXPECT_NE(r.output.find(c.line), std::string::npos) << c.line << "\n" << r.output;
      EXPECT_EQ(r.status, c.status) << c.line;
    } else {
      EXPECT_EQ(p->Wait(300), -1) << "ended instead of serving";
    }
  }
}

}  // namespace
