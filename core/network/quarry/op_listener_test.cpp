/*
 * Runs the operation listener against a test storage server and compares what the server recorded
 * with what was called. The fixture supplies the process, a client handle, the listener and a
 * recorder of logged events; each listener test calls Init first with its own time-out. The last
 * two tests cover the helpers the listener's sends depend on, the nested time-out scopes and the
 * move onto a coroutine and back.
 */
#include "core/network/quarry/op_listener.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdio>
#include <string>

#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/request_timeout.h"
#include "core/network/quarry/testing/quarry_test_support.h"
#include "testpeers/storage_server/storage_fixture.h"

namespace {

using testpeers::storage::InCoroutine;
using testpeers::storage::StorageFixture;

// Member order matters: the client is taken from storage, so storage must be declared before it.
// The destructor body runs before the members go, so the handle is given back while the process
// still exists.
struct ListenerFixture : ::testing::Test {
  StorageFixture storage;
  quarry_client* client = InCoroutine(storage.proc, [&] { return storage.Client(); });
  Quarry::QuarryOpListener listener;
  QuarryTesting::EventRecorder events;

  ~ListenerFixture() override {
    InCoroutine(storage.proc, [&] { quarry_client_put(client); });
  }
};

TEST_F(ListenerFixture, BeginsAndSuccessesPairUp) {
  listener.Init(storage.proc, client, 5000);
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events[0].text, "QuarryOpListener::Init Timeout: 5000");
  EXPECT_EQ(events.events[0].module, 515u);
  EXPECT_EQ(events.events[0].level, Common::EventLevelInformation);

  listener.Succeeded();  // nothing begun: nothing sent
  EXPECT_EQ(storage.server->OperationsSucceeded(), 0u);

  listener.BackupDiskBegin();
  // A second begin before any success: the server records both, yet only one success may follow.
  listener.RestoreAppFromDiskBegin();
  listener.Succeeded();
  listener.Succeeded();  // the one success was sent already
  EXPECT_EQ(storage.server->OperationsBegun(), (std::vector<uint32_t>{1, 0x104}));
  EXPECT_EQ(storage.server->OperationsSucceeded(), 1u);
  char expected[128];
  // The event prints the code in decimal, and 0x104 is 260.
  std::snprintf(expected, sizeof expected, "quarry_client_operation_begin op: 260 quarry_client: %p",
                static_cast<void*>(client));
  bool found = false;
  // Other notices are recorded too, so the text is looked for at any position.
  for (const auto& e : events.events) found = found || e.text == expected;
  EXPECT_TRUE(found) << expected;
}

TEST_F(ListenerFixture, EveryOperationSendsItsCode) {
  listener.Init(storage.proc, client, 5000);
  listener.BackupDiskBegin();
  listener.BackupFilesBegin();
  listener.RestoreDiskBegin();
  listener.RestoreFilesBegin();
  listener.RestoreFilesFromDiskBegin();
  listener.RestoreAppFromDiskBegin();
  EXPECT_EQ(storage.server->OperationsBegun(), (std::vector<uint32_t>{1, 2, 0x101, 0x102, 0x103, 0x104}));
}

TEST_F(ListenerFixture, SysInfoSendsCompactJsonAndThrowsOnFailure) {
  listener.Init(storage.proc, client, 5000);
  Json::Value doc;
  doc["os"] = "linux";
  doc["cpus"] = 4;
  listener.SysInfo(doc);
  // The writer puts keys in sorted order, so cpus comes first although os was set first.
  EXPECT_EQ(storage.server->LastSysInfo(), "{\"cpus\":4,\"os\":\"linux\"}");

  // The scripted error 37 is 0x25, which gives the cause code 0x29B0025 below.
  storage.server->Script("sysinfo", {std::chrono::milliseconds(0), 37, false, 1});
  try {
    listener.SysInfo(doc);
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x2032715u);
    EXPECT_EQ(e.Cause().Code(), 0x29B0025u);
    EXPECT_STREQ(e.Cause().GetAString("function"), "quarry_sysinfo");
  }
}

TEST_F(ListenerFixture, NoticesAreBoundedByTheTimeOut) {
  listener.Init(storage.proc, client, 200);
  // The server's answer is held back for 10 s, far beyond the listener's 200 ms, so the call can
  // only end by its time-out.
  storage.server->Script("sysinfo", {std::chrono::milliseconds(10000), 0, false, 1});
  const auto start = std::chrono::steady_clock::now();
  try {
    listener.SysInfo(Json::Value("x"));
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Cause().Code(), 0x29B0000u + 60);
  }
  // The 200 ms time-out, with room for a thread stalled by a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST(RequestTimeout, NestedScopesRestoreTheirContexts) {
  pylon_process* proc = pylon_process_alloc("timeout-test");
  InCoroutine(proc, [&] {
    // With no time-out scope open, the remaining time reads as -1.
    EXPECT_EQ(pylon_co_ctx_remaining_ms(), -1);
    {
      Quarry::File::RequestTimeout outer(10000);
      const int64_t outerLeft = pylon_co_ctx_remaining_ms();
      EXPECT_GT(outerLeft, 9000);
      {
        Quarry::File::RequestTimeout inner(50);
        EXPECT_LE(pylon_co_ctx_remaining_ms(), 50);
        // The 200 ms sleep is cut short by the 50 ms limit and reports it as a negative code.
        EXPECT_EQ(pylon_co_sleep(200), -PYLON_ETIMEDOUT);
      }
      // Only the inner scope ran out. The outer one has lost about 50 of its 10000 ms and must not
      // look expired.
      EXPECT_GT(pylon_co_ctx_remaining_ms(), 9000);
      EXPECT_EQ(pylon_co_ctx_check(), 0);
      {
        // Zero and negative values set no limit of their own, so the outer deadline still shows
        // through.
        Quarry::File::RequestTimeout none(0);
        EXPECT_GT(pylon_co_ctx_remaining_ms(), 9000);
      }
      {
        Quarry::File::RequestTimeout negative(-5);
        EXPECT_GT(pylon_co_ctx_remaining_ms(), 9000);
      }
    }
    EXPECT_EQ(pylon_co_ctx_remaining_ms(), -1);
  });
  pylon_process_free(proc);
}

TEST(OnCoroutine, MovesBackWhenTheCallThrows) {
  pylon_process* proc = pylon_process_alloc("calling-rule-test");
  EXPECT_THROW(Quarry::OnCoroutine(proc, [&]() -> int { throw Common::Error(COMMON_LINE_TAG, 7); }), Common::Error);
  // A null coroutine means that the thread has left the process again; without the move back on a
  // throw it would still be set.
  EXPECT_EQ(__pylon_thread_tls.co, nullptr);
  // A second call shows that the process can still be entered after the throw, and that the
  // callable does run on a coroutine.
  EXPECT_EQ(Quarry::OnCoroutine(proc, [] { return __pylon_thread_tls.co != nullptr; }), true);
  pylon_process_free(proc);
}

}  // namespace
