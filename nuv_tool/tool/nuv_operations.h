#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "account_control/account.h"
#include "core/common/string.h"
#include "nuv_tool/backup_test/settings.h"
#include "nuv_tool/session/records.h"
#include "nuv_tool/session/session.h"
#include "nuv_tool/tool/nuv_speed_results.h"
#include "nuv_tool/tool/options.h"

// The outcome of a sign-in; failures are thrown, so the error text stays empty.
struct AuthResult {
  bool success = false;
  Common::String errorText;
  AccountControl::Account::Ref account;
  AccountControl::AccountInfo accountInfo;
};

// What the agent and the cloud platform say about this machine's registration.
struct RegistrationStatus {
  bool registered = false;
  Common::String errorText;
  Common::String registrationServer;
  Common::String tenantId;
  // Ascending.
  std::vector<Common::String> offerings;
  Common::String familyDashboard;
};

// --- Storage connectivity and browsing (nuv_connectivity.cpp, nuv_browse.cpp) ---
// The outcome of a connectivity test.
struct ConnectivityResult {
  bool success = false;
  // Why it failed; empty on success.
  Common::String errorText;
  // Opening the top directory and listing it, whole milliseconds; 0 when the test ended before.
  std::uint64_t connectionTimeMs = 0;
};
// --- end of storage connectivity and browsing ---

// The work behind the interactive commands, printed through the console layer. One object per
// run, made and destroyed by the engine before the session it uses. Every failure is a
// Common::Error with a small code: 1 not signed in, 40 data center not found, 60 missing
// prerequisite, 140 no session or a failed request.
class NuvOperations {
 public:
  NuvOperations(NuvSession::Session& session, const NuvOptions& options);
  // Removes every certificate file this object created.
  ~NuvOperations();
  NuvOperations(const NuvOperations&) = delete;
  NuvOperations& operator=(const NuvOperations&) = delete;

  // Signs in: the account service checks the credentials with the first request.
  AuthResult CommandLogin(const Common::String& userName, const Common::String& password);
  // The account's data centers, filtered by the options' data-center text; a failed request is
  // logged and gives the list built so far.
  std::vector<DataCenterInfo> GetDataCenters(const AccountControl::Account::Ref& account);
  void CommandListDataCenters();

  // "<folder>/nuv_cert_<name>.pem", every byte of the UTF-8 name other than an ASCII letter,
  // digit, "-" or "_" replaced by "_".
  static Common::String GenerateTempCertificatePath(const Common::String& folder, const Common::String& dataCenterName);
  // Never throws: failures are logged, printed and returned in the result.
  CertificateResult GetCertificateForDataCenter(const AccountControl::Account::Ref& account,
                                                const DataCenterInfo& dataCenter);
  // Always asks the server for a new certificate and caches it in the session.
  void CommandGetCertificate(std::uint64_t dataCenterId);
  // Zero-fills and removes the file; never throws.
  static void SecureDeleteCertificate(const Common::String& path);

  // Needs no sign-in and never throws.
  void CommandRegistrationStatus();
  RegistrationStatus CheckRegistrationStatus();
  static void DisplayRegistrationStatus(const RegistrationStatus& status);

  // --- Storage connectivity and browsing (nuv_connectivity.cpp, nuv_browse.cpp) ---
  // Opens and lists the account's top directory with the data center's certificate, the
  // listing being the round trip that proves the storage answers. Never throws: failures are
  // logged, printed where they were thrown, and returned.
  ConnectivityResult TestStorageConnectivity(const CertificateResult& certificate, const DataCenterInfo& dataCenter);
  // Throws 140, 1, 60 (no certificate), 40 (not in the list) and 20 for a failed test.
  void CommandTestConnectivity(std::uint64_t dataCenterId);
  // The account's boxes and their entries, two levels deep, as a tree. Throws 140, 1, 60 (no
  // certificate, not in the list), 20 and the storage client's own errors.
  void CommandBrowseStorage(std::uint64_t dataCenterId);
  // "1023 B", "1.50 KB", ... up to TB, 1 KB being 1024 bytes.
  static std::string FormatBytes(std::uint64_t bytes);
  // --- end of storage connectivity and browsing ---

  // ---- speed test (nuv_speed_operations.cpp) ----
  // Runs the engine with a progress bar; throws the engine's Common::Error unchanged.
  SpeedTestResult TestStorageSpeed(const CertificateResult& certificate, const DataCenterInfo& dataCenter,
                                   std::uint64_t testSize);
  // Checks the session for the data center, runs the test (0: the default size) and prints the
  // results table and the best configuration; a failed or cancelled test is code 140.
  void CommandSpeedTest(std::uint64_t dataCenterId, std::uint64_t testSize);
  // ---- end of speed test ----

  // --- backup test (nuv_backup_operation.cpp) ---
  // Writes the settings' amount of generated data into a test archive on the data center's
  // storage and reads it back, then prints the figures. Throws 140 without a session or for a
  // cancelled test, 1, 60 and 40 for a missing sign-in, certificate or data center, and the
  // run's own errors (200 to 214).
  void CommandBackupTest(std::uint64_t dataCenterId, const BackupTest::Config& config);
  // --- end backup test ---

  const NuvOptions& Options() const { return options_; }
  const std::vector<Common::String>& CreatedCertificateFiles() const { return createdCertificates_; }
  // The private folder (0700) that holds this run's certificate files; empty until the first
  // certificate is requested.
  const std::string& CertificateFolder() const { return certificateFolder_; }

 private:
  void RequireSession(const char* method) const;
  void RequireSignIn() const;
  // Makes the private folder on first use; throws Common::Error 140 when it cannot.
  const std::string& EnsureCertificateFolder();

  NuvOptions options_;
  std::vector<Common::String> createdCertificates_;
  NuvSession::Session* session_;
  std::string certificateFolder_;
};
