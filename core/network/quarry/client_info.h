// Who the storage client speaks for: the identity written into the subject of the account's
// client certificate.
#pragma once

#include "core/common/string.h"
#include "core/network/ssl/certificate_object.h"

namespace Quarry {

struct ClientInfo {
  ClientInfo() = default;
  ClientInfo(Common::String subaccount, Common::String brand, Common::String user, Common::String email, bool adminMode)
      : subaccount(std::move(subaccount)),
        brand(std::move(brand)),
        user(std::move(user)),
        email(std::move(email)),
        adminMode(adminMode) {}

  Common::String subaccount;
  Common::String brand;
  Common::String user;
  Common::String email;
  bool adminMode = false;
};

// The brand of the consumer product: no brand at all.
extern const Common::String ConsumerBrand;

// True for the consumer brand (empty) and for a number from 1 to 9999.
bool IsValidBrand(const Common::String& brand);

// The identity read from the certificate's subject. Throws Common::Error 0x4000E for a subject
// without a common name and for a brand outside 1 to 9999.
ClientInfo ExtractInfoFromCert(const Network::CertificateObject& certificate);

}  // namespace Quarry
