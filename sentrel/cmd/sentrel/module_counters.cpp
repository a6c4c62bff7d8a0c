// The counters step of the module table.

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/httpx/message.h"
#include "sentrel/internal/av/counters/manager.h"
#include "sentrel/internal/av/scan/manager.h"
#include "sentrel/internal/http/tessender/tessender.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/quarantine/manager.h"

namespace sentrel::app {
namespace {

// The agent request sender as the counters poll through it: the reply is read whole and its
// body closed here.
class CountersSender : public counters::Sender {
 public:
  explicit CountersSender(std::shared_ptr<tessender::TESSender> s) : s_(std::move(s)) {}
  Result<counters::Response> Send(const std::string& method, const std::string& path,
                                  const std::string& body) override {
    auto resp = s_->Send(method, path, tessender::BodyValue::Bytes(body));
    if (!resp) return resp.error();
    counters::Response out;
    out.status = resp->status;
    auto text = httpx::ReadAll(*resp->body);
    if (Err e = resp->body->Close()) log::Root().Error("failed to close response body", {{"error", e}});
    if (!text) return text.error();
    out.body = std::move(*text);
    return out;
  }

 private:
  std::shared_ptr<tessender::TESSender> s_;
};

}  // namespace

Result<ModuleStep> App::initCountersModule() {
  // Built after the scan and quarantine modules, whose queues it drains.
  std::shared_ptr<counters::Sender> sender;
  if (tesSender) sender = std::make_shared<CountersSender>(tesSender);
  auto m = counters::Manager::NewManager(dev, authRouter, sender, scanManager->Store(), scanManager->ScanCompleted(),
                                         quarantineManager->GetAddedToQuarantineSignal());
  if (!m) return m.error();
  countersManager = *m;
  return ModuleStep{[m = *m](sync::Latch& exit) { m->Loop(exit); }};
}

}  // namespace sentrel::app
