// The pieces of the storage client's set-up that the renewal callback applies again: the
// endpoint, the checks of the server's certificate and the client certificate, and the callback
// itself with the conversion of a certificate storage's errors into library codes. Each call to
// the library runs on a coroutine of the handle's process.
#pragma once

#include "core/common/error.h"
#include "core/network/quarry/certificate.h"
#include "core/network/quarry/client.h"
#include "core/network/quarry/settings.h"
#include "standin/quarry_client/quarry_client.h"

namespace Quarry {

// The error with the code and text, whose cause is the library code as a detailed error.
[[nodiscard]] Common::Error MakePylonError(Common::LineTag tag, const char* function, int code, unsigned int errorCode,
                                           const unsigned short* text);

// Host, then the edge host (none when empty).
void UpdateEndpointConfiguration(quarry_client* handle, const EndpointConfig& endpoint, const EdgeSettings& edge);
// The server's certificate is always checked, chain and host name. With the gateway's checks on
// it must chain to the settings' CAs; with them off, to the system's roots.
void UpdateVrexAuthenticationConfiguration(quarry_client* handle, const VrexAuthenticationSettings& settings);
// The library's result: 0 when it took the certificate.
[[nodiscard]] int LoadAuth(quarry_client* handle, const CertAuth& auth);

// Called by the library with the storage it owns; 0 or a library code. Never throws.
int RenewCertificateCallback(quarry_client* handle, void* storage, int reason);
void CertStorageDestroy(void* storage);

[[nodiscard]] int RenewCertificate(Client::CertificateStorage& storage, int reason, bool force,
                                   EndpointConfig& endpoint, CertAuth& auth);
[[nodiscard]] int GetDrnAddress(Client::CertificateStorage& storage, bool refresh, EndpointConfig& endpoint);
// The library code of the first registration-server error of the chain, else of the chain.
[[nodiscard]] int GetPylonErrorFromRegServerError(const Common::Error& error);

}  // namespace Quarry
