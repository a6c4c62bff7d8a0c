#include "standin/xpc/connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "standin/xpc/service_path.h"

namespace Xpc {
namespace {

Value MakeError(std::int64_t code, const std::string& text) {
  return Value::Error(kErrorDomain, code, {{"description", Value::String(text)}});
}

CallResult Failure(std::int64_t code, const std::string& text) {
  CallResult r;
  r.error = MakeError(code, text);
  return r;
}

void RunCallback(const ReplyCallback& callback, CallResult result) {
  if (!callback) return;
  // A caller's fault must not end the connection's thread, which serves everyone else.
  try {
    callback(std::move(result));
  } catch (...) {
  }
}

constexpr std::chrono::microseconds kSpinBeforeSleep{200};

// How long the connection's thread leaves the socket to the caller it handed a reply to, for
// that caller's next call; what arrives for anyone else meanwhile waits at most this long.
constexpr std::chrono::microseconds kLendTurn{1000};

constexpr std::size_t kReadChunk = 64 * 1024;

constexpr const char* kSendTimedOut = "the peer took no frame within the send time-out";

std::optional<PeerCredentials> ReadPeer(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace

// ---- ReplyHandle -------------------------------------------------------------------------

ReplyHandle::ReplyHandle(ReplyHandle&& o) noexcept
    : connection_(std::move(o.connection_)), id_(o.id_), method_(o.method_), interface_(std::move(o.interface_)) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& o) noexcept {
  if (this != &o) {
    if (connection_) Drop("reply dropped");
    connection_ = std::move(o.connection_);
    id_ = o.id_;
    method_ = o.method_;
    interface_ = std::move(o.interface_);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (connection_) Drop("reply dropped");
}

void ReplyHandle::Reply(Values values) {
  if (!connection_) return;
  auto c = std::move(connection_);
  if (!CheckValues(method_->reply, values).empty()) {
    c->SendNoReply(id_, "reply does not fit the method");
    return;
  }
  c->SendReply(id_, method_, std::move(values));
}

void ReplyHandle::Drop(const char* reason) {
  auto c = std::move(connection_);
  c->SendNoReply(id_, reason);
}

// ---- MethodTable --------------------------------------------------------------------------

MethodTable& MethodTable::On(const std::string& method, Handler handler) {
  handlers_[method] = std::move(handler);
  return *this;
}

void MethodTable::Invoke(const std::string& method, Values& args, ReplyHandle reply) {
  auto it = handlers_.find(method);
  if (it != handlers_.end()) it->second(args, std::move(reply));
}

// ---- Proxy ----------------------------------------------------------------------------------

void Proxy::Call(const std::string& method, Values args, ReplyCallback on_reply) const {
  // A failure reaches the callback; the returned copy of it is for one-way calls.
  (void)connection_->CallOn(target_, interface_, method, std::move(args), std::move(on_reply), false);
}

std::optional<Value> Proxy::Send(const std::string& method, Values args) const {
  return connection_->CallOn(target_, interface_, method, std::move(args), nullptr, true);
}

CallResult Proxy::CallAndWait(const std::string& method, Values args, std::chrono::milliseconds timeout) const {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CallResult> result;
    std::atomic<bool> done{false};
  };
  auto w = std::make_shared<Wait>();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  // A failure reaches the callback.
  (void)connection_->CallOn(
      target_, interface_, method, std::move(args),
      [w](CallResult r) {
        std::lock_guard<std::mutex> l(w->m);
        w->result = std::move(r);
        w->done.store(true, std::memory_order_release);
        w->cv.notify_all();
      },
      false, true);
  // With the socket to ourselves the reply wakes this thread directly, as in a plain exchange.
  if (!w->done.load(std::memory_order_acquire)) (void)connection_->ReadAsCaller(w->done, deadline);
  // Otherwise the connection's thread hands it over. Most replies between local processes come
  // within tens of microseconds: waiting that long awake saves a sleep and a wake-up per call.
  auto spin_until = std::min(deadline, std::chrono::steady_clock::now() + kSpinBeforeSleep);
  while (!w->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock<std::mutex> l(w->m);
  if (!w->cv.wait_until(l, deadline, [&] { return w->result.has_value(); }))
    return Failure(kConnectionInterrupted, "no reply within the time");
  return std::move(*w->result);
}

// ---- Connection -----------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::ToMachService(const std::string& name, unsigned options) {
  bool privileged = (options & kPrivileged) != 0;
  auto path = ServiceSocketPath(name, privileged, getuid());
  auto c = ToSocketPath(path.value_or(""), privileged);
  if (!path) c->end_reason_ = "not a service name: " + name;
  return c;
}

std::shared_ptr<Connection> Connection::ToSocketPath(const std::string& path, bool require_root_peer) {
  std::shared_ptr<Connection> c(new Connection);
  c->path_ = path;
  c->require_root_peer_ = require_root_peer;
  return c;
}

std::shared_ptr<Connection> Connection::FromAcceptedSocket(int fd) {
  std::shared_ptr<Connection> c(new Connection);
  c->fd_ = fd;
  if (auto peer = ReadPeer(fd)) c->peer_ = *peer;
  return c;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::SetRemoteInterface(std::shared_ptr<const Interface> interface) {
  std::lock_guard<std::mutex> l(m_);
  remote_interface_ = std::move(interface);
}
void Connection::SetExportedInterface(std::shared_ptr<const Interface> interface) {
  std::lock_guard<std::mutex> l(m_);
  exported_interface_ = std::move(interface);
}
void Connection::SetExportedObject(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> l(m_);
  exported_object_ = std::move(object);
}
void Connection::SetInvalidationHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> l(m_);
  invalidation_handler_ = std::move(handler);
}
void Connection::SetLimits(const Wire::Limits& limits) {
  std::lock_guard<std::mutex> l(m_);
  limits_ = limits;
}
void Connection::SetSendTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> l(m_);
  send_timeout_ = timeout;
}
void Connection::SetSenderCheck(SenderCheck check) {
  std::lock_guard<std::mutex> l(m_);
  sender_check_ = std::move(check);
}

bool Connection::IsValid() const {
  std::lock_guard<std::mutex> l(m_);
  return state_ != State::Invalid;
}

std::string Connection::EndReason() const {
  std::lock_guard<std::mutex> l(m_);
  return state_ == State::Invalid ? end_reason_ : std::string();
}

std::shared_ptr<Proxy> Connection::RemoteObjectProxy() {
  std::lock_guard<std::mutex> l(m_);
  return std::shared_ptr<Proxy>(new Proxy(shared_from_this(), 0, remote_interface_));
}

void Connection::Resume() {
  int fd;
  std::string why;
  {
    std::lock_guard<std::mutex> l(m_);
    if (state_ != State::Suspended || resuming_) return;
    resuming_ = true;
    fd = fd_;
    why = end_reason_;  // a service name that maps to no path
  }
  if (fd < 0) {  // a client: connect now
    if (why.empty() && path_.size() >= sizeof(sockaddr_un{}.sun_path)) why = "path too long";
    if (why.empty()) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path_.c_str(), path_.size());
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        why = "cannot connect to " + path_ + ": " + std::strerror(errno);
    }
    std::optional<PeerCredentials> peer;
    if (why.empty() && !(peer = ReadPeer(fd))) why = "no peer credentials";
    // The privileged instance is whoever listens on its path; only root may be believed.
    if (why.empty() && require_root_peer_ && peer->uid != 0)
      why = "the privileged service's peer is not root (uid " + std::to_string(peer->uid) + ")";
    if (!why.empty()) {
      if (fd >= 0) ::close(fd);
      End(why, false);
      return;
    }
    std::lock_guard<std::mutex> l(m_);
    fd_ = fd;
    peer_ = *peer;
  }
  {
    std::lock_guard<std::mutex> l(m_);
    if (state_ != State::Suspended) {  // invalidated while connecting: the peer sees the end
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
      return;
    }
    state_ = State::Active;
    read_.limits = limits_;
    read_.check = sender_check_;
    read_.buffer.resize(kReadChunk);
    reader_ = Reader::Thread;
  }
  std::thread([self = shared_from_this()] { self->ReadLoop(); }).detach();
}

bool Connection::AddEndHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(m_);
  if (state_ == State::Invalid) return false;
  end_hook_ = std::move(hook);
  return true;
}

void Connection::Invalidate() { End("invalidated", false); }

void Connection::End(const std::string& reason, bool interrupted) {
  auto self = shared_from_this();
  std::map<std::uint64_t, Pending> pending;
  std::map<std::uint64_t, Export> exports;
  std::shared_ptr<Object> exported;
  std::function<void()> handler, hook;
  {
    std::lock_guard<std::mutex> l(m_);
    if (state_ == State::Invalid) return;
    state_ = State::Invalid;
    end_reason_ = reason;
    pending.swap(pending_);
    exports.swap(exports_);
    export_ids_.clear();
    exported.swap(exported_object_);
    handler.swap(invalidation_handler_);
    hook.swap(end_hook_);
    // Wakes the reader; the descriptor itself closes with the last reference.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    reader_cv_.notify_all();
  }
  for (auto& [id, p] : pending)
    RunCallback(p.callback, Failure(interrupted ? kConnectionInterrupted : kConnectionInvalid, reason));
  if (handler) {
    try {
      handler();
    } catch (...) {
    }
  }
  if (hook) hook();
}

// Reads take whatever the socket holds, so a burst of small messages costs one system call
// rather than two per message. With credentials on, the kernel never joins the bytes of two
// senders in one read, so each read has one sender to check.
ssize_t Connection::Receive(unsigned char* to, std::size_t room, int flags) {
  auto& r = read_;
  if (!r.check) return recv(fd_, to, room, flags);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec io{to, room};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = recvmsg(fd_, &msg, flags | MSG_CMSG_CLOEXEC);
  if (got <= 0) return got;
  // Bytes without credentials have no sender we could check.
  PeerCredentials sender;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      sender = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
  }
  bool allowed = false;
  try {
    allowed = r.check(sender);
  } catch (...) {
  }
  if (!allowed) {
    r.refused = true;
    return -1;
  }
  return got;
}

Connection::Filled Connection::Fill(std::size_t need, const std::chrono::steady_clock::time_point* deadline) {
  auto& r = read_;
  if (r.end - r.begin >= need) return Filled::Whole;
  if (r.begin + need > r.buffer.size()) {
    std::memmove(r.buffer.data(), r.buffer.data() + r.begin, r.end - r.begin);
    r.end -= r.begin;
    r.begin = 0;
  }
  while (r.end - r.begin < need) {
    // The buffer grows with the bytes that came, never to what a header merely announces:
    // four bytes must not make us hold a frame's worth of memory. Doubling keeps the copies
    // of a large frame to about its own size.
    if (r.end == r.buffer.size()) r.buffer.resize(std::min(r.begin + need, 2 * r.buffer.size()));
    // A caller stays awake a little first, as it does when the thread reads for it: a reply
    // that comes meanwhile costs it no sleep and wake-up.
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return Filled::TimedOut;
      // Awake, it asks whether anything came, which takes no lock the sender needs.
      const bool awake = now < r.awake_until;
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      pollfd in{fd_, POLLIN, 0};
      int ready = poll(&in, 1, awake ? 0 : static_cast<int>(wait.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && awake) continue;
      if (ready == 0) return Filled::TimedOut;
    }
    ssize_t got = Receive(r.buffer.data() + r.end, r.buffer.size() - r.end, deadline ? MSG_DONTWAIT : 0);
    if (got < 0 && !r.refused && (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    if (got <= 0) return Filled::Ended;
    r.end += static_cast<std::size_t>(got);
  }
  return Filled::Whole;
}

void Connection::EndOnRead() {
  End(read_.refused ? "a message from a sender that may not talk to us" : "the peer closed the connection", true);
}

std::optional<std::size_t> Connection::NextFrame(const std::chrono::steady_clock::time_point* deadline,
                                                 bool& timed_out) {
  auto& r = read_;
  timed_out = false;
  auto filled = Fill(Wire::kHeaderSize, deadline);
  if (filled == Filled::Whole) {
    auto n = Wire::BodyLength(r.buffer.data() + r.begin, r.limits);
    if (!n) {
      End("a frame over the size limit", true);
      return std::nullopt;
    }
    filled = Fill(Wire::kHeaderSize + *n, deadline);
    if (filled == Filled::Whole) return *n;
  }
  if (filled == Filled::TimedOut)
    timed_out = true;
  else
    EndOnRead();
  return std::nullopt;
}

void Connection::Consumed(std::size_t frame_size) {
  auto& r = read_;
  r.begin += frame_size;
  if (r.begin == r.end) r.begin = r.end = 0;
  // Keep no large buffer around after a large frame.
  if (r.buffer.size() > kReadChunk && r.end - r.begin <= kReadChunk) {
    std::memmove(r.buffer.data(), r.buffer.data() + r.begin, r.end - r.begin);
    r.end -= r.begin;
    r.begin = 0;
    r.buffer.resize(kReadChunk);
    r.buffer.shrink_to_fit();
  }
}

void Connection::ReadLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_);
      // The turn comes back when a caller hands it back, when something needs the thread, or
      // a short while after nobody has it. A caller that held it through a whole such while
      // is in a long call, or calls again and again: the thread sleeps until it is done rather
      // than look again every while, and is woken once.
      bool caller_is_long = false;
      while (state_ != State::Invalid && reader_ != Reader::Thread) {
        if (reader_ == Reader::Nobody && reader_wanted_) {
          reader_ = Reader::Thread;
          break;
        }
        if (reader_ == Reader::Caller && caller_is_long) {
          thread_parked_ = true;
          reader_cv_.wait(l);
          thread_parked_ = false;
          caller_is_long = false;
          continue;
        }
        if (reader_cv_.wait_until(l, std::chrono::steady_clock::now() + kLendTurn) != std::cv_status::timeout) continue;
        if (reader_ == Reader::Nobody)
          reader_ = Reader::Thread;
        else
          caller_is_long = reader_ == Reader::Caller;
      }
      if (state_ == State::Invalid) return;
      reader_wanted_ = false;
    }
    for (;;) {
      bool timed_out;
      auto n = NextFrame(nullptr, timed_out);
      if (!n) return;
      const unsigned char* body = read_.buffer.data() + read_.begin + Wire::kHeaderSize;
      auto handled = HandleFrame(body, *n, false);
      if (handled == Handled::Stop) return;
      Consumed(Wire::kHeaderSize + *n);
      // A handler may have invalidated the connection.
      if (!IsValid()) return;
      if (handled != Handled::Waiter || read_.begin != read_.end) continue;
      // A waiting caller has its reply and nothing else is due: it may read its next reply
      // itself.
      std::lock_guard<std::mutex> l(m_);
      if (!pending_.empty() || reader_wanted_) continue;
      reader_ = Reader::Nobody;
      break;
    }
  }
}

bool Connection::ReadAsCaller(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (state_ != State::Active || reader_ != Reader::Nobody) return false;
    reader_ = Reader::Caller;
  }
  read_.awake_until = std::min(deadline, std::chrono::steady_clock::now() + kSpinBeforeSleep);
  bool for_thread = false;
  while (!done.load(std::memory_order_acquire)) {
    bool timed_out;
    auto n = NextFrame(&deadline, timed_out);
    if (!n && !timed_out) return true;  // ended, which failed the call too
    if (!n) break;
    const unsigned char* body = read_.buffer.data() + read_.begin + Wire::kHeaderSize;
    auto handled = HandleFrame(body, *n, true);
    if (handled == Handled::Stop) return true;
    if (handled == Handled::NotMine) {
      for_thread = true;  // left in the buffer, for the thread to handle in its order
      break;
    }
    Consumed(Wire::kHeaderSize + *n);
    if (!IsValid()) return true;
  }
  // Whatever is already there goes to the thread now, not after the pause.
  if (!for_thread && read_.begin == read_.end) {
    pollfd in{fd_, POLLIN, 0};
    for_thread = poll(&in, 1, 0) != 0;
  } else {
    for_thread = true;
  }
  std::lock_guard<std::mutex> l(m_);
  if (for_thread || !pending_.empty() || reader_wanted_) {
    reader_ = Reader::Thread;
    reader_cv_.notify_all();
  } else {
    reader_ = Reader::Nobody;
    if (thread_parked_) reader_cv_.notify_all();
  }
  return true;
}

Connection::Handled Connection::HandleFrame(const unsigned char* data, std::size_t size, bool as_caller) {
  Wire::Limits limits;
  {
    std::lock_guard<std::mutex> l(m_);
    limits = limits_;
    // Invalidated while this frame was on its way: nothing of it reaches a handler.
    if (state_ == State::Invalid) return Handled::Stop;
  }
  std::string error;
  auto m = Wire::DecodeBody(data, size, limits, error);
  if (!m) {
    if (as_caller) return Handled::NotMine;
    End("a bad frame: " + error, true);
    return Handled::Stop;
  }
  bool waiter = false;
  switch (m->kind) {
    case Wire::MessageKind::Call:
    case Wire::MessageKind::OneWay:
      if (as_caller) return Handled::NotMine;
      return HandleCall(*m) ? Handled::Done : Handled::Stop;
    case Wire::MessageKind::Reply:
    case Wire::MessageKind::NoReply:
      if (as_caller) {
        std::lock_guard<std::mutex> l(m_);
        auto it = pending_.find(m->id);
        if (it == pending_.end() || !it->second.waiter) return Handled::NotMine;
      }
      if (!HandleReply(*m, waiter)) return Handled::Stop;
      return waiter ? Handled::Waiter : Handled::Done;
  }
  if (as_caller) return Handled::NotMine;
  return Handled::Stop;
}

bool Connection::HandleCall(Wire::Message& m) {
  std::shared_ptr<Object> object;
  std::shared_ptr<const Interface> interface;
  {
    std::lock_guard<std::mutex> l(m_);
    if (m.target == 0) {
      object = exported_object_;
      interface = exported_interface_;
    } else if (auto it = exports_.find(m.target); it != exports_.end()) {
      object = it->second.object;
      interface = it->second.interface;
    }
  }
  if (!object || !interface) {
    End("a call to an object this side does not have", true);
    return false;
  }
  const Method* method = interface->Find(m.method);
  std::string why;
  if (!method)
    why = "an unknown method " + m.method;
  else if (method->has_reply != (m.kind == Wire::MessageKind::Call))
    why = "a call of " + m.method + " that does not fit its reply";
  else if (auto e = CheckValues(method->args, m.values); !e.empty())
    why = "a call of " + m.method + " that does not fit: " + e;
  if (!why.empty()) {
    End(why, true);
    return false;
  }
  auto self = shared_from_this();
  for (size_t i = 0; i < m.values.size(); ++i) {
    if (m.values[i].kind() == Value::Kind::Object)
      m.values[i] = Value::RemoteObject(
          std::shared_ptr<Proxy>(new Proxy(self, m.values[i].ReferenceId(), method->args[i].object)));
  }
  ReplyHandle reply;
  if (m.kind == Wire::MessageKind::Call) reply = ReplyHandle(self, m.id, method, interface);
  try {
    object->Invoke(m.method, m.values, std::move(reply));
  } catch (...) {
    // The reply handle went with the unwinding, so the caller has heard already.
  }
  return true;
}

bool Connection::HandleReply(Wire::Message& m, bool& waiter) {
  Pending p;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = pending_.find(m.id);
    if (it != pending_.end()) {
      p = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!p.method) {
    End("a reply to no call", true);
    return false;
  }
  waiter = p.waiter;
  if (m.kind == Wire::MessageKind::NoReply) {
    RunCallback(p.callback, Failure(kReplyDropped, m.reason));
    return true;
  }
  if (auto e = CheckValues(p.method->reply, m.values); !e.empty()) {
    RunCallback(p.callback, Failure(kConnectionInterrupted, "a reply that does not fit: " + e));
    End("a reply of " + p.method->name + " that does not fit: " + e, true);
    return false;
  }
  auto self = shared_from_this();
  for (size_t i = 0; i < m.values.size(); ++i) {
    if (m.values[i].kind() == Value::Kind::Object)
      m.values[i] = Value::RemoteObject(
          std::shared_ptr<Proxy>(new Proxy(self, m.values[i].ReferenceId(), p.method->reply[i].object)));
  }
  CallResult r;
  r.values = std::move(m.values);
  RunCallback(p.callback, std::move(r));
  return true;
}

bool Connection::EncodeLocked(Wire::Message& m, const std::vector<Arg>& specs, std::string& frame, std::string& error) {
  std::map<const Object*, std::uint64_t> ids;
  for (size_t i = 0; i < m.values.size() && i < specs.size(); ++i) {
    const auto& obj = m.values[i].AsLocalObject();
    if (!obj) continue;
    auto [it, fresh] = export_ids_.emplace(obj.get(), next_export_id_);
    if (fresh) exports_[next_export_id_++] = Export{obj, specs[i].object};
    ids[obj.get()] = it->second;
  }
  Wire::ExportObject exporter = [&ids](const std::shared_ptr<Object>& o) -> std::uint64_t {
    auto it = ids.find(o.get());
    return it == ids.end() ? 0 : it->second;
  };
  return Wire::EncodeFrame(m, limits_, exporter, frame, error);
}

std::optional<Value> Connection::CallOn(std::uint64_t target, const std::shared_ptr<const Interface>& interface,
                                        const std::string& name, Values args, ReplyCallback on_reply, bool one_way,
                                        bool waiter) {
  const Method* method = interface ? interface->Find(name) : nullptr;
  std::string why;
  if (!method)
    why = "no method " + name + " in the remote interface";
  else if (method->has_reply == one_way)
    why = one_way ? name + " has a reply" : name + " has no reply";
  else
    why = CheckValues(method->args, args);
  // The failure goes to the callback of a call, and back to the caller in any case.
  auto fail = [&on_reply](CallResult failure) {
    std::optional<Value> error = failure.error;
    RunCallback(on_reply, std::move(failure));
    return error;
  };
  if (!why.empty()) return fail(Failure(kBadCall, why));

  Wire::Message m;
  m.kind = one_way ? Wire::MessageKind::OneWay : Wire::MessageKind::Call;
  m.target = target;
  m.method = name;
  m.values = std::move(args);
  std::string frame, error;
  std::chrono::milliseconds send_timeout;
  {
    std::lock_guard<std::mutex> l(m_);
    send_timeout = send_timeout_;
    if (state_ != State::Active) {
      std::string reason = state_ == State::Invalid ? end_reason_ : "not resumed";
      // The callback runs outside the lock below.
      why = reason.empty() ? "invalid" : reason;
    } else {
      m.id = one_way ? 0 : next_call_id_++;
      if (!EncodeLocked(m, method->args, frame, error)) {
        why = "cannot send: " + error;
      } else if (!one_way) {
        pending_[m.id] = Pending{std::move(on_reply), method, interface, waiter};
        // A reply nobody waits for must not wait for the turn to come back.
        if (!waiter && reader_ == Reader::Nobody) {
          reader_wanted_ = true;
          reader_cv_.notify_all();
        }
      }
    }
  }
  if (!why.empty()) {
    bool bad = !error.empty();
    return fail(Failure(bad ? kBadCall : kConnectionInvalid, why));
  }
  // A failed write ends the connection, which fails a call through its callback; a one-way
  // call has only this answer.
  if (!SendFrame(frame, send_timeout)) return Failure(kConnectionInterrupted, EndReason()).error;
  return std::nullopt;
}

bool Connection::SendFrame(const std::string& frame, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why;
  bool whole = false;
  {
    std::unique_lock<std::mutex> l(send_m_);
    if (!send_cv_.wait_until(l, deadline, [this] { return !sending_; })) {
      // The frame before ours is stuck, and its writer ends the connection at its own deadline.
      why = std::string(kSendTimedOut) + " (an earlier frame was still on its way)";
    } else {
      sending_ = true;
      l.unlock();
      whole = WriteAll(frame, deadline, why);
      l.lock();
      sending_ = false;
      send_cv_.notify_one();
    }
  }
  if (whole) return true;
  // Half a frame on the wire leaves the stream unreadable: nothing more can be sent. A call
  // whose frame never left would wait for its reply in vain.
  End(why, true);
  return false;
}

bool Connection::WriteAll(const std::string& frame, std::chrono::steady_clock::time_point deadline, std::string& why) {
  const char* p = frame.data();
  std::size_t left = frame.size();
  int error = 0;
  while (left > 0) {
    ssize_t n = send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline holds for the whole frame: a peer that reads a little now and then does
      // not buy itself more time.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        why = kSendTimedOut;
        return false;
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pollfd out{fd_, POLLOUT, 0};
      // An end of the connection meanwhile wakes the poll, and the next send fails.
      if (poll(&out, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
        error = errno;
        break;
      }
      continue;
    }
    error = n < 0 ? errno : 0;
    break;
  }
  if (left == 0) return true;
  why = std::string("cannot write to the peer: ") + (error ? std::strerror(error) : "nothing written");
  return false;
}

void Connection::SendReply(std::uint64_t id, const Method* method, Values values) {
  Wire::Message m;
  m.kind = Wire::MessageKind::Reply;
  m.id = id;
  m.values = std::move(values);
  std::string frame, error;
  std::chrono::milliseconds send_timeout;
  {
    std::lock_guard<std::mutex> l(m_);
    if (state_ != State::Active) return;
    send_timeout = send_timeout_;
    if (!EncodeLocked(m, method->reply, frame, error)) {
      m = Wire::Message{Wire::MessageKind::NoReply, id, 0, {}, {}, "cannot send the reply: " + error};
      if (!Wire::EncodeFrame(m, limits_, nullptr, frame, error)) return;
    }
  }
  // A reply that cannot go ends the connection, which is what its caller then hears.
  (void)SendFrame(frame, send_timeout);
}

void Connection::SendNoReply(std::uint64_t id, const char* reason) {
  Wire::Message m;
  m.kind = Wire::MessageKind::NoReply;
  m.id = id;
  m.reason = reason;
  std::string frame, error;
  std::chrono::milliseconds send_timeout;
  {
    std::lock_guard<std::mutex> l(m_);
    if (state_ != State::Active) return;
    send_timeout = send_timeout_;
    if (!Wire::EncodeFrame(m, limits_, nullptr, frame, error)) return;
  }
  (void)SendFrame(frame, send_timeout);
}

}  // namespace Xpc
