/*
 * Builds a Quarry client from a certificate file and a storage address. CreateStorageClient loads
 * the certificate first, then splits the address, then puts the session's time-outs over the
 * defaults, so a bad file is reported before a bad address. LoadCertificateFile returns a failed
 * open as a Common::Error value, which CreateStorageClient throws. The functions keep no state
 * between calls.
 */
#include "nuv_tool/storage/storage_client.h"

#include <stdexcept>

#include "core/common/line_tag.h"
#include "core/file/unix/posix_dir.h"
#include "core/network/quarry/certificate.h"
#include "nuv_tool/log/nuv_line.h"

namespace NuvStorage {

namespace {

constexpr std::uint32_t kReadWriteTimeoutMs = 3600000;
constexpr std::uint32_t kOpenCloseTimeoutMs = 1800000;
constexpr std::uint16_t kProxyPort = 80;
constexpr unsigned kHighestPort = 65535;

}  // namespace

StorageEndpoint SplitStorageAddress(const Common::String& storageAddress) {
  const std::string address = Common::ToStdString(storageAddress);
  StorageEndpoint endpoint;
  const size_t colon = address.find(':');
  endpoint.host = address.substr(0, colon);
  // Without a colon, substr(0, npos) has taken the whole text as the host, and the port keeps the
  // struct's default.
  if (colon == std::string::npos) return endpoint;
  size_t at = colon + 1;
  if (at >= address.size() || address[at] < '0' || address[at] > '9') {
    throw std::invalid_argument("Invalid storage port in address: " + address);
  }
  unsigned long port = 0;
  // Stops at the first character that is no digit and ignores the rest. The range check runs after
  // each digit, so port is at most 65535 before the next multiplication and the sum at most
  // 655359, which fits even a 32-bit unsigned long.
  for (; at < address.size() && address[at] >= '0' && address[at] <= '9'; ++at) {
    port = port * 10 + static_cast<unsigned long>(address[at] - '0');
    // A port of more digits would wrap into some other port; the storage is not there.
    if (port > kHighestPort) throw std::out_of_range("Storage port out of range in address: " + address);
  }
  endpoint.port = static_cast<unsigned>(port);
  return endpoint;
}

Quarry::Settings DefaultStorageSettings() {
  Quarry::Settings settings;
  settings.timeouts.readWriteTimeoutMs = kReadWriteTimeoutMs;
  settings.timeouts.openCloseTimeoutMs = kOpenCloseTimeoutMs;
  settings.proxy.port = kProxyPort;
  return settings;
}

Common::Error LoadCertificateFile(const Common::String& certificatePath,
                                  std::unique_ptr<Network::CertificateObject>& certificate) {
  // Cleared first, so that an early return cannot leave the caller holding a certificate from a
  // previous load.
  certificate.reset();
  std::unique_ptr<rio_dir> files(OpenOSFiles());
  if (!files) return Common::Error(COMMON_LINE_TAG, 0x4001F, "Failed to open the local file system");
  // Declared after files and so destroyed before it: the file is closed while its file system
  // object still exists.
  std::unique_ptr<ri_file> file(files->OpenI(certificatePath.c_str(), false));
  if (files->HasError() || !file) {
    Common::Error error = files->GetError();
    // A null file without a recorded error would otherwise be returned as success.
    if (error.IsSuccess()) error = Common::Error(COMMON_LINE_TAG, 0x4001F, "Failed to open certificate file");
    return error;
  }
  certificate = Quarry::LoadCertificate(*file);
  return Common::Success;
}

std::shared_ptr<Quarry::Client> CreateStorageClient(const Common::String& certificatePath,
                                                    const Common::String& storageAddress, std::uint32_t maxConnections,
                                                    NuvSession::Session& session) {
  std::unique_ptr<Network::CertificateObject> certificate;
  const Common::Error opened = LoadCertificateFile(certificatePath, certificate);
  if (!opened.IsSuccess()) throw opened;
  // A successful result only says that the file opened; the pointer needs its own check before it
  // is dereferenced below.
  if (!certificate) throw std::runtime_error("Failed to load certificate");
  const StorageEndpoint endpoint = SplitStorageAddress(storageAddress);
  Quarry::Settings settings = DefaultStorageSettings();
  settings.timeouts.readWriteTimeoutMs = session.GetReadWriteTimeoutMs();
  settings.timeouts.openCloseTimeoutMs = session.GetOpenCloseTimeoutMs();
  NUV_DETAIL(Information, "Creating Quarry client for "
                              << endpoint.Address() << " with MaxConnections=" << maxConnections
                              << ", timeouts=" << settings.timeouts.readWriteTimeoutMs / 1000 << "s");
  // With its port: the host alone would send the client to the default port, where this data
  // center's storage need not listen.
  std::shared_ptr<Quarry::Client> client =
      Quarry::Client::Make(Quarry::EndpointConfig{endpoint.Address()}, *certificate, settings);
  if (!client) throw std::runtime_error("Failed to create Quarry client");
  return client;
}

}  // namespace NuvStorage
