#include "testpeers/registration_server/registration_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "testpeers/loopback/loopback.h"
#include "testpeers/pki/pki.h"
#include "xml_rpc/value/value.h"

namespace testpeers::registration_server {

namespace {

constexpr size_t kMaxRequest = 1 << 20;

std::string FirstBase64Text(const std::string& body) {
  const size_t open = body.find("<base64>");
  if (open == std::string::npos) return std::string();
  const size_t close = body.find("</base64>", open);
  if (close == std::string::npos) return std::string();
  return body.substr(open + 8, close - open - 8);
}

RequestCheck CheckRequest(const std::string& der, X509_REQ*& out) {
  RequestCheck check;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return check;
  check.parsed = true;
  check.version = X509_REQ_get_version(req);
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  check.signatureOk = key != nullptr && X509_REQ_verify(req, key) == 1;
  check.md5 = X509_REQ_get_signature_nid(req) == NID_md5WithRSAEncryption;
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    check.keyBits = EVP_PKEY_get_bits(key);
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, "e", &e) == 1) check.exponent = BN_get_word(e);
    BN_free(e);
  }
  X509_NAME* name = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    check.subject.push_back(std::string(OBJ_nid2sn(nid)) + "=" +
                            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                        static_cast<size_t>(ASN1_STRING_length(value))));
  }
  ERR_clear_error();
  out = req;
  return check;
}

}  // namespace

struct RegistrationServer::Impl {
  Options options;
  pki::Cert storageCa = pki::MakeCA("Test Storage CA");
  SSL_CTX* ctx = nullptr;
  mutable std::mutex lock;
  std::map<std::string, Rule> rules;
  std::vector<Recorded> requests;
  std::vector<Certificate> certificates;
  long nextSerial = 1000;
  std::unique_ptr<loopback::Listener> listener;

  explicit Impl(Options o) : options(std::move(o)) {
    ctx = loopback::MakeServerContext(options.certPem, options.keyPem);
    const unsigned char sid[] = "registration-server";
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    listener = std::make_unique<loopback::Listener>(options.port, [this](int fd, int id) { Serve(fd, id); });
  }

  void Serve(int fd, int id) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) ServeTls(ssl, id);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  void ServeTls(SSL* ssl, int id) {
    std::string buffer;
    const auto read = [&](char* chunk, int size) { return listener->Stopping() ? 0 : SSL_read(ssl, chunk, size); };
    for (;;) {
      loopback::HttpRequest request;
      if (!loopback::ReadHttpRequest(read, buffer, kMaxRequest, request)) return;
      const std::string& lower = request.lower;
      Recorded r;
      r.connection = id;
      r.body = request.body;
      r.path = request.path;
      int httpStatus = 200;
      bool drop = false;
      bool hang = false;
      const std::string answer = Answer(r, httpStatus, drop, hang);
      {
        std::lock_guard<std::mutex> l(lock);
        requests.push_back(r);
      }
      if (hang) {
        // Reads on and answers nothing, until the client goes or the peer stops.
        char chunk[4096];
        while (read(chunk, sizeof chunk) > 0) {
        }
        return;
      }
      if (drop) return;
      const std::string out = "HTTP/1.1 " + std::to_string(httpStatus) + (httpStatus == 200 ? " OK" : " Error") +
                              "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(answer.size()) +
                              "\r\n\r\n" + answer;
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
      if (lower.find("\r\nconnection: close") != std::string::npos) return;
    }
  }

  static std::string Fault(int code, const std::string& text) {
    return XmlRpc::MethodResponse::Fault(code, text).getXml();
  }

  std::string Answer(Recorded& r, int& httpStatus, bool& drop, bool& hang) {
    XmlRpc::MethodCall call;
    try {
      call = XmlRpc::ParseMethodCall(r.body);
    } catch (const XmlRpc::Exception& e) {
      r.problems.push_back(std::string("body: ") + e.what());
      return Fault(1, "Malformed request");
    }
    r.method = call.getMethodName();
    r.clientIdRaw = FirstBase64Text(r.body);
    r.clientIdOk = !call.params().empty() && call.params()[0].type() == XmlRpc::Value::Type::Base64 &&
                   r.clientIdRaw == options.clientId;
    if (!r.clientIdOk) r.problems.push_back("client id");
    for (size_t i = 1; i < call.params().size(); ++i) {
      if (call.params()[i].type() == XmlRpc::Value::Type::String) {
        r.stringParams.push_back(call.params()[i].asString());
      }
    }
    std::lock_guard<std::mutex> l(lock);
    auto rule = rules.find(r.method);
    if (rule != rules.end() && rule->second.times != 0) {
      const Rule copy = rule->second;
      if (rule->second.times > 0) --rule->second.times;
      if (copy.hang) {
        hang = true;
        return "";
      }
      if (copy.drop) {
        drop = true;
        return "";
      }
      if (copy.httpStatus != 0) {
        httpStatus = copy.httpStatus;
        return "<error/>";
      }
      if (!copy.rawResponse.empty()) return copy.rawResponse;
      XmlRpc::Value::Struct fault;
      if (!copy.faultWithoutCode) fault["faultCode"] = XmlRpc::Value::Int(copy.faultCode);
      if (!copy.faultWithoutString) fault["faultString"] = XmlRpc::Value::String(copy.faultString);
      return XmlRpc::MethodResponse::FaultValue(XmlRpc::Value::MakeStruct(fault)).getXml();
    }
    if (!r.clientIdOk) return Fault(40, "Failed to decrypt the user name");
    using XmlRpc::Value;
    if (r.method == "CreateAccountCertificate") {
      if (call.params().size() != 2 || call.params()[1].type() != Value::Type::Base64) {
        return Fault(1, "Bad certificate request");
      }
      X509_REQ* req = nullptr;
      std::string der;
      if (!XmlRpc::DecodeBase64(call.params()[1].asBase64Text(), der)) {
        return Fault(1, "Bad base64");
      }
      r.request = CheckRequest(der, req);
      if (req == nullptr || !r.request.signatureOk) {
        X509_REQ_free(req);
        return Fault(1, "Bad certificate request");
      }
      const std::string issued = Issue(req);
      X509_REQ_free(req);
      if (issued.empty()) return Fault(20, "Cannot issue");
      return XmlRpc::MethodResponse::Result(Value::Base64(issued)).getXml();
    }
    if (r.method == "GetCertificateList") {
      Value::Array list;
      for (const Certificate& c : certificates) {
        list.push_back(Value::MakeStruct({{"name", Value::String(c.name)},
                                          {"serial", Value::String(c.serial)},
                                          {"created", Value::DateTime(c.created)},
                                          {"size", Value::Int(5)}}));
      }
      return XmlRpc::MethodResponse::Result(Value::MakeArray(list)).getXml();
    }
    if (r.method == "RevokeCertificate" || r.method == "ForgetCertificate") {
      if (r.stringParams.size() != 1) return Fault(2, "Bad revocation request");
      const bool bySerial = r.method == "RevokeCertificate";
      for (auto it = certificates.begin(); it != certificates.end(); ++it) {
        if ((bySerial ? it->serial : it->name) == r.stringParams[0]) {
          certificates.erase(it);
          break;
        }
      }
      return XmlRpc::MethodResponse::Result(Value::Boolean(true)).getXml();
    }
    if (r.method == "GetDatacenterAddress") {
      return XmlRpc::MethodResponse::Result(Value::String(options.datacenterAddress)).getXml();
    }
    if (r.method == "GetAccountInfo") {
      return XmlRpc::MethodResponse::Result(
                 Value::MakeStruct({{"expiration", Value::DateTime(options.expiration)},
                                    {"full_access_expiration", Value::DateTime(options.expiration)},
                                    {"read_only_expiration", Value::DateTime(options.expiration)},
                                    {"files", Value::Int(options.files)},
                                    {"quota", Value::Int(options.quotaMiB)}}))
          .getXml();
    }
    return Fault(10, "Wrong request context");
  }

  // The request's subject and key in a certificate of the storage CA; DER.
  std::string Issue(X509_REQ* req) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++nextSerial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_issuer_name(cert, X509_get_subject_name(storageCa.x509.get()));
    X509_NAME* subject = X509_NAME_dup(X509_REQ_get_subject_name(req));
    // The storage side names the client by its common name.
    const int at = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1);
    if (at >= 0) {
      const ASN1_STRING* email = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, ASN1_STRING_get0_data(email),
                                 ASN1_STRING_length(email), 0, 0);
      certificates.push_back({std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(email)),
                                          static_cast<size_t>(ASN1_STRING_length(email))),
                              std::to_string(nextSerial), "20240101T00:00:00"});
    }
    X509_set_subject_name(cert, subject);
    X509_NAME_free(subject);
    X509_set_pubkey(cert, X509_REQ_get0_pubkey(req));
    std::string der;
    if (X509_sign(cert, storageCa.key.get(), EVP_sha256()) > 0) {
      const int length = i2d_X509(cert, nullptr);
      der.resize(static_cast<size_t>(length));
      unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(cert, &p);
    }
    X509_free(cert);
    ERR_clear_error();
    return der;
  }

  void Stop() {
    if (listener->Stopping()) return;
    listener->Stop();
    SSL_CTX_free(ctx);
  }
};

RegistrationServer::RegistrationServer(Options options) : d_(std::make_unique<Impl>(std::move(options))) {}
RegistrationServer::~RegistrationServer() { d_->Stop(); }
int RegistrationServer::Port() const { return d_->listener->Port(); }
std::string RegistrationServer::StorageCaPem() const { return d_->storageCa.pem; }
void RegistrationServer::Script(const std::string& method, const Rule& rule) {
  std::lock_guard<std::mutex> l(d_->lock);
  d_->rules[method] = rule;
}
void RegistrationServer::ClearScripts() {
  std::lock_guard<std::mutex> l(d_->lock);
  d_->rules.clear();
}
void RegistrationServer::AddCertificate(const Certificate& certificate) {
  std::lock_guard<std::mutex> l(d_->lock);
  d_->certificates.push_back(certificate);
}
std::vector<Certificate> RegistrationServer::Certificates() const {
  std::lock_guard<std::mutex> l(d_->lock);
  return d_->certificates;
}
std::vector<Recorded> RegistrationServer::Requests() const {
  std::lock_guard<std::mutex> l(d_->lock);
  return d_->requests;
}
int RegistrationServer::ConnectionCount() const { return d_->listener->Connections(); }
void RegistrationServer::Stop() { d_->Stop(); }

}  // namespace testpeers::registration_server
