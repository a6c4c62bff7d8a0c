/*
 * Runs a real worker inside the test process and drives it from outside, over the control socket,
 * the system-control socket and UDP datagrams on loopback. The Worker fixture initializes the
 * logger with control socket and listener switched on and deinitializes it after each test. Tests
 * add channels, then check replies, recorded texts, files or the datagrams that a gate sends to a
 * socket the test itself owns. The worker has its own thread, so effects are awaited with WaitFor,
 * while something that must not happen gets a short sleep before the check. The last two tests
 * call the channel-list and packet functions directly, without a worker.
 */
#include "logging/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "logging/commands.h"
#include "logging/control_socket.h"
#include "logging/gate_packets.h"
#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/testing/log_files.h"
#include "logging/testing/recording_tracer.h"

namespace Logging {
namespace {

using Testing::RecordingTracer;

// Connects to the control socket; -1 when it cannot.
int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each later read to 5 s, so a worker that neither answers nor closes the connection
  // makes ReadAll return instead of hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Builds a request: the signature, the length as four bytes with the lowest first, then the
// command. The length is a separate argument so that a test can claim a size the command does not
// have; 300 gives the bytes 2C 01 00 00.
std::string Frame(const std::string& command, std::uint32_t length) {
  std::string frame = "Log-mcsg";
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(length >> (8 * i));
  return frame + command;
}

// Everything the library sends before it closes the connection.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    // End of stream, a read error and the time-out set in Connect end the loop alike, so an empty
    // result does not tell which of them it was.
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// One request per connection, because ReadAll returns only when the other side closes or the
// time-out passes. A failed connection gives a text of its own, to tell it from a connection that
// closed without a reply.
std::string Ask(const std::string& path, const std::string& bytes) {
  const int fd = Connect(path);
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

std::string Reply(const std::string& text) {
  std::string frame = "Log-mcsg";
  // A reply's length counts its closing NUL: "name=debugger" has 13 characters, so the length
  // field holds 14.
  const std::uint32_t length = static_cast<std::uint32_t>(text.size() + 1);
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(length >> (8 * i));
  return frame + text + std::string(1, '\0');
}

// Polls up to 400 times, 5 ms apart, so it gives up after about 2 s, or later on a loaded machine.
// The last check after the loop catches a condition that came true during the final sleep.
template <class Condition>
bool WaitFor(Condition condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A running worker with the control socket and the receiver, on a port range of its own in the
// ephemeral region, so that engineers running tests at once rarely meet (a taken port is skipped).
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in one process share the logger, so channels and the default name left by an earlier
    // test are reset before the new initialization.
    GetLogger().RemoveAllChannels();
    GetLogger().SetDefaultChannelName("debugger");
    GetLogger().ClearStoppingMarkForTesting();
    std::random_device seed;
    // The random step is 0 to 599, so base lies between 33000 and 56960 and the highest port asked
    // for is 57000, well inside the 16-bit range.
    const std::uint32_t base = 33000 + (seed() % 600) * 40;
    _log_init_config_t init{};
    init.ControlPipe = 1;
    init.Listener = 1;
    init.MinPort = base;
    init.MaxPort = base + 40;
    cookie_ = GetLogger().InitializeEx(&init, nullptr);
    ASSERT_NE(cookie_, 0u);
    // This needs no polling: once the thread exists, StartWorker waits for its signal, which on
    // the normal path follows the setting of the running flag.
    ASSERT_TRUE(WorkerRunning());
    path_ = ControlSocketPath(GetCurrentProcessId());
  }
  void TearDown() override {
    GetLogger().Deinitialize(cookie_);
    GetLogger().ClearStoppingMarkForTesting();
  }
  RecordingTracer& Custom(const char* name, std::uint32_t level = 1) {
    recorders_.push_back(std::make_unique<RecordingTracer>());
    _log_custom_channel_config record{};
    record.Head = {40, CT_CUSTOM, 1, level, OF_NOLF | OF_TIMESTAMP, nullptr};
    record.TracerIf = recorders_.back()->Table();
    EXPECT_EQ(Logging_TuneChannel(name, &record.Head), 0) << name;
    return *recorders_.back();
  }
  // Sends from a new socket each time, so the source port is one the kernel picks and not that of
  // a configured receiver. The forged channel list below depends on this.
  static void SendTo(std::uint32_t port, const void* data, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ::close(fd);
  }

  std::uint32_t cookie_ = 0;
  std::string path_;
  // Held by pointer so that a recorder keeps its address while the vector grows: tests keep the
  // reference from Custom, and the channel was given the recorder's table. The fixture's members
  // outlive TearDown, so recorders are still there while the logger deinitializes.
  std::vector<std::unique_ptr<RecordingTracer>> recorders_;
};

TEST_F(Worker, ControlSocketFrames) {
  Custom("c");
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Level 1, the default of Custom, is listed as DEBUG_TRACE, and default=0 follows from SetUp
  // having named "debugger" as the default channel.
  const std::string list = "name=c,type=custom,enabled=1,level=DEBUG_TRACE,default=0";
  const struct {
    const char* what;
    std::string request;
    std::string reply;
  } cases[] = {
      {"list", Frame("list", 4), Reply(list)},
      {"NUL ends the text", Frame(std::string("list\0xx", 7), 7), Reply(list)},
      {"garbage before the signature", "12345678" + Frame("default", 7), Reply("name=debugger")},
      {"cancel", "Nop--Nop", ""},
      {"length 300", Frame("", 300), ""},
  };
  // An empty expected reply stands for a request that is dropped: the cancel text and a header
  // that claims 300 bytes both end without an answer.
  for (const auto& c : cases) EXPECT_EQ(Ask(path_, c.request), c.reply) << c.what;
  // Served one after the other, each with its own reply.
  EXPECT_EQ(Ask(path_, Frame("level c", 7)), Reply("DEBUG_TRACE"));
}

TEST_F(Worker, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The child has no worker thread, since fork copies only the calling thread; it talks to the
  // worker in the parent. It leaves through _exit, so that neither the test framework nor static
  // destructors run a second time.
  const pid_t child = ::fork();
  if (child == 0) {
    // Real, effective and saved ids change together, so the child keeps no way back to root. Exit
    // code 2 marks a failed switch, so that it cannot pass for a refusal.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const std::string reply = Ask(path_, Frame("list", 4));
    // Refused by the file mode, or by the peer check behind it.
    ::_exit(reply.empty() || reply == "<no connection>" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a reply reached another user";
  // The refused attempt must leave the worker serving its own user.
  EXPECT_EQ(Ask(path_, Frame("default", 7)), Reply("name=debugger"));
}

TEST_F(Worker, TricklingClientCannotStallShutdown) {
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  ::send(fd, "Log", 3, MSG_NOSIGNAL);  // the worker now waits for the rest
  // Gives the worker time to accept the connection and start reading. Without the pause the
  // shutdown could come first, and the test would measure an idle worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  GetLogger().Deinitialize(cookie_);
  // TearDown passes cookie_ to Deinitialize once more; with 0 it does not hand in the spent cookie
  // again.
  cookie_ = 0;
  const auto took = std::chrono::steady_clock::now() - start;
  // Not the 3 s a connection may take; room for a thread stalled by a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  ::close(fd);
  struct stat info {};
  // Checked without polling, because StopWorker waits for the thread to end, and the thread
  // releases the control socket before that.
  EXPECT_NE(::stat(path_.c_str(), &info), 0) << "the socket's path is removed";
}

// True when the datagram was sent on the system-control socket.
bool SendSysControl(const void* data, std::size_t size) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = SysControlSocketPath(GetCurrentProcessId());
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // True says only that the whole datagram was handed over, not that the worker obeyed it. The
  // path is made from the calling process's id, so this must run in the worker's own process.
  const bool sent = ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
                    static_cast<ssize_t>(size);
  ::close(fd);
  return sent;
}

TEST_F(Worker, ExitDatagramEndsTheWorker) {
  struct stat info {};
  const std::string sysPath = SysControlSocketPath(GetCurrentProcessId());
  ASSERT_EQ(::stat(sysPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The UDP port tells nothing of its sender, so "exit" there ends nothing.
  SendTo(SystemControlPort(), "exit", 5);
  // Neither of these two carries the NUL that must follow the word: a size of 4 covers just the
  // letters of "exit". The 9-byte datagram further down has the NUL as its fifth byte, and the
  // text after it does no harm.
  EXPECT_TRUE(SendSysControl("exi", 3));
  EXPECT_TRUE(SendSysControl("exit", 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(WorkerRunning());
  EXPECT_TRUE(SendSysControl("exit\0more", 9));
  // The worker clears its running flag after releasing both sockets, so once this wait succeeds
  // the two paths can be checked at once.
  EXPECT_TRUE(WaitFor([] { return !WorkerRunning(); }));
  EXPECT_NE(::stat(path_.c_str(), &info), 0);
  EXPECT_NE(::stat(sysPath.c_str(), &info), 0);
}

// Past the file mode: a socket connected while root and used after dropping to another user
// sends that user's credentials, and its "exit" is refused by them.
TEST_F(Worker, ExitWithAnotherUsersCredentialsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  RecordingTracer& trace = Custom("logging-trace");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path contains the process id, so it is built before the fork, while the current process is
  // still the one that runs the worker.
  const std::string path = SysControlSocketPath(GetCurrentProcessId());
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting has to come before the change of user, since the 0600 mode would stop the other
    // user here. The exit codes 2, 3 and 4 tell a failed connect, switch and send apart.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::_exit(::send(fd, "exit", 5, 0) == 5 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The refusal is written on the worker's thread, so its text is polled for. Seeing it also
  // proves that the datagram was read before the running flag is checked.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& text : trace.Texts()) {
      if (text == "System control datagram refused: user 65534") return true;
    }
    return false;
  }));
  EXPECT_TRUE(WorkerRunning());
}

TEST_F(Worker, GateToReceiverKeepsTheSendersTimestamp) {
  RecordingTracer& net = Custom("net");
  ASSERT_NE(ReceiverPort(), 0u);
  const GateConfig gate(ReceiverPort(), nullptr, nullptr, false);
  ASSERT_EQ(GetLogger().TuneChannel("g", gate), 0);
  std::uint8_t packet[kMaxNetPacket];
  const char message[] = "hello";
  const NetPacketFields fields{1, 3, 0, 0, 7, "2001-02-03 04:05:06:007 ", message, 5, "net"};
  const std::size_t size = BuildNetPacket(fields, packet);
  // Two valid packets with noise around them: two stray bytes in front, then a false signature
  // followed by junk. A count of 2 shows that the receiver finds the next packet after either kind
  // of noise.
  std::string datagram = "xx";
  datagram.append(reinterpret_cast<const char*>(packet), size);
  datagram += "NpSgjunk";
  datagram.append(reinterpret_cast<const char*>(packet), size);
  SendTo(ReceiverPort(), datagram.data(), datagram.size());
  ASSERT_TRUE(WaitFor([&] { return net.Count() == 2; })) << net.Count();
  EXPECT_EQ(net.Texts()[0], "hello");

  // The part after '#' would climb out of its folder, so the count has to stay at 2.
  const NetPacketFields escape{2, 3, 0, 0, 7, "x", message, 5, "net#../up"};
  SendTo(ReceiverPort(), packet, BuildNetPacket(escape, packet));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(net.Count(), 2u) << "a subchannel leaving its folder is refused";
}

// The sender's local time comes as text; the line with the zone flag shows the offset that
// time had here, not "+00:00".
TEST_F(Worker, ReceivedEventsShowTheZoneOfTheirOwnTime) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  LogEvent::ResetTimeCache();
  Testing::TempFolder folder;
  const std::string file = folder / "net.log";
  FileConfig config(file.c_str(), false, 0xFFFFFFFFu, false);
  config.Flags = OF_TIMESTAMP | OF_TZD | OF_NATIVE_EOL;
  ASSERT_EQ(GetLogger().TuneChannel("net", config), 0);
  ASSERT_NE(ReceiverPort(), 0u);
  std::uint8_t packet[kMaxNetPacket];
  const NetPacketFields winter{1, 3, 0, 0, 7, "2024-01-10 12:00:00:000 ", "winter", 6, "net"};
  // BuildNetPacket fills the buffer while the arguments are evaluated, before SendTo reads it, so
  // one buffer can serve as both target and source.
  SendTo(ReceiverPort(), packet, BuildNetPacket(winter, packet));
  const NetPacketFields summer{2, 3, 0, 0, 7, "2024-07-10 12:00:00:000 ", "summer", 6, "net"};
  SendTo(ReceiverPort(), packet, BuildNetPacket(summer, packet));
  const std::string expected =
      "2024-01-10T12:00:00:000+01:00 winter\n"
      "2024-07-10T12:00:00:000+02:00 summer\n";
  // The outcome is not checked here, so that the time zone is put back even when a line is
  // missing; the comparison at the end then shows what differs.
  WaitFor([&] { return Testing::ReadFile(file).size() >= expected.size(); });
  GetLogger().RemoveChannel("net");
  ::unsetenv("TZ");
  ::tzset();
  LogEvent::ResetTimeCache();
  EXPECT_EQ(Testing::ReadFile(file), expected);
}

// A UDP socket of the test's own on a free loopback port, playing a receiver.
class PlayedReceiver {
 public:
  PlayedReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still 0, which lets the kernel choose a free one; getsockname then
    // reads back which it was.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    socklen_t size = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    timeval limit{7, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~PlayedReceiver() { ::close(fd_); }
  bool Bound() const { return bound_; }
  std::uint32_t Port() const { return port_; }
  // The next datagram, with its sender; empty after the time-out.
  std::string Receive(sockaddr_in* from = nullptr) {
    std::uint8_t buffer[kMaxNetPacket];
    sockaddr_in sender{};
    socklen_t size = sizeof(sender);
    const ssize_t got = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &size);
    if (from != nullptr) *from = sender;
    return got > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got)) : std::string();
  }
  // Sends from the socket the gate was aimed at, so the gate sees its configured receiver as the
  // sender. A list from another port would be ignored.
  void Answer(const sockaddr_in& to, const std::vector<std::uint8_t>& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

 private:
  int fd_;
  bool bound_ = false;
  std::uint32_t port_ = 0;
};

std::string MessageOf(const std::string& datagram) {
  const NetPacket packet(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  // The marker equals none of the expected messages, so a datagram that is no event fails the
  // comparison with a readable text.
  if (!packet.Verify(datagram.size())) return "<not an event packet>";
  std::size_t length = 0;
  const char* text = packet.GetMsgBuffer(length);
  return std::string(text, length);
}

void SendText(const char* channel, int level, char text) {
  // Trace takes 16-bit units ended by a zero, so the single character is widened into a
  // two-element array.
  const unsigned short wide[] = {static_cast<unsigned short>(text), 0};
  GetLogger().Trace(channel, level, 0, 0, wide);
}

TEST_F(Worker, LookupWithoutLocalOnlyAsksTheGatesForRemoteChannels) {
  PlayedReceiver receiver;
  ASSERT_TRUE(receiver.Bound());
  ASSERT_EQ(GetLogger().TuneChannel("gate", GateConfig(receiver.Port(), nullptr, nullptr, true)), 0);
  sockaddr_in gate{};
  // Tuning a filtered gate makes it ask for the channel list at once. The size 8 is spelled out
  // because the request contains NULs. Receiving it also yields the gate's address, to which the
  // answer must go.
  ASSERT_EQ(receiver.Receive(&gate), std::string("GpSg\x08\0\0\0", 8));
  ConsoleConfig remote;
  receiver.Answer(gate, BuildChannelList({{"gate", 0, &remote}, {"remote-only", 0, &remote}})[0]);

  EXPECT_TRUE(GetLogger().ChannelExists("gate", false));
  EXPECT_TRUE(GetLogger().ChannelExists("remote-only", false));
  // With the local-only argument set, the gates are not asked, so a channel known just from the
  // remote list does not count.
  EXPECT_FALSE(GetLogger().ChannelExists("remote-only", true));
  EXPECT_FALSE(GetLogger().ChannelExists("nowhere", false));
  // The gate's lock came back: an event still passes it.
  SendText("gate", 2, 'x');
  EXPECT_EQ(MessageOf(receiver.Receive()), "x");
  // Re-tuning a copy of the remote channel makes it a channel here.
  std::string reply;
  HandleCommand(GetLogger(), nullptr, reply, "level remote-only warning");
  EXPECT_EQ(reply, "ok");
  ASSERT_TRUE(GetLogger().ChannelExists("remote-only", true));
  ChannelConfig* local = nullptr;
  ASSERT_EQ(GetLogger().GetChannel("remote-only", local), 0);
  EXPECT_EQ(local->GetType(), CT_CONSOLE);
  // The level comes from the command, where "warning" is 3; the console type comes from the remote
  // channel's configuration.
  EXPECT_EQ(local->Level, 3u);
  // GetChannel hands out a configuration that the caller has to delete.
  delete local;
}

// Nobody answers the channel-list request: the first event waits the whole answer time, then
// it and every later event are sent unfiltered.
TEST_F(Worker, FilteredGateWithoutReceiverWaitsOnceThenSendsEverything) {
  PlayedReceiver silent;
  ASSERT_TRUE(silent.Bound());
  ASSERT_EQ(GetLogger().TuneChannel("quiet", GateConfig(silent.Port(), nullptr, nullptr, true)), 0);
  ASSERT_EQ(silent.Receive(), std::string("GpSg\x08\0\0\0", 8));
  auto start = std::chrono::steady_clock::now();
  SendText("quiet", 1, 'a');
  const auto first = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the event did wait inside Trace. The upper one rules out two waits
  // in a row, which would take at least 9.8 s.
  EXPECT_GE(first, std::chrono::milliseconds(4900));
  EXPECT_LT(first, std::chrono::milliseconds(7000));
  EXPECT_EQ(MessageOf(silent.Receive()), "a");
  start = std::chrono::steady_clock::now();
  SendText("quiet", 1, 'b');
  // No second wait for the answer; room for a thread stalled by a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(MessageOf(silent.Receive()), "b");
}

// The test plays the receiver on a socket of its own.
TEST_F(Worker, FilteredGateSendsOnlyWhatTheRemoteChannelTakes) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size);
  timeval limit{2, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  const GateConfig gate(ntohs(address.sin_port), nullptr, nullptr, true);
  ASSERT_EQ(GetLogger().TuneChannel("net", gate), 0);
  ASSERT_EQ(GetLogger().TuneChannel("other", NullConfig()), 0);
  // The link lets events of "other" reach the gate too, where they meet the filter under a name
  // that the remote list does not contain.
  ASSERT_EQ(GetLogger().LinkChannel("net", "other"), 0);
  std::uint8_t buffer[kMaxNetPacket];
  sockaddr_in gateAddress{};
  socklen_t gateSize = sizeof(gateAddress);
  ASSERT_EQ(::recvfrom(receiver, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&gateAddress), &gateSize), 8);
  EXPECT_EQ(std::memcmp(buffer, "GpSg\x08\0\0\0", 8), 0);

  ConsoleConfig remote;
  remote.Level = 4;
  ConsoleConfig open;
  open.Level = 1;
  // A list from anyone but the configured receiver is ignored.
  const auto forged = BuildChannelList({{"net", 0, &open}});
  // This list arrives before the real one and would open "net" from level 1. If the gate took it,
  // the level 3 event 'a' would pass and be the first one received below.
  SendTo(ntohs(gateAddress.sin_port), forged[0].data(), forged[0].size());
  const auto list = BuildChannelList({{"net", 0, &remote}});
  ::sendto(receiver, list[0].data(), list[0].size(), 0, reinterpret_cast<const sockaddr*>(&gateAddress), gateSize);

  auto send = [](const char* channel, int level, char text) {
    const unsigned short wide[] = {static_cast<unsigned short>(text), 0};
    GetLogger().Trace(channel, level, 0, 0, wide);
  };
  send("net", 3, 'a');    // below the remote level
  send("other", 4, 'b');  // no such remote channel
  send("net", 4, 'c');
  // One receive is enough: had 'a' or 'b' passed the filter, it would be queued ahead of 'c'.
  const ssize_t got = ::recv(receiver, buffer, sizeof(buffer), 0);
  ASSERT_GT(got, 0);
  const NetPacket packet(buffer, static_cast<std::size_t>(got));
  ASSERT_TRUE(packet.Verify(static_cast<std::size_t>(got)));
  std::size_t length = 0;
  EXPECT_EQ(std::string(packet.GetMsgBuffer(length), 1), "c");
  EXPECT_EQ(packet.Level(), 4);
  ::close(receiver);
}

TEST_F(Worker, GatePropertiesAreReadOnly) {
  // Aimed at a socket nobody reads: our own receiver would hand "g" back to the gate.
  const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &size);
  const std::uint32_t port = ntohs(address.sin_port);
  const GateConfig gate(port, nullptr, nullptr, false);
  ASSERT_EQ(GetLogger().TuneChannel("g", gate), 0);
  const unsigned short text[] = {'x', 0};
  GetLogger().Trace("g", 2, 0, 0, text);
  std::string value;
  const struct {
    const char* name;
    std::string value;
  } cases[] = {{"server", "127.0.0.1"}, {"port", std::to_string(port)}, {"serial", "1"}, {"filter", "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetLogger().GetProperty("g", c.name, value), 0) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(GetLogger().SetProperty("g", c.name, "5"), LOGGING_RC_READ_ONLY) << c.name;
  }
  ::close(sink);
}

TEST(ChannelList, TwoHundredChannelsSpanSeveralDatagrams) {
  std::vector<std::unique_ptr<ConsoleConfig>> configs;
  std::vector<ChannelListEntry> entries;
  for (int i = 0; i < 200; ++i) {
    // Each entry keeps a plain pointer to its configuration, so the configurations are allocated
    // one by one and stay in place while the vector grows.
    configs.push_back(std::make_unique<ConsoleConfig>());
    configs.back()->MsgPrefix.assign(60, 'p');
    // Starting at 1000 keeps the names equally long, from channel-1000 to channel-1199. Only entry
    // 7 has the word 1, so a shift of entries or words between datagrams would show.
    entries.push_back({"channel-" + std::to_string(1000 + i), i == 7 ? 1u : 0u, configs.back().get()});
  }
  const auto datagrams = BuildChannelList(entries);
  ASSERT_GE(datagrams.size(), 2u);
  std::vector<OwnerChannel> received;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_LE(datagrams[i].size(), kChannelListClose + 200);
    const bool more = ProcessConfigPacket(datagrams[i].data(), datagrams[i].size(), received);
    // The result is true while further datagrams must follow and false for the last one; the
    // entries of each call are added to received.
    EXPECT_EQ(more, i + 1 < datagrams.size());
  }
  ASSERT_EQ(received.size(), 200u);
  EXPECT_EQ(received[7].Word, 1u);
  EXPECT_EQ(received[199].Name, "channel-1199");
  EXPECT_EQ(received[199].Config->MsgPrefix, std::string(60, 'p'));
  // A cut datagram keeps the entries before the cut.
  std::vector<OwnerChannel> partial;
  EXPECT_TRUE(ProcessConfigPacket(datagrams[0].data(), datagrams[0].size() / 2, partial));
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), 200u);
}

TEST(NetPackets, LayoutLimitsAndRefusals) {
  std::uint8_t packet[kMaxNetPacket];
  const std::string big(20000, 'm');
  const NetPacketFields fields{9,          4,          3,    2, 0x1122334455667788ull, "2001-02-03 04:05:06:007 ",
                               big.data(), big.size(), "net"};
  const std::size_t size = BuildNetPacket(fields, packet);
  // The 20000-byte message is cut to make the packet fit. Of the 16384 bytes, 16311 are text,
  // which leaves 73 for everything else.
  EXPECT_EQ(size, 16384u);
  const NetPacket view(packet, size);
  ASSERT_TRUE(view.Verify(size));
  std::size_t length = 0;
  view.GetMsgBuffer(length);
  EXPECT_EQ(length, 16311u);
  EXPECT_STREQ(view.GetSourceChannel(), "net");
  EXPECT_EQ(view.ThreadId(), 0x1122334455667788ull);
  EXPECT_EQ(std::memcmp(packet, "NpSg", 4), 0);
  EXPECT_FALSE(view.Verify(size - 1));
  {
    LogEvent event(view);
    EXPECT_STREQ(event.GetTimestamp(0), "2001-02-03 04:05:06:007 ") << "the sender's time, not ours";
    // The same number as 0x1122334455667788, in decimal and with a closing space.
    EXPECT_STREQ(event.GetTid(), "1234605616436508552 ");
  }
  // A timestamp field without its NUL is read with a bound.
  std::memset(packet + 40, 'T', 28);
  char stamp[32];
  view.CopyTimestamp(stamp, sizeof(stamp));
  // The field has 28 bytes, now without a NUL, and 27 are copied, so the field sets the bound and
  // not the 32-byte target. The original stamp had 24 characters, so the view must read the
  // changed packet in place.
  EXPECT_EQ(std::strlen(stamp), 27u);

  // Unlike a long message, a channel name is not shortened: a name as large as a whole packet
  // makes BuildNetPacket return 0.
  const std::string longName(kMaxNetPacket, 'n');
  const NetPacketFields tooLong{1, 2, 0, 0, 0, "", "m", 1, longName.c_str()};
  EXPECT_EQ(BuildNetPacket(tooLong, packet), 0u);

  // Slashes, backslashes and ".." after the '#' are refused, as is a control character in the
  // name, while an empty name is accepted.
  const struct {
    const char* name;
    bool valid;
  } names[] = {{"net", true},       {"net#sub", true}, {"net#../up", false}, {"net#a/b", false},
               {"net#a\\b", false}, {"net#..", false}, {"ne\x01t", false},   {"", true}};
  for (const auto& n : names) EXPECT_EQ(ValidReceivedChannelName(n.name, std::strlen(n.name)), n.valid) << n.name;
}

}  // namespace
}  // namespace Logging
