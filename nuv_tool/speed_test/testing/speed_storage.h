#pragma once
// The storage server's peer as the speed test meets it: the account's client certificate in a
// PEM file of the test's own folder, a certificate result that names the server with its port,
// and the test CA as the system's roots.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/common/string.h"
#include "core/common/testing/temp_folder.h"
#include "nuv_tool/session/records.h"
#include "testpeers/storage_server/storage_fixture.h"

namespace SpeedTesting {

// Sets a variable for the object's lifetime and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SpeedStorage {
 public:
  SpeedStorage()
      : caFile_(Write("ca.pem", storage_.ca.pem)),
        certificateFile_(Write("client.pem", storage_.clientCert.pem + storage_.clientCert.key.PrivatePkcs8Pem())),
        roots_("SSL_CERT_FILE", caFile_) {
    std::filesystem::create_directories(storage_.server->AccountDir("alice"));
  }

  // Adds the CAs of another peer to the roots, for a test that also talks to that peer.
  void TrustAlso(const std::string& caFile) {
    std::ifstream in(caFile, std::ios::binary);
    const std::string other((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(caFile_, std::ios::binary) << storage_.ca.pem << "\n" << other;
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  }

  testpeers::storage::StorageServer& Server() { return *storage_.server; }
  const std::string& CertificateFile() const { return certificateFile_; }
  // The account's folder on the server's side.
  std::string AccountDir() const { return storage_.server->AccountDir("alice"); }
  bool HasFile(const std::string& name) const { return std::filesystem::exists(AccountDir() + "/" + name); }
  bool AccountEmpty() const { return std::filesystem::is_empty(AccountDir()); }

  // As the registration server reports it: host and port.
  CertificateResult Certificate() const {
    CertificateResult result;
    result.success = true;
    result.certificatePath = Common::ToString(certificateFile_);
    result.storageAddress = Common::ToString("127.0.0.1:" + std::to_string(storage_.server->Port()));
    return result;
  }

  CommonTesting::TempFolder& Folder() { return temp_; }

 private:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = temp_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  CommonTesting::TempFolder temp_;
  testpeers::storage::StorageFixture storage_;
  std::string caFile_;
  std::string certificateFile_;
  ScopedVariable roots_;
};

}  // namespace SpeedTesting
