/*
 * Implements the storage client on top of one library handle, which is allocated, configured, used
 * and released through OnCoroutine on the process's runtime. Both Make functions first construct
 * the object, then call Init to create the handle, and then give it its certificate. With a
 * storage, that means installing a renewal callback and passing the storage's ownership to the
 * library; for a fixed endpoint, the certificate is loaded once. Calls that need the handle later
 * check it first and turn negative library results into Common::Error.
 */
#include "core/network/quarry/client.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/common/log_stream.h"
#include "core/common/message_table.h"
#include "core/network/quarry/certificate.h"
#include "core/network/quarry/client_setup.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/dir.h"
#include "core/network/quarry/trace.h"
#include "core/resizer/strata3/error_conversion.h"
#include "standin/strata3/adapter/strata3_adapter.h"

namespace Quarry {

namespace {

// The first three codes are thrown during setup. The last two are outer codes of the query
// methods, which attach the library's own failure as a suberror.
constexpr unsigned int kUnsupported = 0x4000E;
constexpr unsigned int kInvalidUsage = 0x4001F;
constexpr unsigned int kNoClient = 0x40006;
constexpr unsigned int kTcpInfoFailed = 0x2032716;
constexpr unsigned int kStatsFailed = 0x2032717;

// When the message text is absent the name is empty, and the client identifies itself with that
// rather than failing.
std::string ProductName() {
  std::string out;
  const unsigned short* text = GetTextFromMessageFile(TEXT_PRODUCT_NAME);
  if (text != nullptr) (void)Common::ConvertToUtf8(out, text, static_cast<size_t>(-1));
  return out;
}

// The line is passed as an argument of "%s" and not as the format, so a percent sign in a host
// name is printed as it is.
void LogEndpoint(const std::string& line) {
  _log_line_tag tag;
  OSTRO_LOG_LINE_TAG(tag);
  Log(tag, 2, nullptr, "%s", line.c_str());
}

class QuarryClient : public Client {
 public:
  // Only stores its arguments; the handle comes from Init. Since the object is complete by then,
  // an exception during Init or a later setup step still runs the destructor, which gives back a
  // handle already allocated.
  QuarryClient(pylon_process* process, std::string endpoint, std::shared_ptr<ClientInfo> info, const Settings& settings)
      : process_(process),
        endpoint_(std::move(endpoint)),
        info_(std::move(info)),
        timeouts_(settings.timeouts),
        proxy_(settings.proxy) {}

  // The handle is put back before the members are destroyed, so listener_ and a storage_ still
  // held here outlive this call. handle_ is null when Init never got as far as allocating it.
  // Nothing may escape, since an exception leaving a destructor ends the program.
  ~QuarryClient() override {
    if (handle_ == nullptr) return;
    try {
      OnCoroutine(process_, [&] { quarry_client_put(handle_); });
    } catch (...) {
      // Not even a move onto the runtime worked: the handle is lost, the program goes on.
    }
  }

  // Must run once, before the other methods that use the handle. The log line is written before
  // the library is called, so the configuration is on record even when the setup fails.
  void Init(const EdgeSettings& edge, const VrexAuthenticationSettings& checks) {
    if (process_ == nullptr) pylon_bug_at(__FILE__, __LINE__, "storage client without a process");
    const std::string summary = checks.enabled ? FormatString("VREX auth CAs:%u systemCAs:%u CRLs:%u",
                                                              static_cast<unsigned>(checks.trustedCaFiles.size()),
                                                              static_cast<unsigned>(checks.systemCaBuffers.size()),
                                                              static_cast<unsigned>(checks.crlFiles.size()))
                                               : std::string("Vrex authorization disabled");
    LogEndpoint(FormatString("QuarryClient endpoint configuration Server:%s EdgeAddress:%s MaxConnections:%d %s",
                             endpoint_.c_str(), edge.host.c_str(), static_cast<int>(edge.maxConnections),
                             summary.c_str()));
    // Host "proxy" with port 3128 gives "proxy:3128". Without a host the text stays empty, and the
    // library's proxy setting is not touched below.
    const std::string proxy = proxy_.host.empty() ? std::string() : proxy_.host + ":" + std::to_string(proxy_.port);
    OnCoroutine(process_, [&] {
      handle_ = quarry_client_alloc();
      if (handle_ == nullptr)
        throw MakePylonError(COMMON_LINE_TAG, "quarry_client_alloc", -1, kNoClient,
                             GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_FAILED_TO_IDENT_CLIENT));
      if (const int result = Strata3_QuarryClientSetEreqStat(handle_); result != 0) {
        // Statistics per request are a diagnostic: the client works without them.
        Strata3_TraceError(
            Common::EventLevelWarning,
            Strata3::ToCommonError(COMMON_LINE_TAG, "Strata3_QuarryClientSetEreqStat", result, nullptr, nullptr));
      }
      UpdateEndpointConfiguration(handle_, EndpointConfig{endpoint_}, edge);
      UpdateVrexAuthenticationConfiguration(handle_, checks);
      (void)quarry_client_set_ident(handle_, ProductName().c_str(), 30, 2, 42902);
      // Zero means no limit was given, so the library keeps its own.
      if (edge.maxConnections != 0) (void)quarry_client_set_max_connections(handle_, edge.maxConnections);
      if (!proxy.empty()) {
        // Holds bare pointers into proxy_, which is a member and so stays valid throughout the
        // call.
        const quarry_proxy_auth auth{proxy_.user.c_str(), proxy_.password.c_str()};
        (void)quarry_client_set_http_proxy(handle_, proxy.c_str(), &auth);
      }
    });
    // Comes last because the listener takes the finished handle; a failure above leaves it
    // uninitialised.
    listener_.Init(process_, handle_, timeouts_.openCloseTimeoutMs);
  }

  // Until the library owns it, the storage goes with the client.
  void KeepStorage(std::unique_ptr<CertificateStorage> storage) { storage_ = std::move(storage); }

  // Needs both the handle from Init and the storage from KeepStorage. The library receives the
  // bare storage pointer, with CertStorageDestroy to dispose of it. storage_ gives up ownership
  // only after success: releasing earlier would leak the storage on failure, and not releasing
  // would delete it twice.
  void InstallRenewal() {
    const int result = OnCoroutine(process_, [&] {
      return quarry_client_set_renew_auth_fn(handle_, RenewCertificateCallback, CertStorageDestroy, storage_.get(),
                                             reinterpret_cast<uintptr_t>(process_));
    });
    if (result != 0)
      throw MakePylonError(COMMON_LINE_TAG, "quarry_client_set_renew_auth_fn", result, kInvalidUsage,
                           GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_FAILED_TO_SET_CERTIFICATE_CALLBACK));
    (void)storage_.release();  // the library's now; it hands it to CertStorageDestroy
  }

  // auth.Load throws for a certificate without a private key before the library is called. The
  // blobs live in auth, which lasts until the call has returned.
  void LoadCertificate(const Network::CertificateObject& certificate) {
    CertAuth auth;
    auth.Load(certificate);
    const int result = OnCoroutine(process_, [&] { return LoadAuth(handle_, auth); });
    if (result != 0)
      throw MakePylonError(COMMON_LINE_TAG, "quarry_client_load_auth_from_der_blobs", result, kInvalidUsage,
                           GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_FAILED_TO_SET_CERTIFICATE));
  }

  Settings GetSettings() const override { return Settings{timeouts_, proxy_}; }

  File::Dir* OpenHome() override {
    CheckHandle();
    // The string constructor takes a count and then a character, so this is the one-character name
    // "/".
    return new File::Dir(Common::String(1, static_cast<unsigned short>('/')), handle_, endpoint_, timeouts_);
  }

  void Shutdown(const Common::Error&) override {}

  Stats::OpListener& GetOpListener() override { return listener_; }

  // The buffer starts with capacity zero bytes, and the library's result is either negative or the
  // number of bytes filled. With a capacity of 256 and a result of 104, the vector is cut to 104;
  // a result of 0 gives an empty vector.
  std::vector<unsigned char> GetTcpInfo(size_t capacity) override {
    CheckHandle();
    std::vector<unsigned char> out(capacity, 0);
    const int result =
        OnCoroutine(process_, [&] { return quarry_client_get_tcp_info(handle_, 0, out.data(), out.size()); });
    if (result < 0) {
      Common::Error error(COMMON_LINE_TAG, kTcpInfoFailed,
                          GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_GET_TCP_INFO));
      error.AddSuberror(
          Strata3::ToCommonError(COMMON_LINE_TAG, "quarry_client_get_tcp_info", result, nullptr, nullptr));
      throw error;
    }
    if (static_cast<size_t>(result) < capacity) out.resize(static_cast<size_t>(result));
    return out;
  }

  // The record starts zeroed, so fields the library does not write read as 0. Only a negative
  // result counts as failure.
  quarry_stats GetStats() override {
    CheckHandle();
    quarry_stats stats{};
    const int result = OnCoroutine(process_, [&] { return quarry_client_get_stats(handle_, &stats, sizeof stats); });
    if (result < 0) {
      Common::Error error(COMMON_LINE_TAG, kStatsFailed,
                          GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_GET_STATS));
      error.AddSuberror(Strata3::ToCommonError(COMMON_LINE_TAG, "quarry_client_get_stats", result, nullptr, nullptr));
      throw error;
    }
    return stats;
  }

 private:
  // Guards the calls that may come at any time after setup. handle_ is null until Init has
  // allocated it.
  void CheckHandle() const {
    if (process_ == nullptr || handle_ == nullptr) pylon_bug_at(__FILE__, __LINE__, "storage client without a handle");
  }

  pylon_process* process_;
  quarry_client* handle_ = nullptr;
  std::string endpoint_;
  std::shared_ptr<ClientInfo> info_;
  OpsTimeouts timeouts_;
  Network::HttpProxySettings proxy_;
  QuarryOpListener listener_;
  // Holds the storage from KeepStorage until InstallRenewal succeeds. It stays null in a client
  // made for a fixed endpoint.
  std::unique_ptr<CertificateStorage> storage_;
};

}  // namespace

// The brand is checked before the storage is asked for anything. The storage parameter is owned
// here, so a throw before KeepStorage destroys it.
std::shared_ptr<Client> Client::Make(const ClientInfo& info, std::unique_ptr<CertificateStorage> storage,
                                     const Settings& settings) {
  if (!IsValidBrand(info.brand))
    throw Common::Error(COMMON_LINE_TAG, kUnsupported, GetTextFromMessageFile(TEXT_FILE_UNSUPPORTED));
  if (!storage) throw Common::Error(COMMON_LINE_TAG, kInvalidUsage, GetTextFromMessageFile(TEXT_FILE_INVALID_USAGE));
  const std::shared_ptr<EndpointConfig> endpoint = storage->GetDrnEndpoint(false);
  // A storage that gives no endpoint record at all is not usable.
  if (!endpoint) throw Common::Error(COMMON_LINE_TAG, kInvalidUsage, GetTextFromMessageFile(TEXT_FILE_INVALID_USAGE));
  auto client = std::make_shared<QuarryClient>(Strata3_GetDefaultPylonProcess(), endpoint->address,
                                               std::make_shared<ClientInfo>(info), settings);
  // Moving the unique_ptr does not move the object, so this reference stays good after
  // KeepStorage. It must not be used once InstallRenewal has run, because the library then decides
  // how long the storage lives.
  CertificateStorage& kept = *storage;
  client->KeepStorage(std::move(storage));
  const EdgeSettings edge = kept.GetEdgeSettings();
  client->Init(edge, kept.GetVrexAuthenticationSettings(false));
  client->InstallRenewal();
  return client;
}

// No storage is kept and no renewal is installed: the client works with this one certificate. It
// is loaded after Init, which creates the handle it is loaded into.
std::shared_ptr<Client> Client::Make(EndpointConfig endpoint, const Network::CertificateObject& certificate,
                                     const Settings& settings) {
  auto client =
      std::make_shared<QuarryClient>(Strata3_GetDefaultPylonProcess(), std::move(endpoint.address), nullptr, settings);
  client->Init(EdgeSettings{}, VrexAuthenticationSettings{});
  client->LoadCertificate(certificate);
  return client;
}

}  // namespace Quarry
