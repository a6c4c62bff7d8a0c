/*
 * Serves a client one fixed endpoint and one certificate held for the lifetime of the storage
 * object. The factory moves the certificate into the object and returns it behind the
 * Client::CertificateStorage interface. Get hands out clones, so the stored original stays with
 * the object and can be asked for repeatedly.
 */
#include "core/network/quarry/dummy_certificate_storage.h"

#include "core/common/error.h"
#include "core/common/message_table.h"

namespace Quarry {

namespace {

class DummyCertificateStorage : public Client::CertificateStorage {
 public:
  DummyCertificateStorage(std::string host, unsigned port, std::unique_ptr<Network::CertificateObject> certificate)
      : host_(std::move(host)), port_(port), certificate_(std::move(certificate)) {}

  EdgeSettings GetEdgeSettings() const override { return EdgeSettings{}; }
  VrexAuthenticationSettings GetVrexAuthenticationSettings(bool) override { return VrexAuthenticationSettings{}; }

  Network::CertificateObject* Get() override {
    // A storage made with a null certificate can still be built and give its endpoint; the error
    // comes only when the certificate is asked for.
    if (!certificate_) throw Common::Error(COMMON_LINE_TAG, 0x4001F, GetTextFromMessageFile(TEXT_FILE_INVALID_USAGE));
    return certificate_->Clone();
  }

  Network::CertificateObject* Renew(RenewReason) override {
    throw Common::Error(COMMON_LINE_TAG, 0x4000E, GetTextFromMessageFile(TEXT_FILE_UNSUPPORTED));
  }

  std::shared_ptr<EndpointConfig> GetDrnEndpoint(bool) override {
    // The flag makes no difference here. Host "st1" and port 44445 give "st1:44445", in a new
    // object for each call.
    return std::make_shared<EndpointConfig>(EndpointConfig{host_ + ":" + std::to_string(port_)});
  }

 private:
  std::string host_;
  unsigned port_;
  std::unique_ptr<Network::CertificateObject> certificate_;
};

}  // namespace

std::unique_ptr<Client::CertificateStorage> MakeDummyCertificateStorage(
    const std::string& host, unsigned port, std::unique_ptr<Network::CertificateObject> certificate) {
  return std::make_unique<DummyCertificateStorage>(host, port, std::move(certificate));
}

}  // namespace Quarry
