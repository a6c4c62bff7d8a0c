#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/common/mutex.h"
#include "core/network/ssl/ssl_context.h"
#include "platform/common/operation.h"
#include "xml_rpc/transport/connection.h"

namespace Common {
class Uri;
}

namespace Ostro::Rpc {

// The connection controller under the request poster: one HTTP POST per request over a
// persistent connection kept per host and port between calls. A watchdog per host and port
// closes and forgets the connection a fixed delay after the latest post to it began. All posts
// of the process are serialized by one lock.
//
// Each watchdog is one single-thread executor per host and port that lives as long as the
// controller; a post moves its deadline instead of replacing it, and its one pending stop
// operation, when it comes due early, waits again for the rest. Replacing the executor at
// every post would start and join two threads per request.
class UlxrController {
 public:
  using Key = std::pair<std::string, unsigned int>;
  static constexpr long long kWatchdogDelayMs = 90000;
  static constexpr unsigned int kConnectionTimeoutSeconds = 30;

  static UlxrController& InitUlxrController();

  UlxrController();
  ~UlxrController();
  UlxrController(const UlxrController&) = delete;
  UlxrController& operator=(const UlxrController&) = delete;

  // The reply body; an empty text without traffic once the controller is stopping.
  std::string MsgPost(const std::string& request, const Common::Uri& uri, const Ssl::ContextPtr& context);
  // Arms the key's watchdog; false only when stopping.
  bool AddConnectionImpl(const std::shared_ptr<XmlRpc::Connection>& connection, const Key& key, long long delayMs);
  // Closes and forgets the key's connection unless a post is in progress (watchdog thread);
  // false when a post was in progress.
  bool StopConnection(const Key& key);
  static void Stop(const std::weak_ptr<XmlRpc::Connection>& connection);
  void StopAll();

  // The watchdog delay of later posts; tests shorten it.
  void SetWatchdogDelayMs(long long delayMs) { watchdogDelayMs_.store(delayMs); }

 private:
  struct HttpClientHolder;
  class HttpStopOperation;
  struct Watchdog {
    std::shared_ptr<SimpleAsyncExecutor> executor;
    long long deadlineNs = 0;  // steady clock
    bool pending = false;      // a stop operation is queued
  };
  // Runs on the watchdog's thread: closes the connection when its deadline has passed, else
  // waits again for the rest.
  void WatchdogDue(const Key& key);

  Mutex connectionsLock_;
  std::map<Key, std::weak_ptr<XmlRpc::Connection>> connections_;
  Mutex executorsLock_;
  std::map<Key, Watchdog> executors_;
  Mutex postLock_;
  std::map<Key, std::vector<std::shared_ptr<HttpClientHolder>>> cache_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> watchdogDelayMs_{kWatchdogDelayMs};
};

// InitUlxrController().MsgPost(...).
std::string PerformMsgPost(const std::string& request, const Common::Uri& uri, const Ssl::ContextPtr& context);

}  // namespace Ostro::Rpc
