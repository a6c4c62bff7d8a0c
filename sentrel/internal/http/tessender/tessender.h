#pragma once
// The agent request sender: JSON requests to the agent (and through it to the services it
// relays) over the service's agent client, one at a time, with two recovery rules: after a
// refused token it connects anew once, and after a 502 that the agent reports as a closed
// idle connection it tries again, up to 10 times, 500 ms apart.

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/httpx/message.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/jex/client.h"

namespace sentrel::tessender {

// What a request carries: bytes sent unchanged, or a value encoded as JSON. `typeName`
// names the value in error texts.
struct BodyValue {
  std::string typeName;
  nlohmann::ordered_json value;
  std::optional<std::string> bytes;

  static BodyValue Bytes(std::string b) { return BodyValue{"[]byte", nullptr, std::move(b)}; }
  static BodyValue JSON(std::string type, nlohmann::ordered_json v) {
    return BodyValue{std::move(type), std::move(v), {}};
  }
  // The value as a source-like literal, e.g. state{enabled:true, count:3}.
  std::string Literal() const;
};

class TESSender {
 public:
  using Reconnect = std::function<Result<jex::Client>()>;
  using Exit = std::function<void(int code)>;

  explicit TESSender(jex::Client client);
  // For tests: how to connect anew, how to end the process, the wait between 502 retries.
  TESSender(jex::Client client, Reconnect reconnect, Exit exit, std::chrono::milliseconds retryWait);

  Result<httpx::Response> Send(const std::string& method, const std::string& path,
                               const std::optional<BodyValue>& body);
  Result<httpx::Response> SendWithHeaders(const std::string& method, const std::string& path,
                                          const std::optional<BodyValue>& body, const httpx::Headers* extra);
  // A fresh authorization value on every call; the scope texts are ignored.
  Result<std::string> AuthToken(const std::vector<std::string>& scopes = {});

 private:
  jex::Outcome send(const jex::Client& c, const std::string& method, const std::string& path,
                    const std::optional<BodyValue>& body);
  bool needRetry502(httpx::Response& resp, std::string& text);

  // Replaced by the client of a successful reconnection; guarded by clientMutex_.
  jex::Client client_;
  std::mutex clientMutex_;
  Reconnect reconnect_;
  Exit exit_;
  std::chrono::milliseconds retryWait_;
};

}  // namespace sentrel::tessender
