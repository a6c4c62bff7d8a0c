#include "mac_helper_tool/tool/observer_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mac_helper_tool/protocol/helper_protocol.h"
#include "standin/xpc/listener.h"
#include "standin/xpc/testing/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Xpc::Value;

// Observers over real connections: one stays, one's connection has ended. The relay counts
// only the observer it could send the event to.
TEST(ObserverTable, AnObserverTheEventCannotBeSentToIsNotCountedAsReached) {
  XpcTest::TempFolder dir;
  std::atomic<int> received{0};
  auto listener = Xpc::Listener::ForSocketPath(dir / "observers.sock", 0600);
  listener->SetDelegate([&](const std::shared_ptr<Xpc::Connection>& c) {
    auto table = std::make_shared<Xpc::MethodTable>();
    table->On(Harbrix::Method::kDidReceiveUpdateEvent, [&](Xpc::Values&, Xpc::ReplyHandle) { received.fetch_add(1); });
    c->SetExportedInterface(Harbrix::UpdateEventObserverProtocol());
    c->SetExportedObject(table);
    return true;
  });
  std::string error;
  ASSERT_TRUE(listener->Resume(error)) << error;
  auto connect = [&] {
    auto c = Xpc::Connection::ToSocketPath(listener->Path(), false);
    c->SetRemoteInterface(Harbrix::UpdateEventObserverProtocol());
    c->Resume();
    return c;
  };
  auto live = connect(), ended = connect();
  Harbrix::ObserverTable table([](pid_t) { return false; });
  table.Register(501, 100, {"viewer", live->RemoteObjectProxy()});
  table.Register(501, 200, {"main", ended->RemoteObjectProxy()});
  ended->Invalidate();

  EXPECT_EQ(table.Notify(501, "browseCompleted", Value::MakeDictionary({})), 1u);
  for (int i = 0; i < 5000 && received.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(received.load(), 1);
  // Delivery failures do not unregister: only a process found gone is removed.
  EXPECT_EQ(table.CountFor(501), 2u);
  live->Invalidate();
}

}  // namespace
