/*
 * Checks the path from a streamed statement through its delivery function and Log to the recording
 * double. The double's record is shared, so the tests that read it reset it first.
 */
#include "core/common/log_stream.h"

#include <gtest/gtest.h>

#include "core/common/error_text.h"
#include "core/common/events.h"
#include "core/common/testing/logging_double.h"

namespace {

// A delivery function as the layers above write them: their own site tag, "%s" and the line.
void Deliver(const std::string& line) {
  // Filled by the macro below, so the recorded function is Deliver, not the test.
  _log_line_tag tag;
  Log(*OSTRO_LOG_LINE_TAG(tag), Common::EventLevelWarning, "net", "%s", line.c_str());
}

TEST(LogStatement, DeliversOneLineThroughPercentS) {
  LoggingDouble::Reset();
  const Common::Error error({0x10, "x.cpp", "F", 3}, 0x20, "bad");
  const Common::String wide = Common::ToString("caf\xC3\xA9");
  // The temporary ends with this statement, so delivery is done before the record is read. The
  // bare percent sign would start a conversion if the line were used as a format.
  Ostro::LogStreamWrapper(Deliver) << "100% of " << 3 << ' ' << std::string("n") << " " << wide << " " << error;
  const auto& calls = LoggingDouble::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].format, "%s");
  EXPECT_EQ(calls[0].message, "100% of 3 n caf\xC3\xA9 " + Common::ToStdString(error));
  EXPECT_EQ(calls[0].channel, "net");
  EXPECT_EQ(calls[0].level, 3);
  EXPECT_NE(calls[0].file.find("log_stream_test.cpp"), std::string::npos);
  EXPECT_NE(calls[0].function.find("Deliver"), std::string::npos);
  EXPECT_GT(calls[0].line, 0);
}

TEST(LogStatement, LogPassesItsArgumentsThrough) {
  LoggingDouble::Reset();
  _log_line_tag tag{"f.cpp", "void g()", 12};
  Log(tag, 1, nullptr, "%d-%s", 7, "x");
  const auto& calls = LoggingDouble::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].channelWasNull);
  EXPECT_EQ(calls[0].message, "7-x");
  EXPECT_EQ(calls[0].file, "f.cpp");
  EXPECT_EQ(calls[0].function, "void g()");
  EXPECT_EQ(calls[0].line, 12);
}

TEST(LogStatement, AnEmptyStatementStillDeliversOnce) {
  int delivered = 0;
  // Preset to a non-empty text, so that delivery of an empty line shows.
  std::string seen = "x";
  {
    // The inner block ends the named statement before the checks.
    Ostro::LogStreamWrapper statement([&](const std::string& line) {
      ++delivered;
      seen = line;
    });
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(seen, "");
}

}  // namespace
