// The extension end to end, as it runs: the user's helper agent, the drive app answering from
// a fixture folder and the host playing the system, all as one user, with the root daemon
// beside them and a second app registered there. The user's domain is added through the
// agent before the host starts the extension for it. Every step waits for its answer under a
// time limit; nothing here waits for the extension's own time limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_provider_extension/testing/child_process.h"
#include "mac_helper_tool/protocol/helper_errors.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ExtensionTest::ChildProcess;
using nlohmann::json;

constexpr uid_t kUserUid = 4251;
constexpr auto kStep = 5s;  // the watchdog of every step
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";

bool IsRoot() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char c : digest) text += {hex[c >> 4], hex[c & 15]};
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A process's JSON lines, kept as they come so a step can wait for the one it wants.
class JsonLines {
 public:
  explicit JsonLines(std::unique_ptr<ChildProcess> p) : process_(std::move(p)) {}
  ChildProcess& Process() { return *process_; }
  // The first line, read or still to come, that fits; none when the watchdog ran out.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& fits, std::chrono::milliseconds within = kStep) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (std::size_t i = 0;; ++i) {
      while (i >= lines_.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::string line;
        if (left.count() <= 0 || !process_->ReadLine(line, left)) return std::nullopt;
        auto j = json::parse(line, nullptr, false);
        // Lines that are not JSON (a program's own messages) stay out of the way.
        if (!j.is_discarded()) lines_.push_back(j);
      }
      if (fits(lines_[i])) return lines_[i];
    }
  }
  // Every line read so far that fits.
  std::vector<json> All(const std::function<bool(const json&)>& fits) const {
    std::vector<json> out;
    for (const auto& j : lines_)
      if (fits(j)) out.push_back(j);
    return out;
  }
  // Reads whatever comes within the time.
  void Drain(std::chrono::milliseconds within) {
    (void)WaitFor([](const json&) { return false; }, within);
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<json> lines_;
};

class ExtensionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    as_root_ = IsRoot();
    uid_ = as_root_ ? kUserUid : getuid();
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/extension_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    // Installed side by side and writable by their owner alone, as the helper's peer check
    // wants them.
    bin_ = Folder("bin", geteuid(), 0755);
    for (const char* program :
         {TANDREL_HELPER, TANDREL_HELPER_TEST_CLIENT, FILEPROVIDER_HOST, DRIVE_APP, TANDREL_EXTENSION})
      fs::copy_file(program, bin_ + "/" + fs::path(program).filename().string());
    system_dir_ = Folder("xpc", geteuid(), 0755);
    user_dir_ = Folder("run", uid_);
    home_ = Folder("home", uid_);
    MakeFixture();
    if (as_root_) {
      root_ = std::make_unique<JsonLines>(Start(0, {bin_ + "/tandrel_helper"}));
      root_observer_ = StartApp({"--privileged"});
      ASSERT_TRUE(root_observer_);
    }
    agent_ = std::make_unique<JsonLines>(Start(uid_, {bin_ + "/tandrel_helper"}));
    app_ = StartApp({"--fail-browse", "bad", "--fail-download", "dl/fail.bin", "--silent", "quiet", "--slow", "b"});
    ASSERT_TRUE(app_);
    ASSERT_NO_FATAL_FAILURE(AddDomain());
    // The system starts the extension for the domain it finds registered in the user's store.
    host_ = std::make_unique<JsonLines>(Start(
        uid_, {bin_ + "/fileprovider_host", "--extension", bin_ + "/libtandrel_extension.so", "--domain", domain_}));
    auto ready = host_->WaitFor([](const json& j) { return j.value("op", "") == "ready"; });
    ASSERT_TRUE(ready);
    ASSERT_FALSE(ready->contains("error")) << ready->dump();
    EXPECT_EQ(ready->value("domain", ""), domain_);
    EXPECT_EQ(ready->value("temporaryDirectory", ""), temporary_);
    EXPECT_EQ(ready->value("userVisibleDirectory", ""), mount_);
  }
  void TearDown() override {
    host_.reset();
    app_.reset();
    root_observer_.reset();
    agent_.reset();
    root_.reset();
    if (!mounted_.empty()) {
      EXPECT_EQ(umount2(mounted_.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Folder(const std::string& name, uid_t owner, mode_t mode = 0700) {
    const std::string p = dir_ + "/" + name;
    mkdir(p.c_str(), mode);
    chmod(p.c_str(), mode);
    EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
    return p;
  }

  void MakeFixture() {
    fixture_ = Folder("fixture", geteuid(), 0755);
    for (const char* d : {"a", "b", "bad", "dl", "quiet"}) fs::create_directory(fixture_ + "/" + d);
    std::mt19937 random(31);
    std::string bytes(300 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    file_bytes_ = bytes;
    WriteFile(fixture_ + "/a/f.bin", bytes);
    WriteFile(fixture_ + "/a/g.txt", "g");
    WriteFile(fixture_ + "/b/c.txt", "c");
    WriteFile(fixture_ + "/dl/fail.bin", "never seen");
    WriteFile(fixture_ + "/quiet/x", "x");
    WriteFile(fixture_ + "/top.txt", "top");
    // Everything in the fixture readable by the user.
    for (const auto& e : fs::recursive_directory_iterator(fixture_))
      chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }

  // The user's domain, added as the main application asks for it: the user's helper agent's
  // addDomainByUid, which answers with the domain's user-visible folder in the user's store.
  void AddDomain() {
    const std::string store = home_ + "/.local/share/fileprovider";
    auto client = Start(uid_, {bin_ + "/tandrel_helper_test_client", "--agent", "addDomain", std::to_string(uid_)});
    std::string line;
    ASSERT_TRUE(client->ReadLine(line, kStep)) << "no answer to addDomain";
    EXPECT_EQ(client->Wait(kStep), 0);
    ASSERT_EQ(line.rfind("path: " + store + "/CloudStorage/", 0), 0u) << line;
    mount_ = line.substr(6);
    domain_ = fs::path(mount_).filename().string();
    ASSERT_TRUE(fs::is_regular_file(store + "/domains/" + domain_ + "/domain.json"));
    temporary_ = store + "/domains/" + domain_ + "/tmp";
  }

  // A process of the user (or root), its standard error merged into its standard output.
  std::unique_ptr<ChildProcess> Start(uid_t uid, std::vector<std::string> argv) {
    std::vector<std::string> all;
    if (as_root_ && uid != 0) {
      const std::string id = std::to_string(uid);
      all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    const std::vector<std::string> env = {"/usr/bin/env",
                                          "HOME=" + home_,
                                          "XPC_STANDIN_SYSTEM_DIR=" + system_dir_,
                                          "XPC_STANDIN_USER_DIR=" + user_dir_,
                                          "/bin/sh",
                                          "-c",
                                          "exec \"$0\" \"$@\" 2>&1"};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return std::make_unique<ChildProcess>(all);
  }

  // A drive app of the user, started again until its helper instance is up and takes it.
  std::unique_ptr<JsonLines> StartApp(std::vector<std::string> args) {
    args.insert(args.begin(), {bin_ + "/drive_app", "--fixture", fixture_});
    const auto deadline = std::chrono::steady_clock::now() + kStep;
    while (std::chrono::steady_clock::now() < deadline) {
      auto app = std::make_unique<JsonLines>(Start(uid_, args));
      auto r = app->WaitFor([](const json& j) { return j.contains("registered"); });
      if (r && r->value("registered", false)) return app;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  // Sends a command and waits for its answer (the line with its number).
  json Command(const std::string& line) {
    const long seq = ++seq_;
    EXPECT_TRUE(host_->Process().WriteLine(line));
    return Answer(seq);
  }
  long Send(const std::string& line) {
    EXPECT_TRUE(host_->Process().WriteLine(line));
    return ++seq_;
  }
  json Answer(long seq, const char* op = nullptr) {
    auto j = host_->WaitFor([seq, op](const json& j) {
      return j.value("seq", -1L) == seq && (op ? j.value("op", "") == op : j.value("op", "") != "progress");
    });
    EXPECT_TRUE(j) << "no answer to command " << seq;
    return j.value_or(json::object());
  }

  // The app's events of this name (and identifier, when given). The app prints each event
  // before it answers it, so every event an answer came for is in its pipe already.
  std::vector<json> AppEvents(JsonLines& app, const std::string& name, const std::string& id = "*") {
    app.Drain(30ms);
    return app.All(
        [&](const json& j) { return j.value("event", "") == name && (id == "*" || j.value("id", "") == id); });
  }
  // Waits until the app has seen the event.
  bool AppSaw(const std::string& name, const std::string& id) {
    return app_->WaitFor([&](const json& j) { return j.value("event", "") == name && j.value("id", "") == id; })
        .has_value();
  }

  static std::vector<std::string> Names(const json& listing) {
    std::vector<std::string> names;
    for (const auto& item : listing.value("items", json::array())) names.push_back(item.value("filename", ""));
    return names;
  }
  static long ErrorCode(const json& answer) { return answer.contains("error") ? answer["error"].value("code", 0L) : 0; }

  // A folder of the fixture with `count` empty files named by `name`.
  void MakeFolderOf(const std::string& folder, int count, const std::function<std::string(int)>& name) {
    const std::string dir = fixture_ + "/" + folder;
    fs::create_directory(dir);
    chmod(dir.c_str(), 0755);
    for (int i = 0; i < count; ++i) {
      const std::string path = dir + "/" + name(i);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
      close(fd);
    }
  }

  // The answer of a command that takes long, with the app's output read meanwhile: the app
  // prints every event it gets, its own large ones too, and must not stall on a full pipe.
  json LongCommand(const std::string& line, std::chrono::seconds within) {
    std::atomic<bool> done{false};
    std::thread drain([&] {
      while (!done) app_->Drain(50ms);
    });
    EXPECT_TRUE(host_->Process().WriteLine(line));
    const long seq = ++seq_;
    auto j = host_->WaitFor([seq](const json& j) { return j.value("seq", -1L) == seq; }, within);
    done = true;
    drain.join();
    EXPECT_TRUE(j) << "no answer to " << line;
    return j.value_or(json::object());
  }

  std::string mounted_;  // a file system mounted for the test, detached at its end
  bool as_root_ = false;
  uid_t uid_ = 0;
  std::string dir_, bin_, system_dir_, user_dir_, home_, fixture_, file_bytes_;
  std::string domain_, mount_, temporary_;  // the user's domain as the helper added it
  std::unique_ptr<JsonLines> root_, root_observer_, agent_, app_, host_;
  long seq_ = 0;
};

TEST_F(ExtensionEndToEnd, TheDriveIsListedFetchedAndRefusedThroughTheHelperAndTheApp) {
  // The root listing is the fixture's top level, as read-only items.
  json root = Command("list");
  ASSERT_FALSE(root.contains("error")) << root.dump();
  EXPECT_EQ(Names(root), (std::vector<std::string>{"a", "b", "bad", "dl", "quiet", "top.txt"}));
  for (const auto& item : root["items"]) {
    EXPECT_EQ(item["capabilities"], 65);
    EXPECT_EQ(item["fileSystemFlags"], 6);
    EXPECT_EQ(item["parentId"], kRoot);
  }
  EXPECT_EQ(root["items"][0]["contentType"], "public.folder");
  EXPECT_EQ(root["items"][5]["contentType"], "public.data");
  EXPECT_EQ(AppEvents(*app_, "directoryEntered").size(), 0u);  // the root is not entered

  // A folder: entered once, browsed once.
  json a = Command("list a");
  EXPECT_EQ(Names(a), (std::vector<std::string>{"f.bin", "g.txt"}));
  EXPECT_EQ(AppEvents(*app_, "directoryEntered", "a").size(), 1u);
  EXPECT_EQ(AppEvents(*app_, "browseRequest", "a").size(), 1u);

  // Two listings of a folder the app answers late: one browse answers both.
  const long first = Send("list b"), second = Send("list b");
  json b1 = Answer(first), b2 = Answer(second);
  EXPECT_EQ(Names(b1), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(Names(b2), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(AppEvents(*app_, "browseRequest", "b").size(), 1u);
  EXPECT_EQ(AppEvents(*app_, "directoryEntered", "b").size(), 2u);

  // A download: the fixture's bytes in a new private file of the extension's making.
  const long fetch = Send("fetch a/f.bin");
  json fetched = Answer(fetch, "fetch");
  ASSERT_FALSE(fetched.contains("error")) << fetched.dump();
  const std::string url = fetched.value("url", "");
  EXPECT_EQ(fs::path(url).parent_path(), fs::path(temporary_));
  const std::regex name("^" + std::regex_replace(Harbrix::MachServiceName(), std::regex("\\."), "\\.") +
                        "_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.tmp$");
  EXPECT_TRUE(std::regex_match(fs::path(url).filename().string(), name)) << url;
  struct stat st {};
  ASSERT_EQ(stat(url.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(Sha256(ReadFile(url)), Sha256(file_bytes_));
  EXPECT_EQ(fetched["item"]["id"], "a/f.bin");
  auto progress = host_->All([fetch](const json& j) { return j.value("seq", -1L) == fetch && j["op"] == "progress"; });
  // News may be handled out of order, but a finished download ends at 100.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["completed"], 100);
  EXPECT_EQ(progress.back()["total"], 100);
  EXPECT_EQ(AppEvents(*app_, "downloadRequest", "a/f.bin").size(), 1u);

  // What the app refuses reaches the system as the errors of the drive.
  EXPECT_EQ(ErrorCode(Command("list bad")), -2005);
  json failed = Command("fetch dl/fail.bin");
  EXPECT_EQ(ErrorCode(failed), -2005);
  EXPECT_EQ(failed["error"]["userInfo"]["NSDebugDescription"], "Download refused by the drive app");
  // Nothing to ask the app for: the fetch fails without a download request.
  EXPECT_EQ(ErrorCode(Command("fetch nothing.bin")), -1005);
  EXPECT_EQ(AppEvents(*app_, "downloadRequest", "nothing.bin").size(), 0u);

  // Items: one found through its parent's listing, the locally made root.
  json item = Command("item a/f.bin");
  EXPECT_EQ(item["item"]["documentSize"], file_bytes_.size());
  EXPECT_EQ(Command("item @root")["item"]["description"], "Folder (name: root, id: , parent: , version: 1)");
  EXPECT_EQ(ErrorCode(Command("item @trash")), 3328);

  // The trash: empty, at the anchor "empty", without a word to the app.
  app_->Drain(30ms);
  const std::size_t events_before_trash = app_->All([](const json& j) { return j.contains("event"); }).size();
  json trash = Command("list @trash");
  EXPECT_TRUE(trash["items"].empty());
  EXPECT_FALSE(trash.contains("error"));
  EXPECT_EQ(Command("anchor @trash")["anchor"], "empty");
  json trash_changes = Command("changes @trash v0");
  EXPECT_EQ(trash_changes["anchor"], "empty");
  EXPECT_TRUE(trash_changes["updated"].empty());
  app_->Drain(100ms);
  EXPECT_EQ(app_->All([](const json& j) { return j.contains("event"); }).size(), events_before_trash);

  // The drive's changes: the app's anchor, nothing from it, an expired one for any other.
  EXPECT_EQ(Command("anchor")["anchor"], "v1");
  json changes = Command("changes @root v1");
  EXPECT_EQ(changes["anchor"], "v1");
  EXPECT_TRUE(changes["updated"].empty());
  EXPECT_EQ(ErrorCode(Command("changes @root v0")), -1002);

  // The drive is read-only.
  for (const char* change : {"create new.txt", "delete a/g.txt", "modify a/g.txt"}) {
    json refused = Command(change);
    EXPECT_EQ(ErrorCode(refused), -1005) << change;
    EXPECT_EQ(refused["progress"], true) << change;
  }

  // Requests the app never answers are answered by the invalidation, not left hanging.
  const long quiet_list = Send("list quiet");
  const long quiet_item = Send("item quiet/x");
  EXPECT_TRUE(AppSaw("browseRequest", "quiet"));
  app_->Drain(200ms);
  json invalidated = Command("invalidate");
  EXPECT_EQ(invalidated["op"], "invalidate");
  EXPECT_EQ(ErrorCode(Answer(quiet_list)), -2005);
  EXPECT_EQ(ErrorCode(Answer(quiet_item)), -1005);
  EXPECT_TRUE(host_->Process().WriteLine("quit"));
  EXPECT_TRUE(host_->WaitFor([](const json& j) { return j.value("op", "") == "quit"; }));
  EXPECT_EQ(host_->Process().Wait(kStep), 0);

  // The app of the root instance heard none of it: the extension talks to the user's agent.
  if (root_observer_) {
    root_observer_->Drain(100ms);
    EXPECT_TRUE(root_observer_->All([](const json& j) { return j.contains("event"); }).empty());
  }
}

// Large folders list in one answer; one whose listing is too large to send is answered as a
// failed listing at once rather than never.
TEST_F(ExtensionEndToEnd, AHundredThousandEntriesAreListedAndAListingTooLargeToSendFails) {
  ASSERT_NO_FATAL_FAILURE(MakeFolderOf("big", 100000, [](int i) { return "e" + std::to_string(100000 + i); }));
  json big = LongCommand("list big", 120s);
  ASSERT_FALSE(big.contains("error")) << big.value("error", json()).dump();
  const auto names = Names(big);
  ASSERT_EQ(names.size(), 100000u);
  EXPECT_EQ(names.front(), "e100000");
  EXPECT_EQ(names.back(), "e199999");
  EXPECT_EQ(big["items"][42]["parentId"], "big");

  // About 670 bytes an entry, 37 MB in all: more than a message may carry.
  ASSERT_NO_FATAL_FAILURE(
      MakeFolderOf("huge", 55000, [](int i) { return std::to_string(100000 + i) + std::string(244, 'n'); }));
  const auto start = std::chrono::steady_clock::now();
  json huge = LongCommand("list huge", 60s);
  EXPECT_EQ(ErrorCode(huge), -2005) << huge.dump().substr(0, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  app_->Drain(100ms);
  auto failed = AppEvents(*app_, "browseFailed", "huge");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].value("data", "").find("Unable to send the listing"), std::string::npos);
}

// A download that fails on a full temporary folder takes its partial file with it, so the
// next download, once the folder has room, is written and nothing else is left there.
TEST_F(ExtensionEndToEnd, AFullTemporaryFolderFailsOneDownloadAndLeavesNothingBehind) {
  if (!as_root_) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string options = "size=64k,mode=0700,uid=" + std::to_string(uid_) + ",gid=" + std::to_string(uid_);
  ASSERT_EQ(mount("tmpfs", temporary_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0) << strerror(errno);
  mounted_ = temporary_;
  WriteFile(fixture_ + "/a/twelve.txt", "twelve bytes");
  chmod((fixture_ + "/a/twelve.txt").c_str(), 0644);

  json failed = Command("fetch a/f.bin");  // 300 KiB into 64 KiB
  EXPECT_EQ(ErrorCode(failed), -2005) << failed.dump();
  EXPECT_NE(failed.value("error", json::object())
                .value("userInfo", json::object())
                .value("NSDebugDescription", "")
                .find("No space left on device"),
            std::string::npos)
      << failed.dump();
  EXPECT_TRUE(fs::is_empty(temporary_));

  for (int round = 0; round < 2; ++round) {
    json fetched = Command("fetch a/twelve.txt");
    ASSERT_FALSE(fetched.contains("error")) << fetched.dump();
    const std::string url = fetched.value("url", "");
    EXPECT_EQ(ReadFile(url), "twelve bytes");
    // The system takes the file it was given; here the test does.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(temporary_)) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{fs::path(url)});
    fs::remove(url);
  }
}

}  // namespace
