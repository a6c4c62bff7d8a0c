#pragma once
// The backup test's runs against a storage server, logging through the real library into a
// folder of the test's own (the phase threads log beside the run's thread).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/testing/temp_folder.h"
#include "nuv_tool/backup_test/testing/backup_storage.h"
#include "nuv_tool/log/nuv_log.h"
#include "nuv_tool/session/session.h"

namespace BackupTesting {

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NuvLog::Initialize(false, temp_ / "logs", NuvLog::GivenFolder));
    storage_ = std::make_unique<BackupStorage>(temp_.Path());
    dataCenter_.id = 1;
    dataCenter_.name = Common::ToString("Frankfurt");
  }
  void TearDown() override {
    storage_.reset();
    NuvLog::Shutdown();
  }

  // "nuv_event_" or "nuv_detail_".
  std::string Log(const std::string& stem) const {
    return ReadAll(temp_ / ("logs/" + stem + NuvLog::GetLogTimestamp() + ".log"));
  }
  bool Logged(const std::string& stem, const std::string& text) const {
    return Log(stem).find(text) != std::string::npos;
  }

  CommonTesting::TempFolder temp_;
  std::unique_ptr<BackupStorage> storage_;
  NuvSession::Session session_;
  DataCenterInfo dataCenter_;
};

}  // namespace BackupTesting
