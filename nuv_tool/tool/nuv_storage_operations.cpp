// The operations that reach a data center's storage with its cached client certificate: the
// connectivity test and the browsing of the account's boxes.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "core/file/dir.h"
#include "core/file/file_errors.h"
#include "core/network/quarry/client_info.h"
#include "core/network/quarry/dir.h"
#include "core/network/quarry/dummy_certificate_storage.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/storage/storage_client.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "repl_ui/basic.h"

namespace {

// Each failure while talking to the storage ends in code 20. Code 40 is used only by the
// connectivity command; browsing reports a data center missing from the list with code 60, the
// same as a missing certificate.
constexpr unsigned kStorageFailed = 20;
constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kMissingPrerequisite = 60;

std::string Utf8(const Common::String& text) { return Common::ToStdString(text); }
// Iterator names arrive as 16-bit text that may be null. Null becomes an empty string here, so the
// browse loop can build a name before it has checked the pointer.
std::string Utf8(const unsigned short* text) { return text == nullptr ? std::string() : Common::ToStdString(text); }
std::string FullText(const Common::Error& error) { return Common::ToStdString(Common::FormatErrorMessage(error)); }

// Being noreturn lets CachedDataCenter end in a call to it without a return statement.
[[noreturn]] void Fail(unsigned code, const std::string& text) {
  throw Common::Error(COMMON_LINE_TAG, code, Common::ToString(text).c_str());
}

// The data center of the id in the session's list, after its certificate was checked for: a
// certificate may outlive the list it was fetched with.
const DataCenterInfo& CachedDataCenter(const NuvSession::Session& session, std::uint64_t id, unsigned notFoundCode) {
  // The certificate is checked before the list is searched, so an id with neither is reported as a
  // missing certificate with code 60, never with the caller's notFoundCode.
  if (!session.HasCertificate(id)) {
    Fail(kMissingPrerequisite, "No certificate for this datacenter. Use 'getcert <dc_id>' first.");
  }
  for (const DataCenterInfo& dc : session.GetDataCenters()) {
    if (dc.id == id) return dc;
  }
  Fail(notFoundCode, "Datacenter not found");
}

// Takes seconds since 1970 and formats them in the process's time zone. A value that localtime_r
// cannot turn into a calendar date comes back as its plain decimal digits.
std::string LocalTime(std::int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&when, &local) == nullptr) return std::to_string(seconds);
  // The format needs the year plus 15 characters, so a usual date takes 19 and even a ten-digit
  // year takes 25. Both fit with the terminator; strftime would return 0, and the text be empty,
  // if they did not.
  char text[32];
  const size_t size = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, size);
}

bool IsDotEntry(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

// Reports its outcome in the result instead of throwing: both handlers below turn an exception
// into errorText, and success is set only as the last step. The caller must therefore look at
// success, because a failed run returns normally.
ConnectivityResult NuvOperations::TestStorageConnectivity(const CertificateResult& certificate,
                                                          const DataCenterInfo& dataCenter) {
  ConnectivityResult result;
  try {
    NUV_EVENT(Information, "Testing storage connectivity for: " << dataCenter.name);
    ReplUi::Basic::Info("Testing storage connectivity...");
    NUV_DETAIL(Information, "Loading certificate from: " << certificate.certificatePath);
    std::unique_ptr<Network::CertificateObject> loaded;
    // Loading can fail in two ways, an error or a null object without one, and both are checked
    // because the certificate is dereferenced below. These early returns only log; the line on the
    // console comes from CommandTestConnectivity.
    const Common::Error opened = NuvStorage::LoadCertificateFile(certificate.certificatePath, loaded);
    if (!opened.IsSuccess()) {
      result.errorText = opened.Text();
      NUV_EVENT(Error, result.errorText);
      return result;
    }
    if (!loaded) {
      result.errorText = Common::ToString("Failed to load certificate");
      NUV_EVENT(Error, result.errorText);
      return result;
    }
    NUV_DETAIL(Information, "Certificate loaded successfully");
    // The identity has to be read now: the certificate object is moved into the certificate
    // storage a few lines down, and loaded is null from then on.
    const Quarry::ClientInfo identity = Quarry::ExtractInfoFromCert(*loaded);
    NUV_DETAIL(Information,
               "Client info extracted - Subaccount: " << identity.subaccount << ", Brand: " << identity.brand);
    const NuvStorage::StorageEndpoint endpoint = NuvStorage::SplitStorageAddress(certificate.storageAddress);
    NUV_DETAIL(Information, "Using DRN address: " << endpoint.Address());
    // Ownership goes from loaded to the certificate storage, and from there to the client.
    std::unique_ptr<Quarry::Client::CertificateStorage> storage =
        Quarry::MakeDummyCertificateStorage(endpoint.host, endpoint.port, std::move(loaded));
    NUV_DETAIL(Information, "Creating Quarry client...");
    // Uses the tool's default settings rather than the session's, so a short session time-out does
    // not limit this test, while it does limit browsing.
    const std::shared_ptr<Quarry::Client> client =
        Quarry::Client::Make(identity, std::move(storage), NuvStorage::DefaultStorageSettings());
    if (!client) {
      result.errorText = Common::ToString("Failed to create Quarry client");
      NUV_EVENT(Error, result.errorText);
      return result;
    }
    NUV_DETAIL(Information, "Quarry client created successfully");
    NUV_DETAIL(Information, "Opening home directory (tests TCP + SSL + Auth)...");

    // Opening the top directory alone asks nothing of the storage; its listing is the one
    // authenticated round trip that shows the storage reachable, answering and accepting the
    // certificate, so it belongs to the measured time.
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Quarry::File::Dir> home(client->OpenHome());
    std::unique_ptr<i_dir::iterator> listing;
    // GetIterator is where the listing is requested. An iterator in hand is enough to pass; its
    // entries are not read, so a storage without boxes passes too.
    if (home) listing.reset(home->GetIterator());
    const auto ended = std::chrono::steady_clock::now();
    // The time is stored before the outcome is checked, so a failed listing carries one as well.
    // The cast cuts off fractions: 80.9 ms is reported as 80.
    result.connectionTimeMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count());

    if (!home) {
      result.errorText = Common::ToString("Failed to open home directory");
      NUV_EVENT(Error, result.errorText);
      return result;
    }
    if (!listing) {
      // The reason for the missing iterator is kept by the directory. If it recorded none, a code
      // 20 error takes its place, so that what is thrown never reads as success. Throwing, unlike
      // the returns above, also prints the error through the handler below.
      Common::Error error = home->GetError();
      if (error.IsSuccess()) error = Common::Error(COMMON_LINE_TAG, kStorageFailed, "Failed to list home directory");
      throw error;
    }
    NUV_EVENT(Information,
              "Storage connectivity test successful! Connection time: " << result.connectionTimeMs << "ms");
    ReplUi::Basic::Success("Storage connectivity test passed!");
    result.success = true;
  } catch (const Common::Error& error) {
    // The result keeps the error's own text, which the command repeats and throws again; the
    // console gets the fully formatted message.
    result.errorText = error.Text();
    NUV_EVENT(Error, "Storage connectivity test failed: " << error);
    ReplUi::Basic::Error(FullText(error));
  } catch (const std::exception& error) {
    result.errorText = Common::ToString(error.what());
    NUV_EVENT(Error, "Storage connectivity test failed: " << error.what());
    ReplUi::Basic::Error(error.what());
  }
  return result;
}

void NuvOperations::CommandTestConnectivity(std::uint64_t dataCenterId) {
  RequireSession("CommandTestConnectivity");
  RequireSignIn();
  // Must come before GetCertificate, since it throws when the session holds no certificate for
  // this id. The entry is copied, so the rest of the command does not depend on the session's
  // list.
  const DataCenterInfo dataCenter = CachedDataCenter(*session_, dataCenterId, kDataCenterNotFound);
  const CertificateResult certificate = session_->GetCertificate(dataCenterId);
  ReplUi::Basic::Info("Testing connectivity to " + Utf8(dataCenter.name) + "...");
  NUV_EVENT(Information, "REPL: Testing connectivity to DC " << dataCenterId << " (" << dataCenter.name << ")");
  const ConnectivityResult result = TestStorageConnectivity(certificate, dataCenter);
  // Turns the result back into an exception, so a failed test also fails the command. The code is
  // 20 whatever the cause, and only the text tells causes apart.
  if (!result.success) {
    ReplUi::Basic::Error("Connectivity test failed: " + Utf8(result.errorText));
    throw Common::Error(COMMON_LINE_TAG, kStorageFailed, result.errorText.c_str());
  }
  ReplUi::Basic::Success("Storage is accessible");
  ReplUi::Basic::PrintKeyValue("Connection Time", std::to_string(result.connectionTimeMs) + " ms");
  ReplUi::Basic::PrintKeyValue("Storage Endpoint", Utf8(certificate.storageAddress));
  NUV_EVENT(Information, "REPL: Connectivity test successful - latency: " << result.connectionTimeMs << "ms");
}

// Below 1024 the count is exact; above, it has two decimals in the largest unit that fits, up to
// TB. For 1536, unit stays 0 and 1536 / 1024 gives "1.50 KB"; 2097152 reaches 1 << 20, so unit is
// 1 and the text is "2.00 MB".
std::string NuvOperations::FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  // Unit 0 is KB, and the loop moves on once the bytes reach the next unit's size. It compares
  // exact bytes before rounding, so 1048575 stays "1024.00 KB". Stopping at 3 keeps the index
  // inside kUnits and lets TB grow, as in "5120.00 TB".
  int unit = 0;
  while (unit < 3 && bytes >= (1ull << (10 * (unit + 2)))) ++unit;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s",
                static_cast<double>(bytes) / static_cast<double>(1ull << (10 * (unit + 1))), kUnits[unit]);
  return text;
}

void NuvOperations::CommandBrowseStorage(std::uint64_t dataCenterId) {
  NUV_EVENT(Information, "Browsing storage for datacenter ID: " << dataCenterId);
  RequireSession("CommandBrowseStorage");
  RequireSignIn();
  const DataCenterInfo dataCenter = CachedDataCenter(*session_, dataCenterId, kMissingPrerequisite);
  const CertificateResult certificate = session_->GetCertificate(dataCenterId);
  ReplUi::Basic::Info("Browsing storage: " + Utf8(dataCenter.name));
  NUV_DETAIL(Information, "Opening storage with timeout: " << session_->GetReadWriteTimeoutMs() / 1000 << "s");
  // The checks above stay outside the try, so a missing sign-in or certificate is not logged as a
  // failed browse.
  try {
    // The 1 limits the client to a single connection, and the session supplies the time-outs.
    const std::shared_ptr<Quarry::Client> client =
        NuvStorage::CreateStorageClient(certificate.certificatePath, certificate.storageAddress, 1, *session_);
    std::unique_ptr<Quarry::File::Dir> home(client->OpenHome());
    if (!home || home->HasError()) Fail(kStorageFailed, "Failed to open storage home directory");
    NUV_EVENT(Information, "Successfully opened home directory");
    std::unique_ptr<i_dir::iterator> boxes(home->GetIterator());
    // A storage that is stopped or too slow shows up here rather than at OpenHome, because the
    // listing is the first thing that needs its answer.
    if (!boxes) {
      const std::string why = FullText(home->GetError());
      NUV_EVENT(Error, "Failed to create directory iterator, error: " << why);
      Fail(kStorageFailed, "Failed to get storage directory iterator: " + why);
    }
    NUV_EVENT(Information, "Enumerating storage content...");

    ReplUi::Basic::Blank();
    // Branches are only collected during the loop and printed after it, so nothing of the tree is
    // visible while boxes are still being read.
    ReplUi::Basic::TreeView tree("Storage Root (" + Utf8(dataCenter.name) + ")");
    std::uint32_t boxCount = 0;
    std::uint32_t fileCount = 0;
    std::uint64_t totalSize = 0;
    // Reaching the end also counts as an error for the iterator, with code kEof. The loop
    // therefore stops both at the end and at a failure, and the check after the tree is printed
    // tells them apart.
    for (; !boxes->HasError(); boxes->Next()) {
      const unsigned short* wideName = boxes->FileName();
      const std::string name = Utf8(wideName);
      if (IsDotEntry(name)) continue;
      // Counted before it is opened, so a box that cannot be read still counts in the summary,
      // though it adds no files and no size.
      ++boxCount;
      std::unique_ptr<i_dir> box(wideName != nullptr ? home->OpenDir(wideName) : nullptr);
      // One unreadable box becomes an error branch and the walk goes on; only trouble with the top
      // listing fails the whole command.
      if (!box || box->HasError()) {
        tree.AddBranch(name + "/", "ERROR: Cannot open");
        NUV_EVENT(Information, "Warning: Failed to open box: " << name);
        continue;
      }
      std::unique_ptr<i_dir::iterator> entries(box->GetIterator());
      // An empty box yields an iterator that is already at kEof. That is no failure: it goes on to
      // a branch with "Files: 0".
      if (!entries || (entries->HasError() && entries->StoredError().Code() != FileErrors::kEof)) {
        tree.AddBranch(name + "/", "ERROR: Cannot enumerate");
        NUV_EVENT(Information, "Warning: Failed to enumerate box: " << name);
        continue;
      }
      struct FileInfo {
        std::string name;
        std::string details;
      };
      // Entries are held back because the box's own line, with its totals, must be added to the
      // tree before its leaves, and the totals are known only after the last entry.
      std::vector<FileInfo> files;
      std::uint64_t boxSize = 0;
      std::uint64_t boxOnDisk = 0;
      std::int64_t latest = 0;
      for (; !entries->HasError(); entries->Next()) {
        const std::string entryName = Utf8(entries->FileName());
        if (IsDotEntry(entryName)) continue;
        const auto size = static_cast<std::uint64_t>(entries->Size());
        const auto onDisk = static_cast<std::uint64_t>(entries->SizeOnDisk());
        // The iterator gives milliseconds, while LocalTime takes seconds.
        const std::int64_t modified = entries->ModificationTime() / 1000;
        if (modified > latest) latest = modified;
        files.push_back({entryName, "Size: " + FormatBytes(size) + ", On-disk: " + FormatBytes(onDisk) +
                                        ", Modified: " + LocalTime(modified)});
        boxSize += size;
        boxOnDisk += onDisk;
      }
      std::string summary = "Files: " + std::to_string(files.size()) + ", Total: " + FormatBytes(boxSize) +
                            ", On-disk: " + FormatBytes(boxOnDisk);
      // Zero means no entry had a time after 1970 began, as in an empty box, and then no latest
      // time is shown.
      if (latest > 0) summary += ", Latest: " + LocalTime(latest);
      tree.AddBranch(name + "/", summary);
      for (const FileInfo& file : files) tree.AddLeaf(file.name, file.details);
      fileCount += static_cast<std::uint32_t>(files.size());
      totalSize += boxSize;
    }
    // Printed before the check for a complete listing, so the boxes read so far are shown even
    // when the command then fails.
    tree.Print();
    ReplUi::Basic::Blank();
    // A listing cut short by the storage is no complete picture: an empty storage or a summary
    // would claim one.
    if (boxes->StoredError().Code() != FileErrors::kEof) {
      Fail(kStorageFailed, "Storage listing ended early: " + FullText(boxes->GetError()));
    }
    if (boxCount == 0) {
      ReplUi::Basic::Info("Storage is empty - no backups found in this datacenter");
    } else {
      ReplUi::Basic::Separator();
      ReplUi::Basic::PrintLine("Summary:");
      ReplUi::Basic::PrintLine("  Boxes (directories): " + std::to_string(boxCount));
      ReplUi::Basic::PrintLine("  Total files: " + std::to_string(fileCount));
      ReplUi::Basic::PrintLine("  Total size: " + FormatBytes(totalSize));
      ReplUi::Basic::Separator();
    }
    NUV_EVENT(Information,
              "Browse completed - Boxes: " << boxCount << ", Files: " << fileCount << ", Size: " << totalSize);
  } catch (const Common::Error& error) {
    NUV_EVENT(Error, "Failed to browse storage: " << error);
    // Rethrown as it is, so the code and text chosen above reach the caller; the handler below
    // gives other exceptions code 20.
    throw;
  } catch (const std::exception& error) {
    NUV_EVENT(Error, "Failed to browse storage: " << error.what());
    Fail(kStorageFailed, std::string("Storage browse failed: ") + error.what());
  }
}
