/*
 * Declares the handler behind GetRegServerHandler, together with the pool entry and the guard it
 * uses for connections. Execute takes an entry with AquireConnection, and the guard's destructor
 * hands it to ReleaseConnection. The account data is constant after construction, while the two
 * pool maps change under one mutex.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "registration/reg_server_handler.h"
#include "xml_rpc/transport/connection.h"
#include "xml_rpc/transport/http_client.h"
#include "xml_rpc/value/value.h"

namespace Quarry {

// The name fields for a certificate request, passed to CreateCertificateImpl; each starts out
// empty.
struct CertificateSubject {
  Common::String Country;
  Common::String State;
  Common::String Locality;
  Common::String Organization;
  Common::String OrganizationalUnit;
  Common::String CommonName;
  Common::String Email;
  Common::String UnstructuredAddress;
};

using PoolEntry = std::pair<std::shared_ptr<XmlRpc::TcpIpConnection>, std::shared_ptr<XmlRpc::HttpProtocol>>;

// Returns a pool entry to the pool at the end of a call, on every way out.
class ConnectionGuard {
 public:
  ConnectionGuard(PoolEntry entry, std::function<void(PoolEntry&)> release)
      : entry_(std::move(entry)), release_(std::move(release)) {}
  // Calls release first and then drops its own references, so the pool already holds the entry
  // when the guard lets go. An empty release function would throw here.
  ~ConnectionGuard() {
    release_(entry_);
    release_ = nullptr;
    entry_ = PoolEntry();
  }
  // A copy would release the same entry twice.
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  PoolEntry entry_;
  std::function<void(PoolEntry&)> release_;
};

class RegServerHandlerImpl : public RegServerHandler {
 public:
  // Three tries mean at most two pauses, so the waiting alone adds up to 2 seconds.
  static constexpr unsigned int kTries = 3;
  static constexpr unsigned int kRetryPauseMs = 1000;
  static constexpr unsigned int kTimeoutSeconds = 60;

  RegServerHandlerImpl(const Common::String& host, unsigned int port, const Common::String& clientId,
                       const Common::String& accountName);
  ~RegServerHandlerImpl() override;

  void CreateAccountCertificate(const Common::String& certificatePath) override;
  void GetCertificateList(CertificateListType& list) override;
  void RevokeCertificate(const Common::String& serial) override;
  void ForgetCertificate(const Common::String& name) override;
  Common::String GetDatacenterAddress() override;
  void GetAccountInfo(AccountInfo& info) override;
  void Shutdown() override;

  void CreateCertificateImpl(const CertificateSubject& subject, const Common::String& certificatePath,
                             const std::string& methodName);

  // A single attempt; failures arrive as Common::Error.
  XmlRpc::MethodResponse Execute(const XmlRpc::MethodCall& call);
  XmlRpc::MethodResponse ExecuteWithRetry(const XmlRpc::MethodCall& call, unsigned int tries);
  // Each entry taken must go back through ReleaseConnection, which ConnectionGuard does.
  PoolEntry AquireConnection();
  void ReleaseConnection(PoolEntry& entry);

  // For tests: the pool's sizes, and the pause between attempts.
  size_t IdleCount() const;
  size_t BusyCount() const;
  // Not covered by the pool's mutex, so set it before other threads make calls.
  void SetRetryPauseMs(unsigned int pause) { retryPauseMs_ = pause; }

 private:
  // A call of method whose first parameter is the client id, already base64.
  XmlRpc::MethodCall NewCall(const std::string& method) const;
  // Host and port joined by a colon, as in localhost:443, for the error details.
  Common::String ServerAddress() const;

  const Common::String host_;
  const Common::String clientId_;
  const Common::String accountName_;
  const unsigned int port_;
  // Mutable so that the const size queries can lock it.
  mutable std::mutex poolMutex_;
  // Keyed by the connection pointer, so a connection can be in the map only once.
  std::map<std::shared_ptr<XmlRpc::TcpIpConnection>, std::shared_ptr<XmlRpc::HttpProtocol>> idle_;
  std::map<std::shared_ptr<XmlRpc::TcpIpConnection>, std::shared_ptr<XmlRpc::HttpProtocol>> busy_;
  unsigned int retryPauseMs_ = kRetryPauseMs;
};

// One "[RS] " line on the default channel.
void RsLog(int level, const std::string& line);

}  // namespace Quarry
