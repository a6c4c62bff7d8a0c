/*
 * Runs a small HTTP/1.1 server on loopback. The listener hands each connection to Serve, which
 * does the TLS handshake when there is a context, and ServeHttp then takes requests off the stream
 * one after another. Answer picks the reply: a scripted rule first, then 401, then a built-in
 * route or 404. The rules and the recorded requests are shared between connections and the public
 * methods, so one mutex guards both.
 */
#include "testpeers/cloud_platform/cloud_platform.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testpeers/loopback/loopback.h"
#include "testpeers/pki/pki.h"

namespace testpeers::cloud_platform {

namespace {

using json = nlohmann::json;

// Bounds the bytes buffered while no blank line has come, and also the declared body length. Past
// it the connection ends without an answer.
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

// A compact JSON Web Token signed with RS256 by the key of `public_pem`, not expired.
bool SignedBy(const std::string& public_pem, const std::string& token) {
  // In "aa.bb.cc" the dots are at 2 and 5, so the parts are the ranges [0,2) and [3,5) and the
  // rest from 6. A token with fewer than two dots is refused.
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return false;
  const auto header = pki::Base64UrlDecode(std::string_view(token).substr(0, dot1));
  const auto payload = pki::Base64UrlDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = pki::Base64UrlDecode(std::string_view(token).substr(dot2 + 1));
  if (!header || !payload || !signature) return false;
  // With exceptions off, malformed JSON gives a discarded value, which the is_object test then
  // refuses.
  const json h = json::parse(*header, nullptr, false);
  const json p = json::parse(*payload, nullptr, false);
  if (!h.is_object() || !p.is_object() || h.value("alg", "") != "RS256") return false;
  // The signature covers the encoded text before the second dot exactly as sent, not the decoded
  // JSON.
  if (!pki::VerifyRs256(public_pem, std::string_view(token).substr(0, dot2), *signature)) return false;
  const auto exp = p.find("exp");
  // A token without "exp" does not expire. One whose "exp" equals the current second already has.
  if (exp == p.end()) return true;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return exp->is_number() && exp->get<double>() > static_cast<double>(now);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct CloudPlatform::Impl {
  Options options;
  SSL_CTX* ctx = nullptr;
  // Guards rules and requests. It is not recursive, so Answer must be called without it.
  mutable std::mutex lock;
  std::map<std::string, Rule> rules;
  std::vector<Recorded> requests;
  std::unique_ptr<loopback::Listener> listener;

  explicit Impl(Options o) : options(std::move(o)) {
    if (!options.certPem.empty() && !options.keyPem.empty()) {
      ctx = loopback::MakeServerContext(options.certPem, options.keyPem);
      // A TLS answer to a client that already left must not end the process hosting the peer.
      ::signal(SIGPIPE, SIG_IGN);
    }
    // Created after the context, because its callback reads ctx to choose between TLS and plain
    // HTTP.
    listener = std::make_unique<loopback::Listener>(options.port, [this](int fd, int) { Serve(fd); });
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
    // Outlives a single request: bytes read past the end of one are the start of the next.
    std::string buffer;
    for (;;) {
      size_t headerEnd;
      while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxRequest || listener->Stopping()) return;
        char chunk[16384];
        const int n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      Recorded r;
      const std::string head = buffer.substr(0, headerEnd);
      // Marks the line break before the next header line, so that line starts at at + 2. The head
      // excludes the final blank line, so its last line ends with npos, which also ends the loop.
      size_t at = head.find("\r\n");
      const std::string requestLine = head.substr(0, at);
      const size_t s1 = requestLine.find(' ');
      const size_t s2 = requestLine.find(' ', s1 + 1);
      r.method = requestLine.substr(0, s1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
      r.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
      size_t length = 0;
      std::string bearer;
      while (at != std::string::npos && at < head.size()) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        r.headerLines.push_back(line);
        const std::string lower = Lower(line);
        // 15 is the length of "content-length:"; strtoul skips the blank after it.
        if (lower.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
        // The name and scheme match in any case, but the token is cut from the original line,
        // since its case matters. 22 is the length of the matched prefix.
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
      // The 4 is the blank line's "\r\n\r\n". With headerEnd 50 and length 10 the body is bytes 54
      // to 63, and 64 bytes leave the buffer.
      r.body = buffer.substr(headerEnd + 4, length);
      buffer.erase(0, headerEnd + 4 + length);
      r.authorized = options.acceptedTokens.count(bearer) != 0 ||
                     (!options.trustedKeyPem.empty() && SignedBy(options.trustedKeyPem, bearer));
      int status = 200;
      bool hang = false;
      std::string body = Answer(r, status, hang);
      {
        // Recorded before the answer is written, so a client that has its reply finds the request
        // in Requests(). A request left hanging is recorded too.
        std::lock_guard<std::mutex> l(lock);
        requests.push_back(r);
      }
      if (hang) {
        // Reads on and answers nothing, until the client goes or the peer stops.
        char chunk[16384];
        while (!listener->Stopping() && stream.Read(chunk, sizeof chunk) > 0) {
        }
        return;
      }
      if (r.method == "HEAD") body.clear();
      const std::string out = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!stream.Write(out)) return;
    }
  }

  std::string Answer(const Recorded& r, int& status, bool& hang) {
    std::lock_guard<std::mutex> l(lock);
    // A rule comes before the token check, so it also answers unauthorized requests. With times 2
    // it answers two requests and is then at 0, which hands the target back to the built-in
    // routes; a negative count never runs down.
    auto rule = rules.find(r.target);
    if (rule != rules.end() && rule->second.times != 0) {
      if (rule->second.times > 0) --rule->second.times;
      hang = rule->second.hang;
      status = rule->second.status;
      return rule->second.body;
    }
    // Checked before the routes, so an unknown path without a good token gets 401 and not 404.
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
    // The strict size test demands at least one character of tenant id between prefix and suffix,
    // and keeps the two from overlapping.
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
    // Reached from both Stop and the destructor; the second call returns here, so the context is
    // not freed twice.
    if (listener->Stopping()) return;
    listener->Stop();
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

CloudPlatform::CloudPlatform(Options options) : d_(std::make_unique<Impl>(std::move(options))) {}
CloudPlatform::~CloudPlatform() { d_->Stop(); }
int CloudPlatform::Port() const { return d_->listener->Port(); }
std::string CloudPlatform::BaseUrl() const {
  // The scheme follows the context, which exists only when both a certificate and a key were
  // given.
  return (d_->ctx != nullptr ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(d_->listener->Port());
}
void CloudPlatform::Script(const std::string& target, const Rule& rule) {
  std::lock_guard<std::mutex> l(d_->lock);
  // Replaces an earlier rule for the target, along with what was left of its count.
  d_->rules[target] = rule;
}
std::vector<Recorded> CloudPlatform::Requests() const {
  std::lock_guard<std::mutex> l(d_->lock);
  return d_->requests;
}
void CloudPlatform::Stop() { d_->Stop(); }

}  // namespace testpeers::cloud_platform
