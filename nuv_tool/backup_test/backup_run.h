// The backup test for one data center: one run per connection count, cancelled by Ctrl+C
// through a callback of its own while it runs.
#pragma once

#include "nuv_tool/backup_test/settings.h"
#include "nuv_tool/session/records.h"
#include "nuv_tool/session/session.h"

namespace BackupTest {

// A Common::Error of a run propagates; a cancelled test returns success false with the text
// "Test cancelled by user".
Result RunBackupTest(const CertificateResult& certificate, const DataCenterInfo& dataCenter,
                     NuvSession::Session& session, const Config& config, ProgressCallback progress);

}  // namespace BackupTest
