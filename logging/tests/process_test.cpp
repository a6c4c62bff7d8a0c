// The library between processes: a program configured by a file beside it and by its
// environment, a receiver fed by a gate in this process, the control socket seen by another user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "logging/channel_config.h"
#include "logging/gate_packets.h"
#include "logging/log_event.h"
#include "logging/manager.h"
#include "logging/testing/temp_folder.h"

namespace Logging {
namespace {

namespace fs = std::filesystem;

// A child process with its standard input and output on pipes.
class Child {
 public:
  // The child ends of both pipes become descriptors 0 and 1; dup2 clears the close-on-exec flag on
  // the copies, so only those two survive execv. The flag on the originals also keeps a later
  // Child from inheriting this one's input writer, which would hide the end of input from it.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const std::string& cwd = "") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // putenv keeps the pointer instead of copying; the strings in env stay alive until execv has
      // copied the environment.
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      // _exit skips the exit handlers and the unflushed output that fork copied from the test
      // process. Status 126 means the folder could not be entered, 127 that the program did not
      // start.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed its copies of the child's ends by now; with out[1] still open here, a
    // read would never report the end of output.
    in_ = in[1];
    out_ = out[0];
  }
  // Closing the input is what makes a serving peer stop. One that has not ended after 5 s is
  // killed, so a hung child cannot hang the test run. After Wait, pid_ is -1 and nothing is reaped
  // twice.
  ~Child() {
    CloseInput();
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::close(out_);
  }
  // The exit status as waitpid gives it, after the process ends (5 s at most).
  int Wait() {
    CloseInput();
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The process is reaped and its number may be used again, so the destructor must neither wait
    // for it nor kill it. A second Wait returns -1.
    pid_ = -1;
    return status;
  }
  // Wait and the destructor both come here; the -1 keeps the second call from closing a descriptor
  // number that may have been reused.
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of output, or "" after the time limit or at its end.
  std::string Line(int timeout_ms = 5000) {
    // One deadline covers the whole call, so output that trickles in without a newline cannot
    // extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // One read can bring several lines. Only the first is returned, and the others wait in
      // buffer_ for later calls, which then need no poll.
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd wait{out_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof(chunk));
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Every line until the output ends.
  std::string Rest() {
    std::string all;
    for (std::string line = Line(); !line.empty() || !buffer_.empty(); line = Line()) all += line + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Bytes read from the child that Line has not returned yet.
  std::string buffer_;
};

// Gives 33000 to 56960 in steps of 40, so test runs at the same time seldom share ports. A seed of
// 601 leaves 1 and gives 33040; callers then pass 33040 to 33080 as the range.
std::uint32_t RandomBase() {
  std::random_device seed;
  return 33000 + (seed() % 600) * 40;
}

struct Ready {
  std::uint32_t receiver = 0;
  std::uint32_t sys = 0;
  std::string control;
  std::string syscontrol;
};

// Each word is matched at its very start, so "syscontrol=" is taken neither for "control=" nor for
// "sys=". An empty line, as Line gives on a timeout, leaves the ports 0, which SetUp checks.
Ready ParseReady(const std::string& line) {
  Ready ready;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (word.rfind("receiver=", 0) == 0) ready.receiver = static_cast<std::uint32_t>(std::stoul(word.substr(9)));
    if (word.rfind("control=", 0) == 0) ready.control = word.substr(8);
    if (word.rfind("sys=", 0) == 0) ready.sys = static_cast<std::uint32_t>(std::stoul(word.substr(4)));
    if (word.rfind("syscontrol=", 0) == 0) ready.syscontrol = word.substr(11);
  }
  return ready;
}

using Testing::TempFolder;

// A file that cannot be opened reads as "". A check that some text is absent would pass on that,
// so the tests pair it with one that other text is present.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Process, ConfigurationFileBesideTheProgramAndEnvironmentCommands) {
  TempFolder folder;
  const std::string program = folder.Path() + "/logging_peer";
  fs::copy_file(LOGGING_PEER, program);
  fs::permissions(program, fs::perms::owner_all);
  std::ofstream(folder.Path() + "/logging_peer.config")
      << R"(<config><logging><channel id="f" type="file" file="f.log" level="warning"/></logging></config>)";
  {
    Child child({program, "log"}, {}, folder.Path());
    // Reading to the end of the output waits for the peer to finish, so the log file is complete
    // when it is read below.
    child.Rest();
  }
  std::string log = ReadFile(folder.Path() + "/f.log");
  EXPECT_EQ(log.find("level 2"), std::string::npos) << log;
  EXPECT_NE(log.find("level 3"), std::string::npos) << log;
  EXPECT_NE(log.find("level 5"), std::string::npos) << log;
  // Without this, lines left from the first run could satisfy or spoil the checks on the second.
  fs::remove(folder.Path() + "/f.log");
  {
    // The first variable makes a console channel the default, so the event logged without a
    // channel name shows up on standard output. The second raises "f" from the file's warning (3)
    // to error (4).
    Child child({program, "log"}, {"LOGGING_INIT_CMD=tune c console;default c", "LOGGING_POST_INIT_CMD=level f error"},
                folder.Path());
    EXPECT_NE(child.Rest().find("to the default channel"), std::string::npos);
  }
  log = ReadFile(folder.Path() + "/f.log");
  EXPECT_EQ(log.find("level 3"), std::string::npos) << "the post-initialisation command wins over the file: " << log;
  EXPECT_NE(log.find("level 4"), std::string::npos) << log;
}

// The stopping mark stays for the rest of the process: a second start works for channels and
// events, but its worker ends at once and the self-trace stays silent. Tests in this process
// clear the mark, so a process of its own shows it.
TEST(Process, AfterAStopTheWorkerEndsAtOnceAndTheSelfTraceIsSilent) {
  const std::uint32_t base = RandomBase();
  Child child({LOGGING_PEER, "restart", std::to_string(base), std::to_string(base + 40)});
  // The "before" part proves that worker and self-trace ran on the first start, so their absence
  // afterwards comes from the stop. The one event is the line logged to "net".
  EXPECT_EQ(child.Line(), "cookie=set before=worker,traced worker=no control=no trace=0 events=1");
}

// A program that leaves without stopping the library ends cleanly: the numbered-file channel it
// left running is torn down by static destructors, whatever their order.
TEST(Process, LeavingWithoutStoppingTheLibraryEndsCleanly) {
  Testing::TempFolder folder;
  Child child({LOGGING_PEER, "scope-exit", folder.Path()});
  EXPECT_EQ(child.Line(), "done");
  const int status = child.Wait();
  // WIFEXITED is false when a signal ended the process, which is how a crash in a static
  // destructor would show after "done" was printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Runs the receiving peer in a process of its own, while the test process plays the sender through
// its own logger or raw datagrams.
class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint32_t base = RandomBase();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{LOGGING_PEER, "receive", std::to_string(base), std::to_string(base + 40), "200"});
    // The peer prints this line once it is set up, so waiting for it keeps a test from sending too
    // early.
    ready_ = ParseReady(child_->Line());
    ASSERT_NE(ready_.receiver, 0u);
    // The logger is shared by the tests of this process; channels and a stopping mark left by an
    // earlier one would change what this one sends.
    GetLogger().RemoveAllChannels();
    GetLogger().ClearStoppingMarkForTesting();
  }
  void TearDown() override {
    GetLogger().RemoveAllChannels();
    SetEventEnvironment(nullptr);
  }
  // Sends the bytes as a single datagram past the gate channel, so that a test can deliver
  // malformed input.
  void SendRaw(const void* data, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(ready_.receiver));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ::close(fd);
  }
  // Widens each char by itself to a 16-bit unit, which is right for ASCII text only.
  static void Trace(const char* channel, int level, const char* text) {
    std::basic_string<unsigned short> wide(text, text + std::strlen(text));
    GetLogger().Trace(channel, level, 0, 0, wide.c_str());
  }

  std::unique_ptr<Child> child_;
  Ready ready_;
};

timespec FixedNow() { return timespec{981173106, 7000000}; }  // 2001-02-03 04:05:06.007 UTC
std::uint64_t FixedThread() { return 42; }
std::uint32_t FixedProcess() { return 7; }

TEST_F(Receiver, GateLinesKeepTheSendersTimestampAndFilterByRemoteLevel) {
  // Static, because the logger is handed a pointer; TearDown takes it back.
  static const EventEnvironment fixed{FixedNow, FixedThread, FixedProcess};
  SetEventEnvironment(&fixed);
  const GateConfig plain(ready_.receiver, nullptr, nullptr, false);
  ASSERT_EQ(GetLogger().TuneChannel("net", plain), 0);
  Trace("net", 4, "first");
  const std::string line = child_->Line();
  EXPECT_NE(line.find("first"), std::string::npos) << line;
  // Only the start of the date is compared, since the local zone may move 04:05 UTC on the 3rd
  // back to the 2nd.
  EXPECT_EQ(line.rfind("2001-02-0", 0), 0u) << "the sender's time stamp: " << line;

  const GateConfig filtered(ready_.receiver, nullptr, nullptr, true);
  ASSERT_EQ(GetLogger().TuneChannel("net", filtered), 0);
  Trace("net", 3, "below");  // the remote "net" is at level 4
  // Sent after "below" so that no wait for silence is needed: had "below" been printed, it would
  // be the next line.
  Trace("net", 4, "second");
  const std::string next = child_->Line();
  EXPECT_NE(next.find("second"), std::string::npos) << next;
  EXPECT_EQ(next.find("below"), std::string::npos) << next;
}

TEST_F(Receiver, GarbageAroundTwoPacketsAndRefusedSubchannels) {
  std::uint8_t packet[kMaxNetPacket];
  const char escape[] = "escape";
  const NetPacketFields bad{1, 4, 0, 0, 1, "", escape, sizeof(escape) - 1, "net#../up"};
  const std::size_t badSize = BuildNetPacket(bad, packet);
  SendRaw(packet, badSize);
  // A subchannel that stays inside its folder reaches "net": the refusal above is of the
  // escaping name alone.
  const char harmless[] = "harmless";
  const NetPacketFields good{1, 4, 0, 0, 1, "", harmless, sizeof(harmless) - 1, "net#sub"};
  SendRaw(packet, BuildNetPacket(good, packet));
  // The datagram holds eight bytes of noise, the packet "one", a bare "NpSg", the packet "two" and
  // another "NpSg". The receiver has to find both packets among them.
  std::string datagram = "\x01garbage";
  for (const char* text : {"one", "two"}) {
    const NetPacketFields fields{1, 4, 0, 0, 1, "2001-02-03 04:05:06:007 ", text, 3, "net"};
    const std::size_t size = BuildNetPacket(fields, packet);
    datagram.append(reinterpret_cast<const char*>(packet), size);
    datagram += "NpSg";
  }
  SendRaw(datagram.data(), datagram.size());
  const std::string passed = child_->Line();
  const std::string first = child_->Line();
  const std::string second = child_->Line();
  EXPECT_NE(passed.find("harmless"), std::string::npos) << passed;
  EXPECT_NE(first.find("one"), std::string::npos) << first;
  EXPECT_NE(second.find("two"), std::string::npos) << second;
  for (const std::string& line : {passed, first, second}) EXPECT_EQ(line.find("escape"), std::string::npos) << line;
}

TEST_F(Receiver, TwoHundredChannelsArriveAsSeveralDatagrams) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(ready_.receiver));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A missing reply makes recv fail after 3 s, which the assertion in the loop reports, instead of
  // blocking for good.
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::uint8_t request[8];
  BuildGetChannelsPacket(request);
  ::sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  std::vector<OwnerChannel> channels;
  int continued = 0;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GT(got, 0);
    // The result is true while more datagrams follow and false for the last. The prefixes of the
    // 200 extra channels alone take 200 * 60 = 12000 bytes.
    if (!ProcessConfigPacket(buffer.data(), static_cast<std::size_t>(got), channels)) break;
    ++continued;
  }
  ::close(fd);
  EXPECT_GE(continued, 1) << "at least one CpSg before the LpSg";
  EXPECT_EQ(channels.size(), 202u);  // 200, "def" and "net"
  bool defaultMarked = false;
  // Bit 0 of Word marks the default channel.
  for (const auto& channel : channels) defaultMarked |= channel.Name == "def" && (channel.Word & 1) != 0;
  EXPECT_TRUE(defaultMarked);
}

// Another user's "exit" ends nothing, on either socket; the owner's own ends the worker.
TEST_F(Receiver, ExitFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string port = std::to_string(ready_.sys);
  {
    Child other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LOGGING_PEER, "exit",
                 ready_.syscontrol, port});
    // The local socket refuses the send itself. UDP gives the sender no answer, so "sent" says
    // nothing about acceptance; the query below shows that the worker ignored it.
    EXPECT_EQ(other.Line(), "local=refused udp=sent");
  }
  // Gives the worker time to act on the datagram; asked at once, it might still answer although it
  // was about to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    Child own({LOGGING_PEER, "client", ready_.control, "default"});
    EXPECT_EQ(own.Line(), "reply=name=def") << "the worker still serves";
  }
  {
    Child own({LOGGING_PEER, "exit", ready_.syscontrol, port});
    EXPECT_EQ(own.Line(), "local=sent udp=sent");
  }
  bool gone = false;
  // Polls for up to 200 * 10 ms = 2 s, because the worker ends some time after the send returns.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !fs::exists(ready_.control);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the owner's exit ends the worker and its control socket";
}

TEST_F(Receiver, ControlSocketRefusesAnotherUser) {
  // The owner asks first, which shows that the socket works and that the later failure is due to
  // the other user.
  Child own({LOGGING_PEER, "client", ready_.control, "default"});
  EXPECT_EQ(own.Line(), "reply=name=def");
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Child other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LOGGING_PEER, "client",
               ready_.control, "list"});
  const std::string line = other.Line();
  // Either outcome is a refusal: the connection fails, or it is made and closes without a reply
  // longer than the 12 bytes the client skips.
  EXPECT_TRUE(line == "connect failed" || line == "no reply") << line;
}

}  // namespace
}  // namespace Logging
