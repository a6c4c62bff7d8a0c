#include "core/network/quarry/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/network/quarry/testing/quarry_test_support.h"

// A program of its own: the trace level is read once per process, so nothing else may trace
// before these tests set the variable.
namespace {

TEST(QuarryTrace, LevelComesFromTheVariableExactly) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {{"debug", 1}, {"info", 2}, {"Debug", 0}, {"INFO", 0}, {"", 0}, {"debug ", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      setenv("QRY_TRACE_LEVEL", c.value, 1);
    else
      unsetenv("QRY_TRACE_LEVEL");
    EXPECT_EQ(Quarry::GetTraceLevel(), c.level);
  }
  unsetenv("QRY_TRACE_LEVEL");
}

TEST(QuarryTrace, LinesAreCutAtTheBufferAfterTheirPrefix) {
  // The only test of this program that traces: the level is read once, here.
  setenv("QRY_TRACE_LEVEL", "info", 1);
  QuarryTesting::EventRecorder events;
  Common::LineTag tag{1, "dir/file.cpp", "f", 42};
  Quarry::Trace(tag, "open %s: %d", "/a", 5);
  const std::string longText(5000, 'x');
  Quarry::Trace(tag, "%s", longText.c_str());
  ASSERT_EQ(events.events.size(), 2u);
  EXPECT_EQ(events.events[0].text, "dir/file.cpp:42: open /a: 5");
  EXPECT_EQ(events.events[0].level, Common::EventLevelInformation);
  EXPECT_EQ(events.events[0].module, 515u);
  EXPECT_EQ(events.events[1].text.size(), 4095u);
  EXPECT_EQ(events.events[1].text.substr(0, 18), "dir/file.cpp:42: x");
  setenv("QRY_TRACE_LEVEL", "", 1);
  Quarry::Trace(tag, "still traced");  // the level does not change after its first reading
  EXPECT_EQ(events.events.size(), 3u);
  unsetenv("QRY_TRACE_LEVEL");
  EXPECT_EQ(Quarry::FormatString("%s", longText.c_str()).size(), 4095u);
  EXPECT_EQ(Quarry::FormatString("%d-%s", 7, "a"), "7-a");
}

}  // namespace
