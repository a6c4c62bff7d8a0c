#pragma once

#include <cstdint>

#include "core/common/string.h"
#include "registration/reg_server_handler.h"

// One data center of the signed-in account as the tool keeps it.
struct DataCenterInfo {
  std::uint64_t id = 0;
  Common::String name;
  Common::String url;
  // The localized country name the account client derives for it.
  Common::String location;
  // Its id is the id of the first entry of the account service's list.
  bool isDefault = false;
};

// The outcome of one certificate request for a data center.
struct CertificateResult {
  bool success = false;
  Common::String errorText;
  // Set as soon as the path is chosen, so it is also filled on some failures.
  Common::String certificatePath;
  // Host name, optionally followed by ":" and a port, as the registration server reports it.
  Common::String storageAddress;
  Quarry::AccountInfo accountDetails;
};
