// What a backup-test run holds on the storage: a client made from the session's certificate,
// the account's top directory as an archive-I/O directory, the test archive, and a guard that
// deletes the archive when a phase did not end normally. Everything runs on the run's thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "core/common/string.h"
#include "core/network/quarry/client.h"
#include "nuv_tool/session/session.h"
#include "standin/strata3/strata3.h"

namespace BackupTest {

inline constexpr const char* kArchiveName = "nuv_backuptest.hbkx";

// A client for the storage address (host, and port or 44445) with the certificate file's
// certificate and key and the session's time-outs. Throws Common::Error 200, and
// std::invalid_argument or std::out_of_range for a port that is no number or past 65535. The
// connection count is only logged: the client keeps the storage library's own limit.
std::shared_ptr<Quarry::Client> CreateStorageClient(const Common::String& certificatePath,
                                                    const Common::String& storageAddress, unsigned maxConnections,
                                                    NuvSession::Session& session);

// The archive-I/O directory of the account's top directory; the caller puts it. Throws 201.
ar_io_dir* OpenStorageDirectory(const std::shared_ptr<Quarry::Client>& client);

// Owns one allocated archive: releasing closes it (when it was opened) and frees it.
class ArchiveGuard {
 public:
  ArchiveGuard() = default;
  explicit ArchiveGuard(remote_archive* archive) : archive_(archive) {}
  ArchiveGuard(ArchiveGuard&& other) noexcept;
  ArchiveGuard& operator=(ArchiveGuard&& other) noexcept;
  ~ArchiveGuard() { Release(); }

  remote_archive* Get() const { return archive_; }
  void MarkOpened() { opened_ = true; }
  void Release();

 private:
  remote_archive* archive_ = nullptr;
  bool opened_ = false;
};

// The archive named in `dir`, opened in `mode`. Level, deduplication and auto-commit (off) are
// set only for a writing open. Throws 202 and 203.
ArchiveGuard OpenArchive(ar_io_dir* dir, const char* name, ar_io_mode_t mode, int compressionLevel, bool dedup);

// Owns one archive-I/O directory.
class ArIoDirGuard {
 public:
  explicit ArIoDirGuard(ar_io_dir* dir) : dir_(dir) {}
  ~ArIoDirGuard() { Release(); }
  ArIoDirGuard(const ArIoDirGuard&) = delete;
  ArIoDirGuard& operator=(const ArIoDirGuard&) = delete;

  ar_io_dir* Get() const { return dir_; }
  void Release();

 private:
  ar_io_dir* dir_;
};

// Deletes the test archive once; a failure is only logged.
void DeleteArchive(ar_io_dir* dir) noexcept;

// Deletes the archive when destroyed armed: an error or a cancellation left the phase. Storage
// that has just failed often recovers within seconds, so the delete is tried three times after
// growing pauses before the archive is given up and named in the log.
class ArchiveCleanupGuard {
 public:
  ArchiveCleanupGuard(ar_io_dir* dir, Common::String archiveName,
                      std::initializer_list<unsigned> pausesMs = {500, 2000, 5000})
      : dir_(dir), archiveName_(std::move(archiveName)), pausesMs_(pausesMs) {}
  ~ArchiveCleanupGuard();
  ArchiveCleanupGuard(const ArchiveCleanupGuard&) = delete;
  ArchiveCleanupGuard& operator=(const ArchiveCleanupGuard&) = delete;

  void Dismiss() { dismissed_ = true; }

 private:
  ar_io_dir* dir_;
  Common::String archiveName_;
  std::vector<unsigned> pausesMs_;
  bool dismissed_ = false;
};

}  // namespace BackupTest
