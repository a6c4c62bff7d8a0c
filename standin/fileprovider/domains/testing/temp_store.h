// The File Provider store of a test: "store" in a fresh folder of its own, named through the
// store variable while the object lives. Make it before any thread that reads the variable.
#pragma once

#include <stdlib.h>

#include <string>

#include "core/common/testing/temp_folder.h"
#include "standin/fileprovider/domains/domains.h"

namespace FileProviderTesting {

class TempStore {
 public:
  TempStore() {
    if (dir_.Path().empty()) return;
    store_ = dir_ / "store";
    ::setenv(FileProvider::kStoreVariable, store_.c_str(), 1);
  }
  ~TempStore() { ::unsetenv(FileProvider::kStoreVariable); }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  // The store; empty when no folder could be made.
  const std::string& Path() const { return store_; }
  // The folder the store lies in.
  const std::string& Folder() const { return dir_.Path(); }

 private:
  CommonTesting::TempFolder dir_;
  std::string store_;
};

}  // namespace FileProviderTesting
