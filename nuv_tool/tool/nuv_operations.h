#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "account_control/account.h"
#include "core/common/string.h"
#include "nuv_tool/backup_test/settings.h"
#include "nuv_tool/session/records.h"
#include "nuv_tool/session/session.h"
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
