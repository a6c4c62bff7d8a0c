/*
 * Checks that callers racing for the first call get one and the same process, that it stays usable
 * after the initializer's tear-down, and that a traced error reaches the registered error callback
 * with its level and code. Of the three callbacks installed, OnError alone records, into g_seen,
 * which the test reads straight after the call.
 */
#include "standin/strata3/adapter/strata3_adapter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<std::pair<Common::EventLevel, unsigned>> g_seen;

void OnText(Common::EventLevel, unsigned, unsigned, const unsigned short*) {}
void OnFields(Common::EventLevel, unsigned, unsigned, const unsigned short*, const EventField*, int) {}
void OnError(Common::EventLevel level, const Common::Error& e) { g_seen.emplace_back(level, e.Code()); }

TEST(Strata3Adapter, OneDefaultProcessForEveryCaller) {
  pylon_process* p = nullptr;
  std::vector<std::thread> threads;
  std::vector<pylon_process*> got(8);
  // Each thread writes its own slot, so the vector needs no lock; the joins come before the slots
  // are read.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = Strata3_GetDefaultPylonProcess(); });
  for (auto& t : threads) t.join();
  p = got[0];
  ASSERT_NE(nullptr, p);
  for (auto* q : got) EXPECT_EQ(p, q);
  {
    char* argv[] = {nullptr};
    Strata3::ApplicationPylonInitializer init(0, argv);
    init.InitializeLogging();
    EXPECT_EQ(0, Strata3_StartPylonEventloop());
  }
  // The process outlives the tear-down: late releases still run on it.
  EXPECT_EQ(p, Strata3_GetDefaultPylonProcess());
  EXPECT_EQ(0, pylon_move_to_coroutine(p));
  pylon_move_from_coroutine();
  EXPECT_EQ(-PYLON_EINVAL, Strata3_QuarryClientSetEreqStat(nullptr));
}

TEST(Strata3Adapter, TraceErrorRaisesAnEvent) {
  Common::AddEventFunc(OnText, OnFields, OnError);
  Common::Error e(Common::LineTag{}, 0x40011, "not found");
  Strata3_TraceError(Common::EventLevelWarning, e);
  ASSERT_FALSE(g_seen.empty());
  EXPECT_EQ(Common::EventLevelWarning, g_seen.back().first);
  EXPECT_EQ(0x40011u, g_seen.back().second);
}

}  // namespace
