// The agent hookup: connect the agent client and its request sender, ask whether the local
// protection service is one of the agent's units, and announce where the service listens.

#include <chrono>
#include <thread>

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

void App::notifyTessel() {
  if (dev) {
    log::Root().Info("Will not notify tessel in dev mode");
    return;
  }
  while (listenPort.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int port = listenPort.load();
  for (;;) {
    Err e = tesClient ? tesClient->NotifyReady("localhost", port) : Err::New("agent client not connected");
    if (!e) break;
    log::Root().Error("Failed to notify tessel", {{"error", e}, {"retry in", notifyRetry}});
    std::this_thread::sleep_for(notifyRetry);
  }
  log::Root().Info("Tessel NotifyReady succeeded", {{"listen port", port}});
}

}  // namespace sentrel::app
