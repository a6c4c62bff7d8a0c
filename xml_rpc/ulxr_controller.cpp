/*
 * Posts XML-RPC requests over kept-alive clients cached by host and port, and closes connections
 * that stay idle. MsgPost takes a client out of the cache, registers its connection with
 * AddConnectionImpl, which arms a watchdog for the key, and puts the client back on success. A due
 * watchdog runs WatchdogDue, which waits again, or closes the connection and drops the key's
 * cached clients. postLock_ is held for a whole post and is taken before executorsLock_ or
 * connectionsLock_; those two are not held together.
 */
#include "xml_rpc/ulxr_controller.h"

#include <chrono>

#include "core/common/uri/uri.h"
#include "core/network/ssl/ssl_connection.h"
#include "platform/common/product_paths.h"
#include "xml_rpc/transport/http_client.h"

namespace Ostro::Rpc {

namespace {

// The steady clock keeps deadlines right when the system time is changed.
long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct UlxrController::HttpClientHolder {
  // client points to protocol and protocol to connection by raw pointer, so the three are made,
  // cached and dropped as one.
  std::unique_ptr<XmlRpc::HttpClient> client;
  std::unique_ptr<XmlRpc::HttpProtocol> protocol;
  std::shared_ptr<XmlRpc::TcpIpConnection> connection;
  std::string host;
  unsigned int port = 0;

  ~HttpClientHolder() {
    host.clear();
    connection.reset();
    protocol.reset();
    client.reset();
  }
};

class UlxrController::HttpStopOperation : public Operation {
 public:
  explicit HttpStopOperation(Key key) : key_(std::move(key)) {}
  // The operation carries the key, not the connection, so a waiting stop does not keep a
  // connection alive.
  void Execute() override { InitUlxrController().WatchdogDue(key_); }

 private:
  Key key_;
};

UlxrController& UlxrController::InitUlxrController() {
  static UlxrController instance;
  return instance;
}

UlxrController::UlxrController() = default;

UlxrController::~UlxrController() {
  StopAll();
  cache_.clear();
}

std::string UlxrController::MsgPost(const std::string& request, const Common::Uri& uri,
                                    const Ssl::ContextPtr& context) {
  // A stopping controller answers with an empty string, not an exception.
  if (stopping_.load()) return std::string();
  // Posts run one at a time, whatever their host.
  Common::Locker<Mutex> post(postLock_);
  const int uriPort = uri.Port();
  // A port of -1 means the URI names none: 443 with a TLS context, 80 without.
  const unsigned int port = uriPort == -1 ? (context ? 443u : 80u) : static_cast<unsigned int>(uriPort);
  const Key key(Common::ToStdString(uri.Host()), port);

  std::shared_ptr<HttpClientHolder> holder;
  auto cached = cache_.find(key);
  if (cached != cache_.end() && !cached->second.empty()) {
    // Moved out of the cache while in use. If the post throws, the holder is destroyed on the way
    // out and not reused.
    holder = std::move(cached->second.back());
    cached->second.pop_back();
  } else {
    holder = std::make_shared<HttpClientHolder>();
    if (context) {
      holder->connection =
          std::make_shared<Ssl::SslConnection>(false, key.first, key.second, context, Ssl::SslConnection::kNoReadLimit);
    } else {
      holder->connection = std::make_shared<XmlRpc::TcpIpConnection>(false, key.first, key.second);
    }
    holder->connection->setTimeout(kConnectionTimeoutSeconds);
    holder->connection->setTcpNoDelay(true);
    holder->protocol = std::make_unique<XmlRpc::HttpProtocol>(holder->connection.get());
    holder->protocol->setUserAgent(GetUserAgentName());
    holder->protocol->setPersistent(true);
    holder->client = std::make_unique<XmlRpc::HttpClient>(holder->protocol.get());
    holder->host = key.first;
    holder->port = key.second;
  }

  (void)AddConnectionImpl(holder->connection, key, watchdogDelayMs_.load());

  std::string reply;
  try {
    reply = holder->client->msgPOST(request, "text/xml", Common::ToStdString(uri.Path()));
  } catch (const XmlRpc::ConnectionException&) {
    // The other cached clients for this host and port go as well, so the next post starts on a new
    // connection.
    cache_.erase(key);
    throw;
  }
  // Also done when the answer closed the connection: msgPOST opens it again on the next use.
  cache_[key].push_back(std::move(holder));
  return reply;
}

bool UlxrController::AddConnectionImpl(const std::shared_ptr<XmlRpc::Connection>& connection, const Key& key,
                                       long long delayMs) {
  if (stopping_.load()) return false;
  {
    Common::Locker<Mutex> lock(executorsLock_);
    auto found = executors_.find(key);
    if (found == executors_.end()) {
      Watchdog watchdog;
      watchdog.executor = std::make_shared<SimpleAsyncExecutor>(1, CreateThreadPoolThreadCreator());
      found = executors_.emplace(key, std::move(watchdog)).first;
    }
    // Every post restarts the countdown; a pending stop waits again when it comes due.
    found->second.deadlineNs = NowNs() + delayMs * 1000000;
    // Keeps one stop operation waiting per key, however many posts arrive; they just move the
    // deadline.
    if (!found->second.pending) {
      (void)found->second.executor->Post(delayMs, std::make_unique<HttpStopOperation>(key));
      found->second.pending = true;
    }
  }
  Common::Locker<Mutex> lock(connectionsLock_);
  // Replaces an earlier entry, so the watchdog acts on the connection of the latest post for this
  // key.
  connections_[key] = connection;
  return true;
}

void UlxrController::WatchdogDue(const Key& key) {
  {
    Common::Locker<Mutex> lock(executorsLock_);
    auto found = executors_.find(key);
    if (found == executors_.end() || stopping_.load()) return;
    // With a delay of 1000 ms and posts at 0 and 600 ms, the operation fires at 1000, finds 600 ms
    // left and is posted again for that time.
    const long long left = found->second.deadlineNs - NowNs();
    if (left > 0) {
      // Rounded up, so the next pass is at or after the deadline.
      (void)found->second.executor->Post((left + 999999) / 1000000, std::make_unique<HttpStopOperation>(key));
      // pending stays true, because the operation just posted is now the one waiting.
      return;
    }
    // Due: the next post arms a new countdown.
    found->second.pending = false;
  }
  // executorsLock_ is released by now, since a post takes it while holding postLock_.
  if (StopConnection(key)) return;
  // A post that has run longer than the delay holds the connection: look again one delay
  // later, rather than leaving it open until some later post.
  Common::Locker<Mutex> lock(executorsLock_);
  auto found = executors_.find(key);
  // A new post may have armed its own countdown since the lock was released; pending then prevents
  // a second one.
  if (found == executors_.end() || stopping_.load() || found->second.pending) return;
  found->second.pending = true;
  (void)found->second.executor->Post(watchdogDelayMs_.load(), std::make_unique<HttpStopOperation>(key));
}

void UlxrController::Stop(const std::weak_ptr<XmlRpc::Connection>& connection) {
  const std::shared_ptr<XmlRpc::Connection> live = connection.lock();
  if (!live) return;
  // A failed close is ignored, so that StopAll still gets to the remaining connections.
  try {
    if (live->isOpen()) live->close();
  } catch (const XmlRpc::Exception&) {
  }
}

bool UlxrController::StopConnection(const Key& key) {
  // Never waits: a post that holds the lock may be replacing this very watchdog's deadline.
  if (!postLock_.TryLock()) return false;
  {
    Common::Locker<Mutex> lock(connectionsLock_);
    auto found = connections_.find(key);
    if (found != connections_.end()) {
      Stop(found->second);
      connections_.erase(found);
      // The cached clients go together with the connection; postLock_, held here, is what guards
      // cache_.
      cache_.erase(key);
    }
  }
  postLock_.Unlock();
  return true;
}

void UlxrController::StopAll() {
  // Set first, so that new posts and watchdog passes give up early.
  stopping_.store(true);
  std::map<Key, Watchdog> executors;
  {
    Common::Locker<Mutex> lock(executorsLock_);
    // The map is emptied under the lock but the executors are stopped outside it, so a pass that
    // is running can still take the lock and find its key gone.
    executors.swap(executors_);
  }
  for (auto& entry : executors) entry.second.executor->Stop();
  executors.clear();
  Common::Locker<Mutex> lock(connectionsLock_);
  // postLock_ is not taken, so the connection of a post in progress is closed too.
  for (auto& entry : connections_) Stop(entry.second);
  connections_.clear();
}

// Behaves as MsgPost does: connection failures throw, and an empty reply can mean that the
// controller is stopping.
std::string PerformMsgPost(const std::string& request, const Common::Uri& uri, const Ssl::ContextPtr& context) {
  return UlxrController::InitUlxrController().MsgPost(request, uri, context);
}

}  // namespace Ostro::Rpc
