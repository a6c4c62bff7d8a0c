// The fixed certificate storage: one endpoint and one certificate that is never renewed, for a
// client whose certificate was issued beforehand.
#pragma once

#include <memory>
#include <string>

#include "core/network/quarry/client.h"

namespace Quarry {

// Owns the certificate. Its endpoint is host ":" port, its edge settings are empty and the
// gateway's checks are off (the server's certificate is then checked against the system's
// roots); Renew throws 0x4000E.
std::unique_ptr<Client::CertificateStorage> MakeDummyCertificateStorage(
    const std::string& host, unsigned port, std::unique_ptr<Network::CertificateObject> certificate);

}  // namespace Quarry
