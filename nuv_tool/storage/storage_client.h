// The storage clients of the tool: every command that reaches a data center's storage makes its
// client here, from the certificate file and the storage address that the data center's
// registration server gave.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/string.h"
#include "core/network/quarry/client.h"
#include "core/network/quarry/settings.h"
#include "core/network/ssl/certificate_object.h"
#include "nuv_tool/session/session.h"

namespace NuvStorage {

// Without a port in the storage address.
constexpr unsigned kDefaultStoragePort = 44445;

struct StorageEndpoint {
  std::string host;
  unsigned port = kDefaultStoragePort;

  // host ":" port, the form the storage library is given.
  std::string Address() const { return host + ":" + std::to_string(port); }
};

// Split at the first ":"; the port is the decimal number that starts the text after it. Throws
// std::invalid_argument when that text starts with no digit and std::out_of_range for a port
// beyond 65535.
StorageEndpoint SplitStorageAddress(const Common::String& storageAddress);

// The tool's own defaults: an hour per read or write, half an hour per open or close, no proxy.
Quarry::Settings DefaultStorageSettings();

// The certificate and key of the file. The result is the file layer's error when the file
// cannot be opened (certificate then null); a file without a certificate leaves it null. The
// certificate loader's own errors are thrown.
[[nodiscard]] Common::Error LoadCertificateFile(const Common::String& certificatePath,
                                                std::unique_ptr<Network::CertificateObject>& certificate);

// A storage client for the fixed endpoint of the address (its port included) with the client
// certificate of the file and both of the session's time-outs; the caller owns it. Throws the
// file layer's error when the file cannot be opened, the certificate loader's error, or
// std::runtime_error "Failed to load certificate" / "Failed to create Quarry client". The
// connection count is only logged: a fixed-endpoint client keeps the library's own limit.
std::shared_ptr<Quarry::Client> CreateStorageClient(const Common::String& certificatePath,
                                                    const Common::String& storageAddress, std::uint32_t maxConnections,
                                                    NuvSession::Session& session);

}  // namespace NuvStorage
