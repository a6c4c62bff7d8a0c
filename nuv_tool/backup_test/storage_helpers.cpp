/*
 * Connects a backup-test run to its storage and hands out the archive objects it works with. The
 * client comes first, the directory handle is taken from that client's home directory, and
 * archives are then opened in and deleted from that directory. Setup failures found here are
 * thrown under the codes 200 to 203, with the underlying error attached where there is one. The
 * release and delete paths do not throw their failures, because they also run while another error
 * is leaving the run.
 */
#include "nuv_tool/backup_test/storage_helpers.h"

#include <stdexcept>
#include <string>

#include "core/common/line_tag.h"
#include "core/common/thread.h"
#include "core/network/quarry/dir.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/resizer/strata3/error_conversion.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/storage/storage_client.h"
#include "standin/strata3/adapter/strata3_adapter.h"

namespace BackupTest {

namespace {

// The header promises these numbers to callers and the tests compare some of them, so the values
// are part of the interface.
constexpr unsigned kClientFailed = 200;
constexpr unsigned kDirectoryFailed = 201;
constexpr unsigned kArchiveUnavailable = 202;
constexpr unsigned kArchiveOpenFailed = 203;

// A cause that reports success is left out, as when the ioctl stores no error but yields no handle
// either.
Common::Error Failure(Common::LineTag tag, unsigned code, const char* text, const Common::Error& cause) {
  Common::Error error(tag, code, text);
  if (!cause.IsSuccess()) error.AddSuberror(cause);
  return error;
}

// The one place the run builds a storage client for a fixed endpoint.
std::shared_ptr<Quarry::Client> MakeClient(const Quarry::EndpointConfig& endpoint,
                                           const Network::CertificateObject& certificate,
                                           const Quarry::Settings& settings) {
  return Quarry::Client::Make(endpoint, certificate, settings);
}

}  // namespace

std::shared_ptr<Quarry::Client> CreateStorageClient(const Common::String& certificatePath,
                                                    const Common::String& storageAddress, unsigned maxConnections,
                                                    NuvSession::Session& session) {
  std::unique_ptr<Network::CertificateObject> certificate;
  Common::Error opened;
  // Loading can fail by throwing, by returning an error or by leaving the pointer null. All three
  // end as code 200, and the null check has to come before the certificate is dereferenced for the
  // client.
  try {
    opened = NuvStorage::LoadCertificateFile(certificatePath, certificate);
  } catch (const Common::Error& cause) {
    throw Failure(COMMON_LINE_TAG, kClientFailed, "Failed to load certificate", cause);
  }
  if (!opened.IsSuccess()) throw Failure(COMMON_LINE_TAG, kClientFailed, "Failed to open certificate file", opened);
  if (certificate == nullptr) throw Common::Error(COMMON_LINE_TAG, kClientFailed, "Failed to load certificate");

  // With its port: the host alone would send the client to the library's default port, where a
  // data center on another port does not listen.
  const std::string endpoint = NuvStorage::SplitStorageAddress(storageAddress).Address();
  NUV_DETAIL(Information, "BackupTest: Creating client for " << endpoint << " with MaxConnections=" << maxConnections
                                                             << ", timeouts=" << session.GetReadWriteTimeoutMs() / 1000
                                                             << "s");

  Quarry::Settings settings = NuvStorage::DefaultStorageSettings();
  // Only these two time-outs come from the session; the rest of the settings keep their defaults.
  settings.timeouts.readWriteTimeoutMs = session.GetReadWriteTimeoutMs();
  settings.timeouts.openCloseTimeoutMs = session.GetOpenCloseTimeoutMs();
  std::shared_ptr<Quarry::Client> client;
  try {
    client = MakeClient(Quarry::EndpointConfig{endpoint}, *certificate, settings);
  } catch (const Common::Error& cause) {
    throw Failure(COMMON_LINE_TAG, kClientFailed, "Failed to create Quarry client", cause);
  }
  if (client == nullptr) throw Common::Error(COMMON_LINE_TAG, kClientFailed, "Failed to create Quarry client");
  return client;
}

// The home object is destroyed on return, while the handle passes to the caller, who then owes it
// one remote_dir_put.
ar_io_dir* OpenStorageDirectory(const std::shared_ptr<Quarry::Client>& client) {
  std::unique_ptr<Quarry::File::Dir> home(client->OpenHome());
  if (home == nullptr || home->StoredError().Code() != 0) {
    throw Common::Error(COMMON_LINE_TAG, kDirectoryFailed, "Failed to open home directory");
  }
  Quarry::IoctlArchiveDir request;
  home->IOCTL(request.head);
  if (home->StoredError().Code() != 0 || request.handle == nullptr) {
    // A handle that arrived together with an error is put here, because after the throw no caller
    // would receive it.
    if (request.handle != nullptr) remote_dir_put(request.handle);
    throw Failure(COMMON_LINE_TAG, kDirectoryFailed, "Failed to get ar_io_dir", home->GetError());
  }
  return request.handle;
}

// The source is emptied so that its destructor releases nothing; otherwise the archive would be
// closed and freed twice.
ArchiveGuard::ArchiveGuard(ArchiveGuard&& other) noexcept : archive_(other.archive_), opened_(other.opened_) {
  other.archive_ = nullptr;
  other.opened_ = false;
}

ArchiveGuard& ArchiveGuard::operator=(ArchiveGuard&& other) noexcept {
  // Without this check a self-move would release the very archive that the guard is meant to keep.
  if (this != &other) {
    Release();
    archive_ = other.archive_;
    opened_ = other.opened_;
    other.archive_ = nullptr;
    other.opened_ = false;
  }
  return *this;
}

// Clearing the pointer makes a second call do nothing, so a caller can release early and still let
// the destructor run. Only an archive whose open succeeded is closed, but an allocated one is
// freed either way.
void ArchiveGuard::Release() {
  if (archive_ == nullptr) return;
  if (opened_) {
    ar_error error{};
    // What a failed close leaves behind is the cleanup guard's to remove.
    static_cast<void>(remote_archive_close(archive_, &error));
  }
  remote_archive_free(archive_);
  archive_ = nullptr;
  opened_ = false;
}

ArchiveGuard OpenArchive(ar_io_dir* dir, const char* name, ar_io_mode_t mode, int compressionLevel, bool dedup) {
  pylon_process* process = Strata3_GetDefaultPylonProcess();
  if (process == nullptr) throw Common::Error(COMMON_LINE_TAG, kArchiveUnavailable, "Failed to get pylon_process");
  remote_archive* archive = remote_archive_alloc(process);
  if (archive == nullptr) throw Common::Error(COMMON_LINE_TAG, kArchiveUnavailable, "Failed to allocate archive");
  // The guard takes the archive straight after allocation, so a failed open below frees it without
  // closing it.
  ArchiveGuard guard(archive);
  // The level is narrowed to eight bits, so only 0 to 255 arrive unchanged; -1 would arrive as
  // 255.
  if (mode != AR_IO_MODE_READ) {
    // A level the library refuses leaves its default; the test still measures a backup.
    static_cast<void>(remote_archive_set_compr_lvl(archive, static_cast<uint8_t>(compressionLevel)));
    static_cast<void>(remote_archive_set_dedup(archive, dedup ? 1 : 0));
    static_cast<void>(archive_set_autocommit(archive, 0));
  }
  ar_error error{};
  const int result = remote_archive_open(archive, dir, name, mode, &error);
  if (result != 0) {
    throw Failure(COMMON_LINE_TAG, kArchiveOpenFailed, "Failed to open archive",
                  Strata3::ToCommonError(COMMON_LINE_TAG, "remote_archive_open", result, name, &error));
  }
  guard.MarkOpened();
  return guard;
}

void ArIoDirGuard::Release() {
  if (dir_ != nullptr) remote_dir_put(dir_);
  dir_ = nullptr;
}

// Works on the fixed archive name only, and the caller must still hold the directory.
void DeleteArchive(ar_io_dir* dir) noexcept {
  try {
    ar_error error{};
    const int result = remote_archive_delete(dir, kArchiveName, &error);
    if (result != 0) {
      NUV_DETAIL(Information, "BackupTest: Warning - failed to delete test archive: " << result);
    } else {
      NUV_DETAIL(Information, "BackupTest: Test archive deleted successfully");
    }
  } catch (...) {
    // Called while a run ends; a failing log line must not end it differently.
  }
}

// The directory is borrowed, so whatever owns it must be declared before this guard in order to be
// destroyed after it.
ArchiveCleanupGuard::~ArchiveCleanupGuard() {
  if (dismissed_ || dir_ == nullptr || archiveName_.empty()) return;
  // An exception that left a destructor would end the program, so the name conversion and the
  // logging are inside the try as well.
  try {
    const std::string name = Common::ToStdString(archiveName_);
    NUV_DETAIL(Information, "ArchiveCleanupGuard: Cleaning up archive " << name << " due to error/cancellation");
    unsigned attempt = 0;
    // Each pause comes before its attempt, the first one included. With the default 500, 2000 and
    // 5000 the destructor sleeps 7.5 seconds in all when no delete succeeds, on top of the time
    // the deletes themselves take.
    for (const unsigned pause : pausesMs_) {
      ++attempt;
      Common::Sleep(pause);
      ar_error error{};
      const int result = remote_archive_delete(dir_, name.c_str(), &error);
      if (result == 0) {
        NUV_DETAIL(Information, "ArchiveCleanupGuard: Archive deleted successfully (attempt " << attempt << ")");
        return;
      }
      NUV_DETAIL(Information,
                 "ArchiveCleanupGuard: Delete attempt " << attempt << " failed: rc=" << result << ", will retry...");
    }
    // An empty pause list skips the loop, so this line would then report 0 attempts.
    NUV_EVENT(Information, "ArchiveCleanupGuard: Failed to delete archive after "
                               << attempt << " attempts. Archive may need manual cleanup: " << name);
  } catch (...) {
    // Runs while an error leaves the run; the error that is leaving is the one to report.
  }
}

}  // namespace BackupTest
