// The client certificate issue: a fresh RSA key, a certificate request naming the account,
// the server's certificate, and the file with both.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/common/format_message.h"
#include "core/common/message_table.h"
#include "registration/reg_server_errors.h"
#include "registration/reg_server_handler_impl.h"

namespace Quarry {

namespace {

const char AccountCertificateRPC[] = "CreateAccountCertificate";

struct Free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void Fail(const Common::LineTag& tag, unsigned int code, const TextFromMessageFile& text) {
  ERR_clear_error();
  throw Common::Error(tag, code, GetTextFromMessageFile(text));
}

[[noreturn]] void FailWithPath(const Common::LineTag& tag, unsigned int code, const TextFromMessageFile& text,
                               const Common::String& path) {
  ERR_clear_error();
  Dader::FormatMessage message(GetTextFromMessageFile(text));
  message << path;
  throw Common::Error(tag, code, message.Text().c_str());
}

Owned<EVP_PKEY> GenerateKey() {
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  Owned<BIGNUM> exponent(BN_new());
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) < 1 || !exponent ||
      BN_set_word(exponent.get(), 65537) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) < 1 ||
      EVP_PKEY_keygen(context.get(), &key) <= 0 || key == nullptr) {
    EVP_PKEY_free(key);
    Fail(COMMON_LINE_TAG, kKeyGenerationFailed, TEXT_ERROR_SSL_RSA_KEY_GENERATION_FAILED);
  }
  return Owned<EVP_PKEY>(key);
}

// The folder of path (with its trailing "/"), or "" for a bare file name.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Writes certificate and key into a new file beside path and renames it over path. The new
// file is made exclusively (no link followed, nothing there overwritten) with mode 0600;
// rename replaces whatever entry stands at path, a link included, without following it.
void WriteCertificateFile(const Common::String& path, X509* certificate, EVP_PKEY* key) {
  const std::string target = Utils::ConvertString(path);
  std::string temporary = FolderOf(target) + ".cert-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) FailWithPath(COMMON_LINE_TAG, kOpenFailed, TEXT_ERROR_SSL_X509_OPEN_FAILED, path);
  // mkostemp gives 0600 already; the explicit mode survives any future change of its default.
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    ::close(fd);
    ::unlink(temporary.c_str());
    FailWithPath(COMMON_LINE_TAG, kOpenFailed, TEXT_ERROR_SSL_X509_OPEN_FAILED, path);
  }
  const bool written = PEM_write_X509(stream, certificate) == 1 && std::fflush(stream) == 0 &&
                       PEM_write_PrivateKey(stream, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                       std::fflush(stream) == 0 && ::fsync(fileno(stream)) == 0;
  const bool closed = std::fclose(stream) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    FailWithPath(COMMON_LINE_TAG, kSaveFailed, TEXT_ERROR_SSL_X509_SAVE_FAILED, path);
  }
}

}  // namespace

void RegServerHandlerImpl::CreateAccountCertificate(const Common::String& certificatePath) {
  RsLog(2, "Creating certificate for user: " + Utils::ConvertString(accountName_));
  CertificateSubject subject;
  subject.Email = accountName_;
  CreateCertificateImpl(subject, certificatePath, AccountCertificateRPC);
}

void RegServerHandlerImpl::CreateCertificateImpl(const CertificateSubject& subject,
                                                 const Common::String& certificatePath, const std::string& methodName) {
  const Owned<EVP_PKEY> key = GenerateKey();
  Owned<X509_REQ> request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), 0) != 1 || X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    Fail(COMMON_LINE_TAG, kSignFailed, TEXT_ERROR_SSL_SIGN_REQUEST_FAILED);
  }
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  const std::pair<const char*, const Common::String*> attributes[] = {
      {"C", &subject.Country},
      {"ST", &subject.State},
      {"L", &subject.Locality},
      {"O", &subject.Organization},
      {"OU", &subject.OrganizationalUnit},
      {"CN", &subject.CommonName},
      {"emailAddress", &subject.Email},
      {"unstructuredAddress", &subject.UnstructuredAddress},
  };
  for (const auto& [attribute, value] : attributes) {
    if (value->empty()) continue;
    const std::string text = Utils::ConvertString(*value);
    // A value the attribute cannot carry (too long, or not ASCII for an e-mail address) would
    // otherwise leave the request without it: its subject could come out empty.
    if (X509_NAME_add_entry_by_txt(name, attribute, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text.c_str()),
                                   -1, -1, 0) != 1) {
      ERR_clear_error();
      throw Common::Error(
          COMMON_LINE_TAG, kSubjectRejected,
          (std::string("The certificate request cannot carry the ") + attribute + " attribute.").c_str());
    }
  }
  // A request that names nobody would be issued a certificate for nobody.
  if (X509_NAME_entry_count(name) == 0) {
    throw Common::Error(COMMON_LINE_TAG, kSubjectRejected, "The certificate request has an empty subject.");
  }
  if (X509_REQ_sign(request.get(), key.get(), EVP_md5()) == 0 || X509_REQ_verify(request.get(), key.get()) <= 0) {
    Fail(COMMON_LINE_TAG, kSignFailed, TEXT_ERROR_SSL_SIGN_REQUEST_FAILED);
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509_REQ(request.get(), &der);
  if (length <= 0) Fail(COMMON_LINE_TAG, kSignFailed, TEXT_ERROR_SSL_SIGN_REQUEST_FAILED);
  const std::string requestDer(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);

  XmlRpc::MethodCall call = NewCall(methodName);
  call.addParam(XmlRpc::Value::Base64(requestDer));
  const XmlRpc::MethodResponse response = ExecuteWithRetry(call, kTries);
  // Another type than base64 is the codec's type exception; text that is no base64 is a
  // reply without a certificate.
  const std::string& encoded = response.getResult().asBase64Text();
  std::string issued;
  if (!XmlRpc::DecodeBase64(encoded, issued)) issued.clear();

  // Nothing is written before the reply holds a certificate for the key just made: a bad
  // reply leaves an earlier certificate at the path as it was.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(issued.data());
  Owned<X509> certificate(issued.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(issued.size())));
  if (!certificate || p != reinterpret_cast<const unsigned char*>(issued.data()) + issued.size() ||
      X509_check_private_key(certificate.get(), key.get()) != 1) {
    FailWithPath(COMMON_LINE_TAG, kSaveFailed, TEXT_ERROR_SSL_X509_SAVE_FAILED, certificatePath);
  }
  WriteCertificateFile(certificatePath, certificate.get(), key.get());
}

}  // namespace Quarry
