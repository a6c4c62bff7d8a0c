#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "xml_rpc/sign_secret.h"

// A scratch folder holding a signing secret file of its own, named through
// NUV_RPC_SIGN_SECRET_FILE for as long as the object lives. The value is a test value, made
// up for tests; nothing real is committed.
namespace XmlRpcTesting {

constexpr const char* kTestSecret = "t3st-s1gn";  // 9 bytes

class SecretFile {
 public:
  explicit SecretFile(const std::string& content = kTestSecret, mode_t mode = 0600) {
    char pattern[] = "/tmp/rpc-secret-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    path_ = folder_ + "/secret";
    Write(content, mode);
    const char* old = getenv(Ostro::Rpc::kSignSecretFileVariable);
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv(Ostro::Rpc::kSignSecretFileVariable, path_.c_str(), 1);
  }
  ~SecretFile() {
    if (hadOld_) {
      setenv(Ostro::Rpc::kSignSecretFileVariable, old_.c_str(), 1);
    } else {
      unsetenv(Ostro::Rpc::kSignSecretFileVariable);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;

  void Write(const std::string& content, mode_t mode) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    chmod(path_.c_str(), mode);
  }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string path_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace XmlRpcTesting
