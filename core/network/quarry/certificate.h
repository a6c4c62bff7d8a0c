// The client certificate of the storage client: loaded with its private key from a PEM file,
// and handed to the storage library as DER blobs.
#pragma once

#include <memory>
#include <vector>

#include "core/file/file.h"
#include "core/network/ssl/certificate_object.h"

namespace Quarry {

// The first PEM certificate and the first PEM private key of the file, in either order; the
// key must belong to the certificate. A key protected by a pass phrase is refused (0x303F0)
// rather than asked for: nobody is at a terminal to answer. Throws Common::Error 0x303EB,
// 0x303F0 or 0x303FC.
std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file& file);

// The certificate as the storage library takes it.
struct CertAuth {
  std::vector<unsigned char> certificateDer;
  // The key type as Network::KeyData numbers it (4 bytes), then the private key's DER bytes.
  std::vector<unsigned char> keyBlob;

  // Throws Common::Error 0x4001F for a certificate without a private key and 0x4000D for an
  // empty key.
  void Load(const Network::CertificateObject& certificate);
  // The key type and the DER bytes after it.
  int KeyType() const;
  const unsigned char* KeyDer() const { return keyBlob.data() + 4; }
  size_t KeyDerSize() const { return keyBlob.size() - 4; }
};

}  // namespace Quarry
