#pragma once
// The RSA key pair of key-pair sign-in, its signature, and public keys from JSON Web Key numbers.

#include <stdexcept>
#include <string>

struct jex_error_t;

extern "C" {
typedef struct jex_keypair_t jex_keypair_t;
// Null gives code 1; the record is the caller's to free.
jex_error_t* jex_keypair_free(jex_keypair_t* pair);
}

namespace tessel {

// Carries the text of the crypto library's most recent error.
class RsaException : public std::runtime_error {
 public:
  RsaException();
};

jex_keypair_t* LoadKeyPair(const std::string& private_pem, const std::string& public_pem);
jex_keypair_t* CopyKeyPair(const jex_keypair_t* pair);
void DeleteKeyPair(jex_keypair_t* pair);
// Raw RSA PKCS#1 v1.5 signature with SHA-256.
std::string SignMessageWithPrivateKey(const jex_keypair_t* pair, const std::string& message);
// PEM SubjectPublicKeyInfo of the key whose modulus and exponent are base64url texts.
std::string MakeRsaPublicKey(const std::string& modulus, const std::string& exponent);
// Base64(unit name ":" n) "." Base64(signature), n from 1 to 65535.
std::string PrepareAuthStringForPkiAuth(const jex_keypair_t* pair);
// folder/shared.prv and folder/shared.pub; an unreadable file reads as empty.
jex_keypair_t* LoadKeysFromDir(const std::string& folder);

}  // namespace tessel
