// The storage client of one account: one handle of the storage library, set up for the storage
// front end, the client certificate and the checks of the server's certificate. It is made for
// an account whose certificate storage can renew the certificate, or for a fixed endpoint with
// a certificate that is never renewed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "core/network/quarry/client_info.h"
#include "core/network/quarry/op_listener.h"
#include "core/network/quarry/settings.h"
#include "core/network/ssl/certificate_object.h"
#include "standin/quarry_client/quarry_client.h"

namespace Quarry::File {
class Dir;
}

namespace Quarry {

class SettingsProvider : public Common::NonCopyable {
 public:
  virtual ~SettingsProvider() = default;
  virtual EdgeSettings GetEdgeSettings() const = 0;
  // refresh asks for the settings anew rather than a kept copy.
  virtual VrexAuthenticationSettings GetVrexAuthenticationSettings(bool refresh) = 0;
};

class Client {
 public:
  // Where the client's certificate, the storage endpoint and the gateway's checks come from.
  class CertificateStorage : public SettingsProvider {
   public:
    // Why a new certificate is asked for.
    enum RenewReason : int {
      RenewOther = 0,
      RenewRevoked = 1,
      RenewUnknownCa = 2,
      RenewRequested = 4,
    };
    // The current certificate and a renewed one; the caller owns the result.
    virtual Network::CertificateObject* Get() = 0;
    virtual Network::CertificateObject* Renew(RenewReason reason) = 0;
    virtual std::shared_ptr<EndpointConfig> GetDrnEndpoint(bool refresh) = 0;
  };

  // For an account whose certificate the storage can renew. The brand must be the consumer
  // brand or a number from 1 to 9999 (0x4000E); a missing storage is 0x4001F. The storage
  // passes to the client, and from there to the storage library.
  static std::shared_ptr<Client> Make(const ClientInfo& info, std::unique_ptr<CertificateStorage> storage,
                                      const Settings& settings);
  // For a fixed endpoint; the certificate stays the caller's. The server's certificate is
  // checked against the system's roots and must name the endpoint's host.
  static std::shared_ptr<Client> Make(EndpointConfig endpoint, const Network::CertificateObject& certificate,
                                      const Settings& settings);

  virtual Settings GetSettings() const = 0;
  // A new object of the account's top directory "/"; the caller owns it. Directories hold a
  // reference of their own to the storage handle, so they may outlive the client.
  virtual File::Dir* OpenHome() = 0;
  virtual void Shutdown(const Common::Error& reason) = 0;
  virtual Stats::OpListener& GetOpListener() = 0;
  // At most capacity bytes of the TCP information of a pooled connection (none without one).
  // Throws 0x2032716.
  virtual std::vector<unsigned char> GetTcpInfo(size_t capacity) = 0;
  // The library's 88-byte statistics record. Throws 0x2032717.
  virtual quarry_stats GetStats() = 0;
  virtual ~Client() = default;
};

}  // namespace Quarry
