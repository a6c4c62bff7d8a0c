#pragma once
// The speedtest command as a run uses it: signed in at the account service's peer, one data
// center (id 1, "Sandbox") whose cached certificate is the storage server peer's account, and
// both peers' CAs as the system's roots.

#include <memory>

#include "nuv_tool/speed_test/testing/speed_storage.h"
#include "nuv_tool/tool/speed_test_command.h"
#include "nuv_tool/tool/testing/tool_fixture.h"

namespace NuvTesting {

class SpeedFixture : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    storage_.TrustAlso(Certificates().CaFile());
    SignIn();
    DataCenterInfo sandbox;
    sandbox.id = 1;
    sandbox.name = U("Sandbox");
    session_->SetDataCenters({sandbox});
    session_->AddCertificate(1, storage_.Certificate());
    command_ = std::make_unique<SpeedTestCommand>(*session_, *ops_);
  }

  void TearDown() override {
    command_.reset();
    ToolFixture::TearDown();
  }

  SpeedTesting::SpeedStorage storage_;
  std::unique_ptr<SpeedTestCommand> command_;
};

}  // namespace NuvTesting
