#pragma once
// RSA signing helpers: the private key of a signer is read from PEM (PKCS #8 or PKCS #1) and
// signs SHA-256 digests with RSASSA-PKCS1-v1_5.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "sentrel/internal/errors/err.h"

namespace sentrel::rsax {

struct Keys {
  std::string PrivatePEM;
  std::string PublicPEM;
};

using PrivateKey = std::shared_ptr<EVP_PKEY>;

// PKCS #8 first (any algorithm), then PKCS #1 RSA.
Result<PrivateKey> ParsePrivateDER(std::string_view der);

class Signer {
 public:
  virtual ~Signer() = default;
  virtual Result<std::string> Sign(std::string_view message) const = 0;
};

// Reads the first PEM block of `pem`, whatever its label, as an RSA private key.
Result<std::shared_ptr<const Signer>> CreateSigner(std::string_view pem);

// The last OpenSSL error of this thread as text (and the queue cleared).
std::string OpenSSLError();

}  // namespace sentrel::rsax
