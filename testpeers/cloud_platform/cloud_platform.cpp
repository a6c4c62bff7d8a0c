#include "testpeers/cloud_platform/cloud_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testpeers::cloud_platform {

namespace {

constexpr size_t kMaxRequest = 1 << 20;

// Reads and writes one connection, with TLS or without.
struct Stream {
  int fd;
  SSL* ssl;
  int Read(char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::recv(fd, b, n, 0)); }
  bool Write(const std::string& s) {
    return ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0
               : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct CloudPlatform::Impl {
  Options options;
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex lock;
  std::map<std::string, Rule> rules;
  std::vector<Recorded> requests;
  std::vector<int> open;
  std::vector<std::thread> threads;
  std::thread acceptor;

  explicit Impl(Options o) : options(std::move(o)) {
    if (!options.certPem.empty() && !options.keyPem.empty()) {
      ctx = SSL_CTX_new(TLS_server_method());
      BIO* certs = BIO_new_mem_buf(options.certPem.data(), static_cast<int>(options.certPem.size()));
      X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
      if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) throw std::runtime_error("certificate");
      X509_free(leaf);
      while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(ctx, extra);
      BIO_free(certs);
      ERR_clear_error();
      BIO* key = BIO_new_mem_buf(options.keyPem.data(), static_cast<int>(options.keyPem.size()));
      EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
      BIO_free(key);
      if (pkey == nullptr || SSL_CTX_use_PrivateKey(ctx, pkey) != 1) throw std::runtime_error("key");
      EVP_PKEY_free(pkey);
    }
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t size = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    while (!stopping.load()) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping.load()) return;
        continue;
      }
      std::lock_guard<std::mutex> l(lock);
      open.push_back(fd);
      threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx != nullptr) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    Stream stream{fd, ssl};
    ServeHttp(stream);
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  void ServeHttp(Stream& stream) {
    std::string buffer;
    for (;;) {
      size_t headerEnd;
      while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxRequest || stopping.load()) return;
        char chunk[16384];
        const int n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      Recorded r;
      const std::string head = buffer.substr(0, headerEnd);
      size_t at = head.find("\r\n");
      const std::string requestLine = head.substr(0, at);
      const size_t s1 = requestLine.find(' ');
      const size_t s2 = requestLine.find(' ', s1 + 1);
      r.method = requestLine.substr(0, s1);
      r.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
      size_t length = 0;
      std::string bearer;
      while (at != std::string::npos && at < head.size()) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        r.headerLines.push_back(line);
        const std::string lower = Lower(line);
        if (lower.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
        if (lower.rfind("authorization: bearer ", 0) == 0) bearer = line.substr(22);
        at = next;
      }
      if (length > kMaxRequest) return;
      while (buffer.size() < headerEnd + 4 + length) {
        char chunk[16384];
        const int n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      r.body = buffer.substr(headerEnd + 4, length);
      buffer.erase(0, headerEnd + 4 + length);
      r.authorized = options.acceptedTokens.count(bearer) != 0;
      int status = 200;
      std::string body = Answer(r, status);
      {
        std::lock_guard<std::mutex> l(lock);
        requests.push_back(r);
      }
      if (r.method == "HEAD") body.clear();
      const std::string out = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!stream.Write(out)) return;
    }
  }

  std::string Answer(const Recorded& r, int& status) {
    std::lock_guard<std::mutex> l(lock);
    auto rule = rules.find(r.target);
    if (rule != rules.end() && rule->second.times != 0) {
      if (rule->second.times > 0) --rule->second.times;
      status = rule->second.status;
      return rule->second.body;
    }
    if (!r.authorized) {
      status = 401;
      return "{\"error\":\"unauthorized\"}";
    }
    if (r.method == "GET" && r.target == "/api/2/applications") {
      return "{\"items\":[{\"type\":\"sync\",\"api_base_url\":\"/api/sync/\"},"
             "{\"type\":\"backup\",\"api_base_url\":\"" +
             options.backupApiBase + "\"}]}";
    }
    const std::string prefix = "/api/2/tenants/";
    const std::string suffix = "/offering_items?edition=standard";
    if (r.method == "GET" && r.target.rfind(prefix, 0) == 0 && r.target.size() > prefix.size() + suffix.size() &&
        r.target.compare(r.target.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::string items;
      for (const std::string& name : options.offeringItems) {
        items += std::string(items.empty() ? "" : ",") + "{\"name\":\"" + name + "\"}";
      }
      return "{\"items\":[" + items + "]}";
    }
    status = 404;
    return "{\"error\":\"not found\"}";
  }

  void Stop() {
    if (stopping.exchange(true)) return;
    ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> all;
    std::vector<int> fds;
    {
      std::lock_guard<std::mutex> l(lock);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      all.swap(threads);
      fds.swap(open);
    }
    for (auto& t : all) t.join();
    for (int fd : fds) ::close(fd);
    ::close(listener);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

CloudPlatform::CloudPlatform(Options options) : d_(std::make_unique<Impl>(std::move(options))) {}
CloudPlatform::~CloudPlatform() { d_->Stop(); }
int CloudPlatform::Port() const { return d_->port; }
std::string CloudPlatform::BaseUrl() const {
  return (d_->ctx != nullptr ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(d_->port);
}
void CloudPlatform::Script(const std::string& target, const Rule& rule) {
  std::lock_guard<std::mutex> l(d_->lock);
  d_->rules[target] = rule;
}
std::vector<Recorded> CloudPlatform::Requests() const {
  std::lock_guard<std::mutex> l(d_->lock);
  return d_->requests;
}
void CloudPlatform::Stop() { d_->Stop(); }

}  // namespace testpeers::cloud_platform
