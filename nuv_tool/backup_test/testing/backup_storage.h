#pragma once
// A storage server on loopback for the backup test as the tool reaches it: the server's CA in
// SSL_CERT_FILE (with any extra CA files a test names) and the certificate file of the account
// "alice" as a certificate request leaves it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/string.h"
#include "core/common/testing/scoped_env.h"
#include "nuv_tool/session/records.h"
#include "testpeers/storage_server/storage_fixture.h"

namespace BackupTesting {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct BackupStorage {
  // folder: where the CA bundle and the certificate file go (the test's own temporary folder).
  BackupStorage(const std::string& folder, const std::vector<std::string>& extraCaFiles = {})
      : caBundle(folder + "/storage-ca.pem"), certificateFile(folder + "/nuv_cert_Frankfurt.pem") {
    std::string bundle = storage.ca.pem;
    for (const std::string& file : extraCaFiles) bundle += ReadAll(file);
    std::ofstream(caBundle) << bundle;
    std::ofstream(certificateFile) << storage.clientCert.pem << storage.clientCert.key.PrivatePkcs8Pem();
    trust.emplace("SSL_CERT_FILE", caBundle.c_str());
  }

  CertificateResult Certificate() const {
    CertificateResult result;
    result.success = true;
    result.certificatePath = Common::ToString(certificateFile);
    result.storageAddress = Common::ToString("127.0.0.1:" + std::to_string(storage.server->Port()));
    return result;
  }

  // The files of the account on the storage.
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(storage.server->AccountDir("alice"), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testpeers::storage::StorageFixture storage;
  std::string caBundle;
  std::string certificateFile;
  std::optional<CommonTesting::ScopedEnv> trust;
};

}  // namespace BackupTesting
