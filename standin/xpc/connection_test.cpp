#include "standin/xpc/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin/xpc/listener.h"
#include "standin/xpc/service_path.h"
#include "standin/xpc/testing/silent_peer.h"
#include "standin/xpc/testing/temp_folder.h"
#include "standin/xpc/testing/test_interface.h"

namespace {

using namespace std::chrono_literals;
using Xpc::Value;
using XpcTest::K;

// A listener serving the test interface in this process, and clients of it.
class XpcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    listener_ = Xpc::Listener::ForSocketPath(dir_ / "server.sock", 0600);
    listener_->SetDelegate([this](const std::shared_ptr<Xpc::Connection>& c) {
      accepted_.fetch_add(1);
      Xpc::Listener::Delegate delegate;
      {
        std::lock_guard<std::mutex> l(delegate_m_);
        delegate = delegate_;
      }
      return delegate ? delegate(c) : XpcTest::AcceptAll(c);
    });
    std::string error;
    ASSERT_TRUE(listener_->Resume(error)) << error;
  }

  std::shared_ptr<Xpc::Connection> Client() { return XpcTest::ClientOf(listener_->Path()); }

  // A socket to the server that speaks whatever bytes a test gives it.
  int Raw() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, listener_->Path().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // True when the server closed the raw socket within the time (a reset counts: the server
  // may close with our bytes still unread).
  static bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char b;
    ssize_t n = recv(fd, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  static std::string Frame(const std::string& method, Xpc::Values values,
                           const Xpc::Wire::ExportObject& exporter = nullptr) {
    Xpc::Wire::Message m;
    m.kind = Xpc::Wire::MessageKind::Call;
    m.id = 1;
    m.method = method;
    m.values = std::move(values);
    std::string frame, error;
    EXPECT_TRUE(Xpc::Wire::EncodeFrame(m, {}, exporter, frame, error)) << error;
    return frame;
  }

  XpcTest::TempFolder dir_;
  std::unique_ptr<Xpc::Listener> listener_;
  // Set by the test while the listener's thread may read it.
  void UseDelegate(Xpc::Listener::Delegate d) {
    std::lock_guard<std::mutex> l(delegate_m_);
    delegate_ = std::move(d);
  }
  std::mutex delegate_m_;
  Xpc::Listener::Delegate delegate_;
  std::atomic<int> accepted_{0};
};

TEST_F(XpcConnection, EveryValueKindRoundTripsThroughACall) {
  auto c = Client();
  auto r = c->RemoteObjectProxy()->CallAndWait("echo", {XpcTest::EveryKind()}, 10s);
  ASSERT_TRUE(r.ok()) << r.error->Describe();
  EXPECT_EQ(r.values[0], XpcTest::EveryKind());
  c->Invalidate();
}

TEST_F(XpcConnection, AProxyArgumentIsCalledBackOverTheSameConnection) {
  auto c = Client();
  auto observer = std::make_shared<Xpc::MethodTable>();
  std::atomic<int> notes{0};
  observer->On("note", [&](Xpc::Values& args, Xpc::ReplyHandle reply) {
    notes.fetch_add(1);
    reply.Reply({Value::String(args[0].AsText() + "?")});
  });
  auto proxy = c->RemoteObjectProxy();
  for (int i = 0; i < 2; ++i) {  // the second call reuses the exported object
    auto r = proxy->CallAndWait("callBack", {Value::LocalObject(observer), Value::String("hi")}, 10s);
    ASSERT_TRUE(r.ok()) << r.error->Describe();
    EXPECT_EQ(r.values[0].AsText(), "hi!?");
  }
  EXPECT_EQ(notes.load(), 2);
  c->Invalidate();
}

TEST_F(XpcConnection, AReplyLetGoOfUnansweredFailsTheCaller) {
  auto c = Client();
  auto r = c->RemoteObjectProxy()->CallAndWait("drop", {}, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->ErrorCode(), Xpc::kReplyDropped);
  EXPECT_TRUE(c->IsValid());
}

TEST_F(XpcConnection, TenThousandOneWayEventsArriveInOrder) {
  auto c = Client();
  auto proxy = c->RemoteObjectProxy();
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(proxy->Send("event", {Value::Int(i)}));
  auto r = proxy->CallAndWait("eventsSeen", {}, 30s);
  ASSERT_TRUE(r.ok()) << r.error->Describe();
  EXPECT_EQ(r.values[0].AsInt(), 10000);
  EXPECT_TRUE(r.values[1].AsBool());
}

TEST_F(XpcConnection, ACallThatDoesNotFitTheInterfaceFailsHereAndSendsNothing) {
  auto c = Client();
  auto proxy = c->RemoteObjectProxy();
  struct Case {
    const char* method;
    Xpc::Values args;
  } cases[] = {
      {"takeText", {Value::Int(1)}},
      {"takeText", {}},
      {"nosuch", {}},
      {"echo", {Value::MakeArray({Value::LocalObject(std::make_shared<Xpc::MethodTable>())})}},
      {"takeText", {Value::String("\xFF")}},
  };
  for (auto& k : cases) {
    auto r = proxy->CallAndWait(k.method, k.args, 10s);
    ASSERT_FALSE(r.ok()) << k.method;
    EXPECT_EQ(r.error->ErrorCode(), Xpc::kBadCall) << k.method;
  }
  // Null where the argument allows it, and the connection still serves.
  EXPECT_TRUE(proxy->CallAndWait("takeText", {Value()}, 10s).ok());
}

// A one-way call has no reply to carry its failure: the call itself says when it could not go.
TEST_F(XpcConnection, AOneWayCallThatCannotBeSentSaysWhy) {
  auto open = Client();
  auto small = XpcTest::ClientOf(listener_->Path());
  small->SetLimits(Xpc::Wire::Limits{.max_frame = 16});
  auto ended = Client();
  auto ended_proxy = ended->RemoteObjectProxy();
  ended->Invalidate();
  struct Case {
    const char* what;
    std::shared_ptr<Xpc::Proxy> proxy;
    const char* method;
    Xpc::Values args;
    std::int64_t code;
  } cases[] = {
      {"a method with a reply", open->RemoteObjectProxy(), "eventsSeen", {}, Xpc::kBadCall},
      {"arguments that do not fit", open->RemoteObjectProxy(), "event", {Value::String("x")}, Xpc::kBadCall},
      {"a message over the frame limit", small->RemoteObjectProxy(), "event", {Value::Int(1)}, Xpc::kBadCall},
      {"an ended connection", ended_proxy, "event", {Value::Int(1)}, Xpc::kConnectionInvalid},
  };
  for (auto& c : cases) {
    auto error = c.proxy->Send(c.method, c.args);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->kind(), Value::Kind::Error) << c.what;
    EXPECT_EQ(error->ErrorCode(), c.code) << c.what;
  }
  // What could be sent arrived, and nothing else did.
  auto r = open->RemoteObjectProxy()->CallAndWait("eventsSeen", {}, 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].AsInt(), 0);
  open->Invalidate();
  small->Invalidate();
}

// What a peer outside our control might send: each ends that one connection before a handler
// runs, and the server goes on serving its other clients.
TEST_F(XpcConnection, ABadCallDropsThatConnectionOnlyAndReachesNoHandler) {
  std::atomic<int> handled{0};
  UseDelegate([&](const std::shared_ptr<Xpc::Connection>& c) {
    auto table = std::make_shared<Xpc::MethodTable>();
    table->On("takeText", [&](Xpc::Values&, Xpc::ReplyHandle r) {
      handled.fetch_add(1);
      r.Reply({});
    });
    table->On("takeUid", [&](Xpc::Values&, Xpc::ReplyHandle r) {
      handled.fetch_add(1);
      r.Reply({});
    });
    table->On("echo", [](Xpc::Values& a, Xpc::ReplyHandle r) { r.Reply({a[0]}); });
    c->SetExportedInterface(XpcTest::ServerInterface());
    c->SetExportedObject(table);
    return true;
  });
  auto good = Client();
  auto proxy = good->RemoteObjectProxy();

  std::string bad_utf8 = Frame("takeText", {Value::String("abcd")});
  bad_utf8.replace(bad_utf8.find("abcd"), 4, "ab\xC3\x28");
  std::string oneway = Frame("takeText", {Value::String("a")});
  oneway[4] = static_cast<char>(Xpc::Wire::MessageKind::OneWay);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a frame over the size limit", std::string("\x02\x00\x00\x01", 4) + "xxxx"},
      {"invalid UTF-8", bad_utf8},
      {"a wrong argument type", Frame("takeText", {Value::Int(5)})},
      {"a missing argument", Frame("takeText", {})},
      {"an integer out of its range", Frame("takeUid", {Value::Int(-1)})},
      {"an integer past 32 bits", Frame("takeUid", {Value::Int(1ll << 32)})},
      {"an object where a text belongs",
       Frame("takeText", {Value::LocalObject(std::make_shared<Xpc::MethodTable>())}, [](auto&) { return 1u; })},
      {"an unknown method", Frame("nosuch", {})},
      {"a reply nobody asked for",
       [] {
         Xpc::Wire::Message m;
         m.kind = Xpc::Wire::MessageKind::Reply;
         m.id = 99;
         std::string f, e;
         (void)Xpc::Wire::EncodeFrame(m, {}, nullptr, f, e);
         return f;
       }()},
      {"garbage", std::string("\x00\x00\x00\x03\xEE\xEE\xEE", 7)},
  };
  for (const auto& k : cases) {
    int fd = Raw();
    ASSERT_EQ(send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), ssize_t(k.bytes.size()));
    EXPECT_TRUE(ClosedByPeer(fd)) << k.what;
    close(fd);
    auto r = proxy->CallAndWait("echo", {Value::MakeArray({Value::String(k.what)})}, 10s);
    ASSERT_TRUE(r.ok()) << k.what;
  }
  EXPECT_EQ(handled.load(), 0);
  // The same frames, well formed, do reach the handler.
  int fd = Raw();
  std::string ok = Frame("takeText", {Value::String("fine")});
  ASSERT_EQ(send(fd, ok.data(), ok.size(), MSG_NOSIGNAL), ssize_t(ok.size()));
  EXPECT_TRUE(proxy->CallAndWait("echo", {Value::MakeArray({})}, 10s).ok());
  for (int i = 0; i < 100 && handled.load() == 0; ++i) usleep(10000);
  EXPECT_EQ(handled.load(), 1);
  close(fd);
}

// A peer that stops reading, or reads only a trickle, holds a writer no longer than its send
// time-out: the frame's write fails, the connection ends and its pending calls fail as
// interrupted. While the writer waits, the connection's reader still delivers what comes.
TEST_F(XpcConnection, ASendToAPeerThatStopsReadingEndsWithinItsTimeOut) {
  constexpr auto kTimeOut = 500ms;
  struct Case {
    const char* what;
    bool trickle;  // reads 16 bytes every 10 ms, never a whole frame within the time-out
  } cases[] = {{"a peer that never reads", false}, {"a peer that reads a trickle", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    XpcTest::SilentPeer silent(dir_ / "silent.sock");
    ASSERT_FALSE(silent.Path().empty());
    auto c = XpcTest::ClientOf(silent.Path(), kTimeOut);
    int peer = silent.Accept();
    ASSERT_GE(peer, 0);

    std::atomic<bool> stop{false}, sender_done{false};
    std::thread reader;
    if (k.trickle)
      reader = std::thread([&] {
        char b[16];
        while (!stop.load()) {
          (void)!recv(peer, b, sizeof b, MSG_DONTWAIT);
          std::this_thread::sleep_for(10ms);
        }
      });
    // A call goes out first: it is answered while the sender below waits, and is the first
    // call of the connection (id 1).
    std::mutex m;
    std::vector<Xpc::CallResult> echoes;
    bool echo_while_sending = false;
    c->RemoteObjectProxy()->Call("echo", {Value::MakeArray({})}, [&](Xpc::CallResult r) {
      std::lock_guard<std::mutex> l(m);
      if (echoes.empty()) echo_while_sending = !sender_done.load();
      echoes.push_back(std::move(r));
    });
    auto held = std::make_shared<std::atomic<std::int64_t>>(-1);
    c->RemoteObjectProxy()->Call("hold", {Value::Int(1)},
                                 [held](Xpc::CallResult r) { held->store(r.ok() ? 0 : r.error->ErrorCode()); });

    std::optional<Value> error;
    std::chrono::steady_clock::duration last_send{};
    std::thread sender([&] {
      const std::string mib(1 << 20, 'x');
      for (int i = 0; i < 64 && !error; ++i) {
        const auto start = std::chrono::steady_clock::now();
        error = c->RemoteObjectProxy()->Send("put", {Value::Bytes(mib)});
        last_send = std::chrono::steady_clock::now() - start;
      }
      sender_done.store(true);
    });
    std::this_thread::sleep_for(100ms);
    Xpc::Wire::Message reply;
    reply.kind = Xpc::Wire::MessageKind::Reply;
    reply.id = 1;
    reply.values = {Value::MakeArray({})};
    std::string frame, why;
    ASSERT_TRUE(Xpc::Wire::EncodeFrame(reply, {}, nullptr, frame, why)) << why;
    ASSERT_EQ(send(peer, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    sender.join();
    stop.store(true);
    if (reader.joinable()) reader.join();

    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), Xpc::kConnectionInterrupted);
    EXPECT_GE(last_send, kTimeOut);
    EXPECT_LT(last_send, kTimeOut + 3s);
    EXPECT_FALSE(c->IsValid());
    EXPECT_NE(c->EndReason().find("send time-out"), std::string::npos) << c->EndReason();
    EXPECT_EQ(held->load(), Xpc::kConnectionInterrupted);
    {
      std::lock_guard<std::mutex> l(m);
      ASSERT_EQ(echoes.size(), 1u);
      EXPECT_TRUE(echoes[0].ok());
      EXPECT_TRUE(echo_while_sending);
    }
  }
}

// The server's reply to a client that reads nothing ends that client's connection within the
// time-out; the listener's other clients are served all along.
TEST_F(XpcConnection, AClientThatStopsReadingDelaysNoOtherClient) {
  constexpr auto kTimeOut = 500ms;
  std::mutex m;
  std::vector<std::shared_ptr<Xpc::Connection>> served;
  UseDelegate([&](const std::shared_ptr<Xpc::Connection>& c) {
    c->SetSendTimeout(kTimeOut);
    std::lock_guard<std::mutex> l(m);
    served.push_back(c);
    return XpcTest::AcceptAll(c);
  });
  auto good = Client();
  ASSERT_TRUE(good->RemoteObjectProxy()->CallAndWait("echo", {Value::MakeArray({})}, 10s).ok());
  int deaf = Raw();
  const std::string call = Frame("echo", {Value::MakeArray({Value::Bytes(std::string(4 << 20, 'x'))})});
  ASSERT_EQ(send(deaf, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  std::shared_ptr<Xpc::Connection> stuck;
  for (int i = 0; i < 500 && !stuck; ++i) {
    {
      std::lock_guard<std::mutex> l(m);
      if (served.size() == 2) stuck = served[1];
    }
    if (!stuck) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stuck);
  const auto start = std::chrono::steady_clock::now();
  int served_meanwhile = 0;
  while (stuck->IsValid() && std::chrono::steady_clock::now() - start < kTimeOut + 5s) {
    auto r = good->RemoteObjectProxy()->CallAndWait("echo", {Value::MakeArray({Value::Int(served_meanwhile)})}, 2s);
    ASSERT_TRUE(r.ok()) << r.error->Describe();
    if (stuck->IsValid()) ++served_meanwhile;
  }
  EXPECT_FALSE(stuck->IsValid());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeOut + 3s);
  EXPECT_NE(stuck->EndReason().find("send time-out"), std::string::npos) << stuck->EndReason();
  EXPECT_GT(served_meanwhile, 0);
  EXPECT_TRUE(good->IsValid());
  close(deaf);
  good->Invalidate();
}

// What the process holds in memory, as the kernel counts it.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A header is a promise, not bytes: peers that announce the largest frame and send little of
// it make the server hold only what came. A large frame that does come arrives whole.
TEST_F(XpcConnection, AnAnnouncedFrameCostsOnlyTheBytesThatCame) {
  constexpr std::size_t kAnnounced = 30u << 20;
  constexpr int kPeers = 8;
  const std::size_t before = ResidentBytes();
  std::vector<int> peers;
  std::string start(4 + 1024, 'x');
  start[0] = static_cast<char>(kAnnounced >> 24);
  start[1] = static_cast<char>((kAnnounced >> 16) & 0xFF);
  start[2] = static_cast<char>((kAnnounced >> 8) & 0xFF);
  start[3] = static_cast<char>(kAnnounced & 0xFF);
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Raw());
    ASSERT_EQ(send(peers.back(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  // Each peer's connection has read its header by now, and waits for the rest.
  for (int i = 0; i < 1000 && accepted_.load() < kPeers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(accepted_.load(), kPeers);
  std::size_t most = before;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, ResidentBytes());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(most - before, kAnnounced) << "grew by " << (most - before) << " bytes";
  for (int fd : peers) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // still open, still waiting
    close(fd);
  }

  auto c = Client();
  std::string large(kAnnounced, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 >> 7);
  auto sent = Value::MakeArray({Value::Bytes(large)});
  auto r = c->RemoteObjectProxy()->CallAndWait("echo", {sent}, 60s);
  ASSERT_TRUE(r.ok()) << r.error->Describe();
  EXPECT_TRUE(r.values[0] == sent);
  c->Invalidate();
}

TEST_F(XpcConnection, InvalidatingFailsEveryPendingCallOnceAndRunsTheHandlerOnce) {
  auto c = Client();
  std::atomic<int> ended{0}, failed{0}, succeeded{0};
  c->SetInvalidationHandler([&] { ended.fetch_add(1); });
  auto proxy = c->RemoteObjectProxy();
  for (int i = 0; i < 20; ++i)
    proxy->Call("hold", {Value::Int(i)}, [&](Xpc::CallResult r) { (r.ok() ? succeeded : failed).fetch_add(1); });
  ASSERT_TRUE(proxy->CallAndWait("eventsSeen", {}, 10s).ok());  // all 20 are held by now
  c->Invalidate();
  c->Invalidate();
  EXPECT_EQ(failed.load(), 20);
  EXPECT_EQ(succeeded.load(), 0);
  EXPECT_EQ(ended.load(), 1);
  auto r = proxy->CallAndWait("echo", {Value::MakeArray({})}, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->ErrorCode(), Xpc::kConnectionInvalid);
}

// A caller of synchronous calls may read its replies itself while the connection's thread
// waits; what comes for anyone else meanwhile is still handled, and so is the end.
TEST_F(XpcConnection, BetweenSynchronousCallsEverythingElseStillArrives) {
  std::mutex m;
  std::shared_ptr<Xpc::Connection> server_side;
  UseDelegate([&](const std::shared_ptr<Xpc::Connection>& accepted) {
    std::lock_guard<std::mutex> l(m);
    server_side = accepted;
    return XpcTest::AcceptAll(accepted);
  });
  auto c = Xpc::Connection::ToSocketPath(listener_->Path(), false);
  c->SetRemoteInterface(XpcTest::ServerInterface());
  std::promise<void> ended;
  c->SetInvalidationHandler([&] { ended.set_value(); });
  c->Resume();
  auto proxy = c->RemoteObjectProxy();
  for (int i = 0; i < 20; ++i) {
    auto payload = Value::MakeArray({Value::Int(i)});
    auto r = proxy->CallAndWait("echo", {payload}, 10s);
    ASSERT_TRUE(r.ok()) << r.error->Describe();
    EXPECT_EQ(r.values[0], payload);
  }
  // A reply to a callback right after them.
  std::promise<bool> answered;
  proxy->Call("echo", {Value::MakeArray({})}, [&](Xpc::CallResult r) { answered.set_value(r.ok()); });
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reply.get());
  // A call that times out leaves the connection to the next one; its late end reaches nobody.
  auto late = proxy->CallAndWait("hold", {Value::Int(1)}, 50ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error->ErrorCode(), Xpc::kConnectionInterrupted);
  EXPECT_TRUE(proxy->CallAndWait("echo", {Value::MakeArray({})}, 10s).ok());
  // The peer's end, with nothing in flight but the held call.
  {
    std::lock_guard<std::mutex> l(m);
    ASSERT_TRUE(server_side);
    server_side->Invalidate();
  }
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(c->IsValid());
}

TEST_F(XpcConnection, ARefusedConnectionIsClosedAndTheAcceptedOneKnowsItsPeer) {
  UseDelegate([](const std::shared_ptr<Xpc::Connection>&) { return false; });
  auto refused = Client();
  auto r = refused->RemoteObjectProxy()->CallAndWait("echo", {Value::MakeArray({})}, 10s);
  ASSERT_FALSE(r.ok());
  // Sent before the close was seen, or after: either way no handler ran.
  EXPECT_TRUE(r.error->ErrorCode() == Xpc::kConnectionInterrupted || r.error->ErrorCode() == Xpc::kConnectionInvalid);
  UseDelegate(nullptr);
  auto c = Client();
  r = c->RemoteObjectProxy()->CallAndWait("whoami", {}, 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].AsInt(), getpid());
  EXPECT_EQ(r.values[1].AsInt(), geteuid());
  EXPECT_EQ(r.values[2].AsInt(), getegid());
  EXPECT_EQ(c->PeerPid(), getpid());  // the client sees the listener's process too
}

TEST_F(XpcConnection, BytesFromASenderTheCheckRefusesEndTheConnectionUnread) {
  // Only this process may write; a child that shares the socket may not.
  const pid_t self = getpid();
  std::atomic<int> judged_others{0};
  UseDelegate([&](const std::shared_ptr<Xpc::Connection>& c) {
    c->SetSenderCheck([&, self](const Xpc::PeerCredentials& sender) {
      if (sender.pid == self) return true;
      judged_others.fetch_add(1);
      return false;
    });
    return XpcTest::AcceptAll(c);
  });
  int fd = Raw();
  const std::string call = Frame("whoami", {});
  ASSERT_EQ(send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  // The reply: its header, then its body.
  unsigned char header[Xpc::Wire::kHeaderSize];
  ASSERT_EQ(recv(fd, header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
  auto length = Xpc::Wire::BodyLength(header, {});
  ASSERT_TRUE(length);
  std::string body(*length, 0);
  ASSERT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
  pid_t child = fork();
  if (child == 0) {
    (void)!send(fd, call.data(), call.size(), MSG_NOSIGNAL);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  // No reply comes to the child's call: the socket ends.
  EXPECT_TRUE(ClosedByPeer(fd));
  EXPECT_EQ(judged_others.load(), 1);
  close(fd);
}

TEST_F(XpcConnection, NoServiceAtThePathLeavesTheClientInvalid) {
  auto c = Xpc::Connection::ToSocketPath(dir_ / "nobody.sock", false);
  c->SetRemoteInterface(XpcTest::ServerInterface());
  c->Resume();
  EXPECT_FALSE(c->IsValid());
  EXPECT_NE(c->EndReason().find("cannot connect"), std::string::npos);
  auto r = c->RemoteObjectProxy()->CallAndWait("echo", {Value::MakeArray({})}, 1s);
  EXPECT_EQ(r.error->ErrorCode(), Xpc::kConnectionInvalid);
}

// Environment variables are process-wide; this fixture is the only one that sets them.
class XpcServiceNames : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "system").c_str(), 0755);
    setenv(Xpc::kSystemDirVariable, (dir_ / "system").c_str(), 1);
    setenv(Xpc::kUserDirVariable, (dir_ / "user").c_str(), 1);
  }
  void TearDown() override {
    unsetenv(Xpc::kSystemDirVariable);
    unsetenv(Xpc::kUserDirVariable);
  }
  XpcTest::TempFolder dir_;
};

TEST_F(XpcServiceNames, NamesMapToTheirFoldersAndOnlyPlainNamesAreTaken) {
  EXPECT_EQ(Xpc::ServiceSocketPath("com.example.helper", true, 0), dir_ / "system/com.example.helper.sock");
  EXPECT_EQ(Xpc::ServiceSocketPath("com.example.helper", false, 501), dir_ / "user/com.example.helper.sock");
  unsetenv(Xpc::kSystemDirVariable);
  unsetenv(Xpc::kUserDirVariable);
  EXPECT_EQ(Xpc::ServiceSocketPath("a.b", true, 501), "/run/xpc/a.b.sock");
  EXPECT_EQ(Xpc::ServiceSocketPath("a.b", false, 501), "/run/user/501/xpc/a.b.sock");
  for (const char* bad : {"", "../etc/passwd", "a/b", ".hidden", "a b", "a\nb"})
    EXPECT_FALSE(Xpc::ServiceSocketPath(bad, true, 0)) << bad;
  EXPECT_FALSE(Xpc::ServiceSocketPath(std::string(97, 'a'), true, 0));
}

TEST_F(XpcServiceNames, AServiceIsReachedByItsNameInTheListenersRole) {
  auto listener = Xpc::Listener::ForMachService("com.example.helper");
  listener->SetDelegate(XpcTest::AcceptAll);
  std::string error;
  ASSERT_TRUE(listener->Resume(error)) << error;
  bool root = getuid() == 0;
  struct stat st;
  ASSERT_EQ(stat(listener->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, root ? 0666u : 0600u);
  auto c = Xpc::Connection::ToMachService("com.example.helper", root ? Xpc::Connection::kPrivileged : 0);
  c->SetRemoteInterface(XpcTest::ServerInterface());
  c->Resume();
  EXPECT_TRUE(c->RemoteObjectProxy()->CallAndWait("echo", {Value::MakeArray({})}, 10s).ok());
  auto bad = Xpc::Connection::ToMachService("../x", 0);
  bad->Resume();
  EXPECT_FALSE(bad->IsValid());
  // A second listener replaces a socket left behind, but never a file that is no socket.
  listener.reset();
  ASSERT_TRUE(Xpc::Listener::ForMachService("com.example.helper")->Resume(error)) << error;
  auto path = Xpc::ServiceSocketPath("com.example.other", root, getuid());
  ASSERT_TRUE(path);
  close(creat(path->c_str(), 0600));
  EXPECT_FALSE(Xpc::Listener::ForMachService("com.example.other")->Resume(error));
}

TEST_F(XpcServiceNames, AFolderOthersMayWriteIsRefused) {
  std::string open_dir = dir_ / "open";
  mkdir(open_dir.c_str(), 0777);
  chmod(open_dir.c_str(), 0777);
  std::string error;
  EXPECT_FALSE(Xpc::Listener::ForSocketPath(open_dir + "/s.sock", 0600)->Resume(error));
  EXPECT_NE(error.find("closed to others"), std::string::npos);
}

}  // namespace
