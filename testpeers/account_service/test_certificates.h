#pragma once
// Certificates for the account service's peer, made at test time: a test CA whose PEM file a
// test names in SSL_CERT_FILE, a good leaf for "localhost", and the broken ones (wrong name,
// expired, signed by a CA nobody trusts).

#include <string>

#include "testpeers/pki/pki.h"

namespace testpeers::account_service {

struct ServerIdentity {
  std::string certPem;  // leaf, then its CA
  std::string keyPem;
};

class TestCertificates {
 public:
  TestCertificates();  // writes the CA file into a fresh temporary folder
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& CaFile() const { return caFile_; }
  const std::string& Folder() const { return folder_; }
  ServerIdentity Good() const { return good_; }
  ServerIdentity WrongName() const { return wrongName_; }
  ServerIdentity Expired() const { return expired_; }
  ServerIdentity Untrusted() const { return untrusted_; }

 private:
  std::string folder_;
  std::string caFile_;
  ServerIdentity good_, wrongName_, expired_, untrusted_;
};

}  // namespace testpeers::account_service
