/*
 * Makes two throwaway CAs and four server identities, for trying out how a client checks a
 * server's certificate. The constructor does all the work and writes just the first CA's PEM to
 * disk; the identities stay in memory. The destructor removes the folder.
 */
#include "testpeers/account_service/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace testpeers::account_service {

namespace {

std::string Pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // Copied before BIO_free, since data points into the BIO's own buffer.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

ServerIdentity Identity(const pki::Cert& leaf, const pki::Cert& ca) {
  return {leaf.pem + ca.pem, leaf.key.PrivatePkcs8Pem()};
}

}  // namespace

TestCertificates::TestCertificates() {
  char pattern[] = "/tmp/account-service-pki-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = pattern;
  const pki::Cert ca = pki::MakeCA("Account Service Test CA", pki::Key::Ec());
  const pki::Cert stranger = pki::MakeCA("Nobody Trusts Me", pki::Key::Ec());
  caFile_ = folder_ + "/ca.pem";
  pki::WriteFile(caFile_, ca.pem);
  good_ = Identity(pki::MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"}, pki::Key::Ec()), ca);
  wrongName_ = Identity(pki::MakeLeaf(ca, "other.example.test", {"other.example.test"}, {}, pki::Key::Ec()), ca);
  // This chain ends in a CA that is not in caFile_, so a client trusting that file alone rejects
  // it.
  untrusted_ = Identity(pki::MakeLeaf(stranger, "localhost", {"localhost"}, {}, pki::Key::Ec()), stranger);
  // The same good name, valid until yesterday, signed again by the CA.
  pki::Cert old = pki::MakeLeaf(ca, "localhost", {"localhost"}, {}, pki::Key::Ec());
  // The validity runs from ten days ago to one day ago.
  X509_gmtime_adj(X509_getm_notBefore(old.x509.get()), -3600L * 24 * 10);
  X509_gmtime_adj(X509_getm_notAfter(old.x509.get()), -3600L * 24);
  // Changing the dates breaks the existing signature; without a new one the client would see a bad
  // signature, not an expired certificate.
  X509_sign(old.x509.get(), ca.key.get(), EVP_sha256());
  // Encoded afresh, because old.pem is the text from before the change.
  expired_ = {Pem(old.x509.get()) + ca.pem, old.key.PrivatePkcs8Pem()};
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace testpeers::account_service
