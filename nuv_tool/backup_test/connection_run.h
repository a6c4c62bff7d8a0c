// One measurement of the backup test for one connection count: generated data written as one
// archive item through one writer, then read back by n readers from a second client, both
// phases timed; the test archive is removed afterwards (and on every failure).
#pragma once

#include "nuv_tool/backup_test/settings.h"
#include "nuv_tool/session/records.h"
#include "nuv_tool/session/session.h"
#include "standin/strata3/strata3.h"

namespace BackupTest {

// Throws Common::Error 200 to 214 (after the clean-up); the data-center record is not used.
ConnectionTestResult RunSingleConnectionTest(const CertificateResult& certificate, const DataCenterInfo& dataCenter,
                                             NuvSession::Session& session, unsigned maxConnections,
                                             const Config& config, ProgressCallback progress);

// The write phase on an archive opened for writing: fills bytesWritten, writeTimeMs and
// writeSpeedMbps.
void RunWriteTest(remote_archive* archive, const Config& config, unsigned maxConnections,
                  const ProgressCallback& progress, ConnectionTestResult& result);

// The read phase on an archive opened for reading; readSize is what the write phase wrote, used
// when the item reports no stream size. Fills bytesRead, readTimeMs and readSpeedMbps.
void RunReadTest(remote_archive* archive, const Config& config, unsigned maxConnections, uint64_t readSize,
                 const ProgressCallback& progress, ConnectionTestResult& result);

}  // namespace BackupTest
