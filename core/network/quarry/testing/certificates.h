#pragma once
// Certificates of the storage client's tests: leaves with whatever subject a case needs, PEM
// texts loaded through a memory file as the storage client loads a certificate file, and a
// storage server whose certificate names the hosts a test asks for.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/common/testing/temp_folder.h"
#include "core/file/memory_file.h"
#include "core/network/quarry/certificate.h"
#include "testpeers/pki/pki.h"
#include "testpeers/storage_server/storage_server.h"

namespace QuarryTesting {

// The code of the Common::Error that f throws; 0 when it throws none.
inline unsigned int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

using Subject = std::vector<std::pair<std::string, std::string>>;

// A leaf signed by the issuer whose subject holds the attributes in order.
inline testpeers::pki::Cert MakeSubjectCert(const testpeers::pki::Cert& issuer, const Subject& subject,
                                            testpeers::pki::Key key = testpeers::pki::Key::Ec()) {
  std::shared_ptr<X509> x509(X509_new(), X509_free);
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x509.get());
  for (const auto& [attribute, value] : subject) {
    if (X509_NAME_add_entry_by_txt(name, attribute.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
      throw std::runtime_error("test certificate: attribute " + attribute);
  }
  X509_set_issuer_name(x509.get(), X509_get_subject_name(issuer.x509.get()));
  X509_set_pubkey(x509.get(), key.get());
  if (X509_sign(x509.get(), issuer.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("test certificate: sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x509.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return testpeers::pki::Cert{key, pem, x509};
}

inline std::unique_ptr<Common::MemoryFile> MemoryText(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  file->Write(text.data(), text.size());
  file->Seek(0);
  return file;
}

// The certificate and its key as the certificate file of an issue holds them.
inline std::string CertificateFile(const testpeers::pki::Cert& cert) { return cert.pem + cert.key.PrivatePkcs8Pem(); }

inline std::unique_ptr<Network::CertificateObject> Load(const testpeers::pki::Cert& cert) {
  auto file = MemoryText(CertificateFile(cert));
  return Quarry::LoadCertificate(*file);
}

// A storage server of its own CA, with a server certificate for the names given, and the
// client certificate of the account "alice".
struct NamedStorage {
  testpeers::pki::Cert ca = testpeers::pki::MakeCA("Storage Client Test CA", testpeers::pki::Key::Ec());
  testpeers::pki::Cert client = MakeSubjectCert(ca, {{"CN", "alice"}});
  testpeers::pki::Cert serverCert;
  std::unique_ptr<testpeers::storage::StorageServer> server;

  NamedStorage(const std::vector<std::string>& dns, const std::vector<std::string>& ips)
      : serverCert(testpeers::pki::MakeLeaf(ca, "storage", dns, ips, testpeers::pki::Key::Ec())) {
    testpeers::storage::Options options;
    options.caPem = ca.pem;
    options.certPem = serverCert.pem;
    options.keyPem = serverCert.key.PrivatePkcs8Pem();
    server = std::make_unique<testpeers::storage::StorageServer>(options);
  }
};

}  // namespace QuarryTesting
