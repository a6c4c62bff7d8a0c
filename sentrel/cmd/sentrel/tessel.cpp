// The agent hookup: connect the agent client and its request sender, ask whether the local
// protection service is one of the agent's units, and announce where the service listens.

#include <cctype>
#include <chrono>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/http/tessender/tessender.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/jex/client.h"

namespace sentrel::app {
namespace {

struct Unit {
  std::string name;
};

constexpr const char* kProtectionServiceUnit = "kestrix-protect-service";

}  // namespace
}  // namespace sentrel::app

template <>
struct sentrel::jsonx::Fields<sentrel::app::Unit> {
  static constexpr auto list = std::make_tuple(F("name", &sentrel::app::Unit::name));
};

namespace sentrel::app {

Err App::initTesselClient() {
  log::Root().Info("Initializing tessel client...");
  jex::UnitEnvironment env = jex::UnitEnv();
  auto client = jex::Connect(env.agentLocation, std::make_shared<jex::AuthSharedKeypair>(),
                             {jex::ClientRequestTimeout(std::chrono::seconds(5))});
  if (!client) return Err::Wrap("failed to connect jex", client.error());
  tesClient = std::make_shared<jex::Client>(std::move(*client));
  tesSender = std::make_shared<tessender::TESSender>(*tesClient);
  tokenVerifier = tesClient;
  log::Root().Info("Tessel client is initialized");
  return {};
}

Result<bool> App::isQRXInstalled() {
  // Development mode without the agent: nothing to ask, so the protection service counts as
  // absent.
  if (!tesSender) return false;
  auto resp = tesSender->Send("GET", "/api/agent/v1/units", std::nullopt);
  if (!resp) return resp.error();
  auto body = httpx::ReadAll(*resp->body);
  if (Err e = resp->body->Close()) log::Root().Warn("Failed to close response body", {{"error", e}});
  if (resp->status == 200) {
    if (!body) return Err::Wrap("failed to parse GET units", body.error());
    auto units = jsonx::Decode<std::vector<Unit>>(*body);
    if (!units) return Err::Wrap("failed to parse GET units", units.error());
    for (const auto& u : *units)
      if (u.name == kProtectionServiceUnit) return true;
    return false;
  }
  if (!body || body->empty()) return Errorf("unexpected response code: {}", resp->status);
  return Errorf("unexpected response code: {}. body: {}", resp->status, *body);
}

std::string AnnouncedHost(const std::string& listenAddress) {
  std::string host, port;
  if (http::SplitHostPort(listenAddress, host, port)) return "localhost";
  if (host.empty()) return "localhost";
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) {
    // A name: the agent resolves it as the listener did; "localhost" stays as it is.
    std::string lower = host;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower == "localhost" ? "localhost" : host;
  }
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = ip.to_v6().to_v4();
  // Every address, or the loopback address localhost names: "localhost" reaches it.
  if (ip.is_unspecified()) return "localhost";
  if (ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::loopback()) return "localhost";
  if (ip.is_v6() && ip.to_v6() == boost::asio::ip::address_v6::loopback()) return "localhost";
  return ip.is_v6() ? "[" + host + "]" : host;
}

void App::notifyTessel() {
  if (dev) {
    log::Root().Info("Will not notify tessel in dev mode");
    return;
  }
  while (listenPort.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int port = listenPort.load();
  for (;;) {
    Err e = tesClient ? tesClient->NotifyReady(AnnouncedHost(srv->Address()), port)
                      : Err::New("agent client not connected");
    if (!e) break;
    log::Root().Error("Failed to notify tessel", {{"error", e}, {"retry in", notifyRetry}});
    std::this_thread::sleep_for(notifyRetry);
  }
  log::Root().Info("Tessel NotifyReady succeeded", {{"listen port", port}});
}

}  // namespace sentrel::app
