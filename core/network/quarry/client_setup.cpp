/*
 * Applies a certificate storage's answers to a live client handle when the library asks for a
 * renewal. Control enters at RenewCertificateCallback and goes on to Renew, which picks one of
 * three paths by reason: new server checks, a new client certificate, or a changed address. On
 * each path the storage is asked first, and its answers are carried in local objects into lambdas
 * that OnCoroutine runs against the handle. Exceptions from the storage are turned into library
 * codes by GetPylonErrorFromRegServerError before control returns to the library.
 */
#include "core/network/quarry/client_setup.h"

#include <memory>
#include <new>

#include "core/common/message_table.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/resizer/strata3/error_conversion.h"
#include "standin/keychain/keychain.h"
#include "standin/strata3/adapter/strata3_adapter.h"

namespace Quarry {

namespace {

// An expired certificate and a first certificate have no case of their own and reach the storage
// as RenewOther.
Client::CertificateStorage::RenewReason RenewReasonOf(int reason) {
  switch (reason) {
    case 4:
      return Client::CertificateStorage::RenewRequested;
    case QUARRY_RENEW_REVOKED:
      return Client::CertificateStorage::RenewRevoked;
    case QUARRY_RENEW_UNKNOWN_CA:
      return Client::CertificateStorage::RenewUnknownCa;
    default:
      return Client::CertificateStorage::RenewOther;
  }
}

// Returns 0 or a library code. Common::Error from the certificate and address lookups is already
// converted here, while the settings lookups may still throw to the callback.
int Renew(quarry_client* handle, Client::CertificateStorage& storage, int reason) {
  pylon_process* process = quarry_get_proc(handle);
  if (reason == QUARRY_RENEW_REJECTED) {
    const VrexAuthenticationSettings settings = storage.GetVrexAuthenticationSettings(true);
    OnCoroutine(process, [&] { UpdateVrexAuthenticationConfiguration(handle, settings); });
    return 0;
  }
  if (reason == QUARRY_RENEW_REVOKED || reason == QUARRY_RENEW_EXPIRED || reason == QUARRY_RENEW_UNKNOWN_CA ||
      reason == QUARRY_RENEW_NO_CERT) {
    EndpointConfig endpoint;
    CertAuth auth;
    int result = RenewCertificate(storage, reason, false, endpoint, auth);
    // Without force this reason only reads the stored certificate. If the storage has none, the
    // second pass with force makes it renew one; other failures are returned as they are.
    if (reason == QUARRY_RENEW_NO_CERT && result == -PYLON_ENOENT)
      result = RenewCertificate(storage, QUARRY_RENEW_NO_CERT, true, endpoint, auth);
    if (result != 0) return result;
    // Still empty when the stored certificate was used or no fresh address came, and then the
    // handle keeps its endpoint. A failed renewal has returned above, so it changes neither
    // endpoint nor certificate.
    if (!endpoint.address.empty()) {
      const EdgeSettings edge = storage.GetEdgeSettings();
      OnCoroutine(process, [&] { UpdateEndpointConfiguration(handle, endpoint, edge); });
    }
    return OnCoroutine(process, [&] { return LoadAuth(handle, auth); });
  }
  // Compares the storage's known address with its refreshed one, not with what the handle uses:
  // "a:1" then "b:1" is applied, "a:1" twice is not.
  EndpointConfig current, fresh;
  int result = GetDrnAddress(storage, false, current);
  if (result == 0) result = GetDrnAddress(storage, true, fresh);
  // No address is no endpoint: the client keeps the one it has.
  if (result == 0 && !fresh.address.empty() && current.address != fresh.address) {
    const EdgeSettings edge = storage.GetEdgeSettings();
    OnCoroutine(process, [&] { UpdateEndpointConfiguration(handle, fresh, edge); });
  }
  return result;
}

}  // namespace

Common::Error MakePylonError(Common::LineTag tag, const char* function, int code, unsigned int errorCode,
                             const unsigned short* text) {
  Common::Error error(tag, errorCode, text);
  error.AddSuberror(Strata3::ToCommonError(tag, function, code, nullptr, nullptr));
  return error;
}

void UpdateEndpointConfiguration(quarry_client* handle, const EndpointConfig& endpoint, const EdgeSettings& edge) {
  (void)quarry_client_set_host(handle, endpoint.address.c_str());
  (void)quarry_client_set_edge_host(handle, edge.host.empty() ? nullptr : edge.host.c_str());
}

void UpdateVrexAuthenticationConfiguration(quarry_client* handle, const VrexAuthenticationSettings& settings) {
  // Turning the checks off must not leave a server unchecked: a client certificate sent to a
  // server nobody verified goes to whoever answers on the address.
  (void)quarry_client_set_server_cert_verify_host(handle, 1);
  if (!settings.enabled) {
    // A store that cannot be read adds nothing, and then no server is trusted at all.
    int first = 1;
    for (const std::string& store : Keychain::SystemRootStores()) {
      // The flag drops only after a store that loaded. If the first of two stores fails, the
      // second is still passed 1 and starts the set.
      if (quarry_client_add_trusted_certs_from_pem_file(handle, first, store.c_str()) == 0) first = 0;
    }
    return;
  }
  // Files and buffers share one flag because they fill one set: one file and one buffer are passed
  // 1 and 0. With no files, the first buffer gets the 1.
  int first = 1;
  for (const std::string& file : settings.trustedCaFiles) {
    (void)quarry_client_add_trusted_certs_from_pem_file(handle, first, file.c_str());
    first = 0;
  }
  for (const std::string& buffer : settings.systemCaBuffers) {
    (void)quarry_client_add_trusted_certs_from_buffer(handle, first, buffer.data(), buffer.size());
    first = 0;
  }
  // Revocation lists are a set of their own, so the flag starts over.
  first = 1;
  for (const std::string& file : settings.crlFiles) {
    (void)quarry_client_add_crls_from_pem_file(handle, first, file.c_str());
    first = 0;
  }
}

int LoadAuth(quarry_client* handle, const CertAuth& auth) {
  return quarry_client_load_auth_from_der_blobs(handle, auth.certificateDer.data(), auth.certificateDer.size(),
                                                auth.KeyDer(), auth.KeyDerSize(), auth.KeyType());
}

int RenewCertificateCallback(quarry_client* handle, void* storage, int reason) {
  if (handle == nullptr || storage == nullptr) return -PYLON_EINVAL;
  // The library calls from C: nothing may be thrown back into it.
  try {
    return Renew(handle, *static_cast<Client::CertificateStorage*>(storage), reason);
  } catch (const Common::Error& error) {
    // Reached by errors of the settings lookups; RenewCertificate and GetDrnAddress log and
    // convert those of their own lookups.
    Strata3_TraceError(Common::EventLevelError, error);
    return GetPylonErrorFromRegServerError(error);
  } catch (const std::bad_alloc&) {
    return -PYLON_ENOMEM;
  } catch (...) {
    return -PYLON_EIO;
  }
}

// The library owns the storage and gives it up here, so pointers to it end with this call.
void CertStorageDestroy(void* storage) { delete static_cast<Client::CertificateStorage*>(storage); }

int RenewCertificate(Client::CertificateStorage& storage, int reason, bool force, EndpointConfig& endpoint,
                     CertAuth& auth) {
  try {
    std::unique_ptr<Network::CertificateObject> certificate;
    if (reason == QUARRY_RENEW_NO_CERT && !force) {
      certificate.reset(storage.Get());
    } else {
      const std::shared_ptr<EndpointConfig> fresh = storage.GetDrnEndpoint(true);
      // Left untouched when there is no fresh address, so the caller can tell by an empty address
      // that nothing is to be applied.
      if (fresh && !fresh->address.empty()) endpoint = *fresh;
      certificate.reset(storage.Renew(RenewReasonOf(reason)));
    }
    // Thrown rather than returned, so that an empty answer is logged and converted like the
    // storage's own errors.
    if (!certificate) throw Common::Error(COMMON_LINE_TAG, 0x4001F, GetTextFromMessageFile(TEXT_FILE_INVALID_USAGE));
    auth.Load(*certificate);
    return 0;
  } catch (const Common::Error& thrown) {
    Common::Error error(COMMON_LINE_TAG, 0x4000D,
                        GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_FAILED_TO_SET_CERTIFICATE));
    error.AddSuberror(thrown);
    Strata3_TraceError(Common::EventLevelError, error);
    // Converts the error as thrown, not the wrapper that was logged, so the wrapper's 0x4000D
    // cannot affect the code.
    return GetPylonErrorFromRegServerError(thrown);
  }
}

int GetDrnAddress(Client::CertificateStorage& storage, bool refresh, EndpointConfig& endpoint) {
  try {
    const std::shared_ptr<EndpointConfig> given = storage.GetDrnEndpoint(refresh);
    // A storage without an endpoint is a success with an empty address.
    endpoint.address = given ? given->address : std::string();
    return 0;
  } catch (const Common::Error& thrown) {
    Common::Error error(COMMON_LINE_TAG, 0x4001F,
                        GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_FAILED_TO_SET_HOSTNAME));
    error.AddSuberror(thrown);
    Strata3_TraceError(Common::EventLevelError, error);
    return GetPylonErrorFromRegServerError(thrown);
  }
}

int GetPylonErrorFromRegServerError(const Common::Error& error) {
  for (Common::Error at = error; at.Data() != nullptr && at.Code() != 0; at = at.Cause()) {
    const unsigned int code = at.Code();
    // Codes outside the range are passed over and the cause is tried next. Inside it, each test
    // below needs only an upper bound: 0x02720130 fails the first and gives -400, and only
    // 0x02720136 is left for -40.
    if (code < 0x0272012D || code > 0x02720136) continue;
    if (code <= 0x0272012E) return -29;
    if (code <= 0x02720132) return -400;
    if (code == 0x02720133) return -4;
    if (code == 0x02720134) return -34;
    if (code == 0x02720135) return -301;
    return -40;
  }
  return Strata3::GetPylonError(error, nullptr);
}

}  // namespace Quarry
