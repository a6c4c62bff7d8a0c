// A program linked with the program side and liblogging.so alone starts the library, writes
// its main channel's numbered gzip files and stops.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "logging/testing/log_files.h"

namespace Logging {
namespace {

TEST(LinkedProgram, StartsLogsToItsNumberedGzipFilesAndStops) {
  Testing::TempFolder folder;
  const std::string output = Testing::Run(std::string(LOGGING_LINKED_PROGRAM) + " " + folder.Path());
  EXPECT_NE(output.find("library="), std::string::npos) << output;
  EXPECT_NE(output.find("liblogging.so"), std::string::npos)
      << "the flat interface comes from the shared library: " << output;
  EXPECT_NE(output.find("cookie=set\n"), std::string::npos) << output;
  EXPECT_NE(output.find("stopped\n"), std::string::npos) << output;
  bool whole = false;
  const std::string text = Testing::Unzip(folder / "linked.0.log.gz", whole);
  EXPECT_TRUE(whole) << "every member inflates";
  for (const char* line : {"line 1 from the linked program", "line 3 from the linked program", "traced"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
  EXPECT_FALSE(Testing::Exists(folder / "linked.1.log.gz"));
}

}  // namespace
}  // namespace Logging
