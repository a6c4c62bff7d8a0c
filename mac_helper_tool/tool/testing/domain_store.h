// For tests of the helper in this process: the File Provider store and the user defaults in a
// folder of the test, and a domain manager whose pauses are skipped, so that domain methods
// answer at once. The variables are set while the object lives; make it before any thread.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "mac_helper_tool/tool/domain_management.h"

namespace HelperTesting {

class DomainStore {
 public:
  explicit DomainStore(const std::string& folder) : store_(folder + "/fileprovider") {
    ::setenv(FileProvider::kStoreVariable, store_.c_str(), 1);
    ::setenv(UserDefaults::kFolderVariable, (folder + "/defaults").c_str(), 1);
    Harbrix::DomainManagement::Settings s;
    s.bundle_identifier = "com.example.drive";
    s.bound = std::chrono::seconds(5);
    s.sleep = [](std::chrono::milliseconds) {};
    domains_ = std::make_shared<Harbrix::DomainManagement>(std::move(s));
  }
  ~DomainStore() {
    ::unsetenv(FileProvider::kStoreVariable);
    ::unsetenv(UserDefaults::kFolderVariable);
  }
  DomainStore(const DomainStore&) = delete;
  DomainStore& operator=(const DomainStore&) = delete;

  const std::shared_ptr<Harbrix::DomainManagement>& Domains() const { return domains_; }
  std::string MountFolder() const { return store_ + "/CloudStorage/com.example.drive"; }

 private:
  std::string store_;
  std::shared_ptr<Harbrix::DomainManagement> domains_;
};

}  // namespace HelperTesting
