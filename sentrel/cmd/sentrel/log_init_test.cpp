/*
 * Runs InitLog against a missing folder and then an existing one, and reads the log file back to
 * check the threshold and the order of the fields.
 */
#include "sentrel/cmd/sentrel/log_init.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sentrel/internal/log/log.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::log {
namespace {

TEST(InitLog, MissingFolderFailsAndFileGetsCallerLast) {
  cfg::LogRetention ret{1, 10, 30};
  Err e = InitLog("/nonexistent-sentrel-dir/monitoring.log", ret, false);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("no such file or directory"), std::string::npos);

  testkit::TempDir tmp("sentrel-initlog");
  const std::string& dir = tmp.path();
  ASSERT_FALSE(InitLog(dir + "/monitoring.log", ret, false));
  Root().Debug("not written");
  Root().Info("written", {{"k", 1}});
  // The logger still has the file open, so the line must be readable once Info has returned.
  std::ifstream in(dir + "/monitoring.log");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content.find("not written"), std::string::npos);
  EXPECT_NE(content.find("msg=written k=1 caller=log_init_test.cpp:"), std::string::npos) << content;
  SetOutputs({}, Level::Info);
}

}  // namespace
}  // namespace sentrel::log
