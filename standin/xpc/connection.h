// Connections between processes over Unix-domain stream sockets. Each side may export one
// object and call the other side's through a proxy; objects passed as arguments are called
// back over the same connection. A connection's inbound messages (calls, one-way calls and
// replies) are handled one at a time, in the order they were sent, on the connection's own
// thread: a handler that needs time moves its work to a queue, and must never wait there for
// a reply on the same connection. The one exception: a caller blocked in CallAndWait may read
// the replies of waiting callers itself while the connection's thread has nothing else to do,
// which saves each synchronous call a hand-over between threads.
//
// A connection stays open until Invalidate() or until the peer goes; dropping the last
// reference does not close it (its thread holds one while the socket is open).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/xpc/interface.h"
#include "standin/xpc/value.h"
#include "standin/xpc/wire.h"

namespace Xpc {

class Connection;

// The domain and codes of the errors a call fails with when no reply can come.
inline constexpr const char* kErrorDomain = "Xpc";
enum ErrorCode : std::int64_t {
  kConnectionInterrupted = 1,  // the connection ended before the reply came
  kConnectionInvalid = 2,      // the connection was never usable, or was invalidated
  kReplyDropped = 3,           // the peer let go of the call without replying
  kBadCall = 4,                // the call does not fit the interface (nothing was sent)
};

struct CallResult {
  Values values;
  std::optional<Value> error;  // a Value::Kind::Error when the call failed
  bool ok() const { return !error; }
};
using ReplyCallback = std::function<void(CallResult)>;

// The right to answer one call. Answering twice is not possible (the handle empties); a handle
// let go of unanswered fails the caller with kReplyDropped.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  ReplyHandle(ReplyHandle&&) noexcept;
  ReplyHandle& operator=(ReplyHandle&&) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  // Values that do not fit the method's reply fail the caller with kReplyDropped instead.
  void Reply(Values values);
  explicit operator bool() const { return static_cast<bool>(connection_); }

 private:
  friend class Connection;
  ReplyHandle(std::shared_ptr<Connection> c, std::uint64_t id, const Method* m, std::shared_ptr<const Interface> keep)
      : connection_(std::move(c)), id_(id), method_(m), interface_(std::move(keep)) {}
  void Drop(const char* reason);
  std::shared_ptr<Connection> connection_;
  std::uint64_t id_ = 0;
  const Method* method_ = nullptr;
  std::shared_ptr<const Interface> interface_;
};

// What a connection may call on our side. Invoke runs on the connection's thread; `reply` is
// empty for a one-way call. An exception out of Invoke is caught (the caller gets no reply).
class Object {
 public:
  virtual ~Object() = default;
  virtual void Invoke(const std::string& method, Values& args, ReplyHandle reply) = 0;
};

// An Object made of one handler per method name.
class MethodTable : public Object {
 public:
  using Handler = std::function<void(Values& args, ReplyHandle reply)>;
  MethodTable& On(const std::string& method, Handler handler);
  void Invoke(const std::string& method, Values& args, ReplyHandle reply) override;

 private:
  std::map<std::string, Handler> handlers_;
};

// The peer's object as we call it.
class Proxy {
 public:
  // The reply (or the failure) comes once, on the connection's thread, or on the calling
  // thread when the call fails before it is sent.
  void Call(const std::string& method, Values args, ReplyCallback on_reply) const;
  // A one-way call. The error (kBadCall, kConnectionInvalid or kConnectionInterrupted) when it
  // could not be sent whole: it does not fit the interface or the limits, or the connection
  // is not open or could not be written to.
  [[nodiscard]] std::optional<Value> Send(const std::string& method, Values args) const;
  // Waits at most `timeout` for the reply; a time-out is a kConnectionInterrupted failure.
  [[nodiscard]] CallResult CallAndWait(const std::string& method, Values args, std::chrono::milliseconds timeout) const;
  const std::shared_ptr<Connection>& GetConnection() const { return connection_; }
  const std::shared_ptr<const Interface>& GetInterface() const { return interface_; }

 private:
  friend class Connection;
  Proxy(std::shared_ptr<Connection> c, std::uint64_t target, std::shared_ptr<const Interface> i)
      : connection_(std::move(c)), target_(target), interface_(std::move(i)) {}
  std::shared_ptr<Connection> connection_;
  std::uint64_t target_;
  std::shared_ptr<const Interface> interface_;
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The option that reaches the root daemon's instance of a service; its peer must be root.
  static constexpr unsigned kPrivileged = 0x1000;
  // How long a frame may take to leave for the peer, its wait for the stream included: long
  // enough for a peer busy with its own work, short enough that one that stopped reading
  // cannot hold a sender, and the queue it serves, for good. Then the connection ends.
  static constexpr std::chrono::milliseconds kDefaultSendTimeout{20000};

  // A client connection to a named service (see service_path.h); it connects on Resume.
  static std::shared_ptr<Connection> ToMachService(const std::string& name, unsigned options);
  // A client connection to a socket path; with require_root_peer the peer must run as root.
  static std::shared_ptr<Connection> ToSocketPath(const std::string& path, bool require_root_peer);

  ~Connection();

  // Set these before Resume.
  void SetRemoteInterface(std::shared_ptr<const Interface> interface);
  void SetExportedInterface(std::shared_ptr<const Interface> interface);
  void SetExportedObject(std::shared_ptr<Object> object);
  // Runs once, when the connection ends for whatever reason (never under its locks).
  void SetInvalidationHandler(std::function<void()> handler);
  void SetLimits(const Wire::Limits& limits);
  // The bound on writing one frame (kDefaultSendTimeout unless set). A write that does not end
  // within it ends the connection: its pending calls fail as interrupted, and a one-way call
  // returns the error.
  void SetSendTimeout(std::chrono::milliseconds timeout);
  // Checks the sender of everything that arrives, as the kernel names it with the bytes
  // (SCM_CREDENTIALS): the process that wrote them, which need not be the one that connected.
  // Bytes from a sender it refuses end the connection before any message of theirs is read.
  // Only over accepted sockets, whose listener asks the kernel for the credentials.
  using SenderCheck = std::function<bool(const PeerCredentials&)>;
  void SetSenderCheck(SenderCheck check);

  // Connects (client) and starts handling inbound messages. A client that cannot connect,
  // or whose privileged peer is not root, ends invalid at once.
  void Resume();
  // Ends the connection: pending calls fail once each, the handler runs, the peer sees EOF.
  void Invalidate();
  bool IsValid() const;
  // Why the connection ended (empty while it is open).
  std::string EndReason() const;

  // The proxy of the peer's exported object (calls fail while there is no remote interface).
  std::shared_ptr<Proxy> RemoteObjectProxy();

  // The peer at connection time, as the kernel saw it (SO_PEERCRED).
  PeerCredentials Peer() const { return peer_; }
  pid_t PeerPid() const { return peer_.pid; }
  uid_t PeerUid() const { return peer_.uid; }
  gid_t PeerGid() const { return peer_.gid; }

  // For the listener: a connection over an accepted socket.
  static std::shared_ptr<Connection> FromAcceptedSocket(int fd);

 private:
  friend class Proxy;
  friend class ReplyHandle;
  friend class Listener;
  // The listener's own count of open connections; false when the connection ended already.
  [[nodiscard]] bool AddEndHook(std::function<void()> hook);
  std::function<void()> end_hook_;
  struct Pending {
    ReplyCallback callback;
    const Method* method = nullptr;
    std::shared_ptr<const Interface> interface;  // keeps `method` alive
    bool waiter = false;                         // a caller blocked in CallAndWait
  };
  struct Export {
    std::shared_ptr<Object> object;
    std::shared_ptr<const Interface> interface;
  };
  enum class State { Suspended, Active, Invalid };

  Connection() = default;
  // Who reads the socket and handles what comes: the connection's thread, a caller waiting for
  // its reply (only replies to waiting callers), or nobody for a moment, after the thread
  // handed a reply to a waiting caller that is likely to call again.
  enum class Reader { Thread, Caller, Nobody };
  enum class Filled { Whole, Ended, TimedOut };
  enum class Handled { Done, Waiter, NotMine, Stop };
  // What the reader keeps between reads; only the holder of the turn touches it.
  struct ReadState {
    std::vector<unsigned char> buffer;
    std::size_t begin = 0, end = 0;
    bool refused = false;                               // bytes came from a sender the check refused
    std::chrono::steady_clock::time_point awake_until;  // a reading caller's
    Wire::Limits limits;
    SenderCheck check;
  };

  void ReadLoop();
  // Reads until `need` bytes are buffered: blocking (no deadline, the thread) or by the deadline.
  Filled Fill(std::size_t need, const std::chrono::steady_clock::time_point* deadline);
  ssize_t Receive(unsigned char* to, std::size_t room, int flags);
  // The next frame, whole in the buffer; nullopt when the connection ended (or the deadline passed).
  std::optional<std::size_t> NextFrame(const std::chrono::steady_clock::time_point* deadline, bool& timed_out);
  void Consumed(std::size_t frame_size);
  void EndOnRead();
  // For a caller in CallAndWait: when the turn to read is free, takes it and reads until `done`,
  // a frame for the connection's thread, or the deadline; false when the turn was not free.
  bool ReadAsCaller(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] Handled HandleFrame(const unsigned char* body, std::size_t size, bool as_caller);
  [[nodiscard]] bool HandleCall(Wire::Message& m);
  [[nodiscard]] bool HandleReply(Wire::Message& m, bool& waiter);
  // The failure, if any, both through on_reply and returned.
  std::optional<Value> CallOn(std::uint64_t target, const std::shared_ptr<const Interface>& interface,
                              const std::string& method, Values args, ReplyCallback on_reply, bool one_way,
                              bool waiter = false);
  // False (and the connection invalid) when the frame could not be written whole within the
  // time-out, the wait for the stream's turn included.
  bool SendFrame(const std::string& frame, std::chrono::milliseconds timeout);
  // The whole frame by the deadline; false, and why, when the socket would not take it.
  bool WriteAll(const std::string& frame, std::chrono::steady_clock::time_point deadline, std::string& why);
  void SendReply(std::uint64_t id, const Method* method, Values values);
  void SendNoReply(std::uint64_t id, const char* reason);
  // Under m_: exports the message's local objects with their interfaces and encodes it.
  [[nodiscard]] bool EncodeLocked(Wire::Message& m, const std::vector<Arg>& specs, std::string& frame,
                                  std::string& error);
  void End(const std::string& reason, bool interrupted);

  mutable std::mutex m_;
  State state_ = State::Suspended;
  bool resuming_ = false;
  std::string end_reason_;
  int fd_ = -1;
  std::string path_;
  bool require_root_peer_ = false;
  PeerCredentials peer_;
  Wire::Limits limits_;
  std::chrono::milliseconds send_timeout_ = kDefaultSendTimeout;
  std::shared_ptr<const Interface> remote_interface_;
  std::shared_ptr<const Interface> exported_interface_;
  std::shared_ptr<Object> exported_object_;
  std::function<void()> invalidation_handler_;
  SenderCheck sender_check_;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, Export> exports_;
  std::map<const Object*, std::uint64_t> export_ids_;
  std::uint64_t next_call_id_ = 1;
  Reader reader_ = Reader::Thread;
  bool reader_wanted_ = false;  // something needs the thread to read again now
  bool thread_parked_ = false;  // the thread waits for a caller to give the turn back
  std::condition_variable reader_cv_;
  ReadState read_;
  std::uint64_t next_export_id_ = 1;
  // One frame at a time on the stream. The writer holds the turn, not the lock, while it
  // waits for the socket, so that nobody waits on the lock without a bound.
  std::mutex send_m_;
  std::condition_variable send_cv_;
  bool sending_ = false;
};

}  // namespace Xpc
