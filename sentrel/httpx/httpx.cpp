/*
 * Carries HTTP requests over libcurl's blocking easy interface. RoundTrip checks the request,
 * takes an idle or new handle, sets its options, performs the transfer and returns a reply whose
 * body is already whole in memory. The callbacks reach that one call's state, an Exchange and a
 * TlsState on RoundTrip's stack, through plain pointers, so both must outlive the transfer. A
 * handle returns to the idle list after success and is destroyed after a failure. The mutex guards
 * that list alone; a handle in use belongs to one call.
 */
#include "sentrel/httpx/httpx.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "sentrel/rsax/rsax.h"

namespace sentrel::httpx {
namespace {

std::once_flag g_curl_once;

// What one request's TLS set-up and handshakes need, and what they report back.
struct TlsState {
  const TLSConfig* cfg = nullptr;
  std::vector<std::string> pins;
  std::string error;  // a loader or pin failure, reported in place of curl's text
};

// Hashes the DER form of the public key rather than the certificate, so a renewed certificate with
// the same key gives the same value. The result is 64 lower-case hex digits, or empty when the key
// cannot be encoded.
std::string SpkiSha256(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return {};
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xa3 gives "a3".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Runs the ordinary chain and name verification, then requires every pin somewhere in the
// chain the peer sent. The marks live in this call, so concurrent handshakes stay apart.
int PinVerify(X509_STORE_CTX* sctx, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  int ok = X509_verify_cert(sctx);
  // A failed chain or name check ends here, so a matching pin cannot make up for it.
  if (ok != 1) return ok;
  std::set<std::string> seen;
  if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) seen.insert(SpkiSha256(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) seen.insert(SpkiSha256(sk_X509_value(sent, i)));
  }
  // Pins are compared as text, so they must be written as SpkiSha256 writes them, in lower-case
  // hex.
  for (const auto& pin : st->pins) {
    if (!seen.count(pin)) {
      st->error = "httpx: peer public key mismatch";
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// curl calls this when it sets up a new TLS connection, after applying its own TLS options, so
// what is set here wins. A kept-alive connection does not pass through again, which means that
// changed certificates take effect with the next new connection. A result other than CURLE_OK ends
// the transfer, and RoundTrip reports st->error.
CURLcode SetUpSslCtx(CURL*, void* sslctx, void* parm) {
  auto* st = static_cast<TlsState*>(parm);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const TLSConfig& cfg = *st->cfg;
  // The verify callback points at this request's state; no later handshake may run on it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (cfg.MinVersion) SSL_CTX_set_min_proto_version(ctx, cfg.MinVersion);
  if (!cfg.VerifyHost.empty()) {
    // Puts the expected name into the chain verification itself, which stands in for curl's own
    // name check. The flag refuses a wildcard that is only part of a label: "w*.corp.lan" does not
    // match, while "*.corp.lan" still can.
    X509_VERIFY_PARAM* p = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(p, cfg.VerifyHost.c_str(), 0);
  }
  if (cfg.PKCert) {
    auto cert = cfg.PKCert->LoadCertificate();
    if (!cert) {
      st->error = "httpx: failed to load dynamic client certificate: " + cert.error().Text();
      return CURLE_SSL_CERTPROBLEM;
    }
    auto key = cfg.PKCert->LoadPrivateKey();
    if (!key) {
      st->error = "httpx: failed to load dynamic client private key: " + key.error().Text();
      return CURLE_SSL_CERTPROBLEM;
    }
    std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())));
    std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
    X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    // The PEM text of the key is wiped as soon as it is parsed; from here the key lives in k and
    // in the context.
    OPENSSL_cleanse(key->data(), key->size());
    bool paired = x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
    std::string why = paired ? "" : rsax::OpenSSLError();
    // The context took references of its own, so these are dropped on both paths; the free
    // functions accept null.
    X509_free(x);
    EVP_PKEY_free(k);
    if (!paired) {
      st->error = "httpx: failed to create dynamic x509 key pair: " + why;
      return CURLE_SSL_CERTPROBLEM;
    }
    // Intermediate certificates after the first block travel with the leaf.
    while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
      // On success the context owns the certificate, so it is freed only when adding fails.
      if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
    // The loop ends on a read that finds no further certificate and leaves an error queued; left
    // there, it could be taken for a failure of the handshake.
    ERR_clear_error();
  }
  if (cfg.CACerts) {
    auto cas = cfg.CACerts->LoadCAs();
    if (!cas) {
      st->error = "httpx: failed to load dynamic root CAs: " + cas.error().Text();
      return CURLE_SSL_CACERT_BADFILE;
    }
    // A fresh store replaces the one curl filled, so only the loaded CAs count as roots. One text
    // may hold several certificates, hence the inner loop.
    X509_STORE* store = X509_STORE_new();
    int added = 0;
    for (const auto& pem : *cas) {
      std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
      while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, x) == 1) ++added;
        // The store holds its own reference, so this one is freed whether or not the certificate
        // was added.
        X509_free(x);
      }
    }
    ERR_clear_error();
    if (added == 0) {
      X509_STORE_free(store);
      st->error = "httpx: dynamic root CAs are empty";
      return CURLE_SSL_CACERT_BADFILE;
    }
    // The context takes over the store and frees the old one, so the store is freed by hand only
    // on the failure path.
    SSL_CTX_set_cert_store(ctx, store);
  }
  // The callback takes the place of OpenSSL's verification, which is why PinVerify runs
  // X509_verify_cert itself. Without pins the standard verification stays.
  if (!cfg.PubkeySha256.empty()) SSL_CTX_set_cert_verify_callback(ctx, PinVerify, st);
  return CURLE_OK;
}

struct Exchange {
  Body* body = nullptr;
  int64_t bodyBase = 0;
  Err bodyErr;
  Response resp;
  std::string data;
  // The wait for the reply's header: from the end of the request (its body's last byte, or
  // the start when there is none) to the first status line.
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::steady_clock::time_point sentAt;
  bool headerSeen = false;
  bool headerTimedOut = false;
};

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(arg);
  // After the first status line, or with a time-out of zero or less, the transfer is left to run.
  if (x->headerSeen || x->headerTimeout.count() <= 0) return 0;
  if (std::chrono::steady_clock::now() - x->sentAt < x->headerTimeout) return 0;
  // curl reports only that a callback aborted; this mark lets RoundTrip name the time-out.
  x->headerTimedOut = true;
  return 1;  // aborts the transfer
}

size_t OnRead(char* p, size_t size, size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  auto r = x->body->Read(p, size * n);
  if (!r) {
    // curl would say only that reading was aborted, so the body's own error is kept for RoundTrip
    // to return.
    x->bodyErr = r.error();
    return CURL_READFUNC_ABORT;
  }
  // The body's end: the wait for the reply begins.
  if (*r == 0) x->sentAt = std::chrono::steady_clock::now();
  return *r;
}

// curl rewinds a body when it sends a request again on a fresh connection (a kept-alive
// connection that the peer had closed); only a seekable body can go again.
int OnSeek(void* arg, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(arg);
  Seeker* s = x->body ? x->body->AsSeeker() : nullptr;
  if (!s || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  // curl counts from the start of what it sent, while the body may have been partly read before
  // the request. With bodyBase 100, a rewind to offset 0 seeks to 100.
  return s->Seek(x->bodyBase + offset, SEEK_SET) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t OnWrite(char* p, size_t size, size_t n, void* arg) {
  static_cast<Exchange*>(arg)->data.append(p, size * n);
  // A smaller count than curl handed over would end the transfer as a write error.
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    x->headerSeen = true;
    // A new status line (after 100 Continue, or a second exchange) starts a new reply.
    x->resp = Response{};
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    x->resp.statusLine = std::string(rest);
    // "HTTP/1.1 404 Not Found" leaves rest as "404 Not Found" and status 404. With "HTTP/1.1 404"
    // rest is just "404", and the text comes from StatusText. A code that is not a number gives 0.
    x->resp.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    if (rest.size() <= 3) x->resp.statusLine = StatusText(x->resp.status);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line, so a value may contain colons itself.
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    x->resp.header.Add(line.substr(0, colon), std::string(v));
  }
  return size * n;
}

// Each header reaches curl as one C string: a line break inside it would begin another header, and
// a NUL would cut it short.
bool ValidHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

ClientConfig NewDefaultClientConfig() { return ClientConfig{}; }

// Strips the port and the brackets: "[::1]:8443" gives "::1" and "db:5432" gives "db". A bare
// "::1" has more than one colon, so it is taken as an address without a port and returned whole.
std::string HostOnly(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    return std::string(hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = hp.rfind(':');
  if (colon != std::string_view::npos && hp.find(':') == colon) return std::string(hp.substr(0, colon));
  return std::string(hp);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = HostOnly(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // ".localhost" is 10 characters long, so at least one must come before it: "a.localhost" passes.
  if (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  // Requiring digits and dots alone keeps out a name that merely starts like an address, such as
  // "127.lan".
  return h.rfind("127.", 0) == 0 && h.find_first_not_of("0123456789.") == std::string::npos;
}

Transport::Transport(Settings s) : s_(std::move(s)) {
  // Global set-up runs once per process, before the first handle is made; curl_easy_init would
  // otherwise do it implicitly, possibly from several threads.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transport::~Transport() {
  // Only idle handles are freed here, so no RoundTrip may still be running on this transport.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Transport::TakeHandle() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connection has been idle for the shortest
      // time.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::GiveBack(void* h) {
  auto* c = static_cast<CURL*>(h);
  {
    std::lock_guard lk(mu_);
    // Each handle keeps at most one connection, so this limit also bounds the idle connections.
    // Zero or a negative limit keeps none.
    if (!s_.disableKeepAlives && static_cast<int>(idle_.size()) < std::max(s_.maxIdleConns, 0)) {
      curl_easy_reset(c);  // keeps the handle's live connection and its caches
      idle_.push_back(c);
      return;
    }
  }
  curl_easy_cleanup(c);
}

Result<Response> Transport::RoundTrip(Request& req, Duration timeout) {
  // Like every round trip, this one owns the request body from here on and closes it.
  struct CloseBody {
    Body* b;
    ~CloseBody() {
      if (b) (void)b->Close();  // a destructor has no one to tell
    }
  } closeBody{req.body.get()};
  if (req.url.scheme != "http" && req.url.scheme != "https")
    return Errorf("unsupported protocol scheme \"{}\"", req.url.scheme);
  if (req.url.host.empty()) return Err::New("http: no Host in request URL");
  for (const auto& [k, vs] : req.header.map()) {
    if (!ValidHeaderText(k) || k.find(':') != std::string::npos || k.empty())
      return Errorf("net/http: invalid header field name \"{}\"", k);
    for (const auto& v : vs)
      if (!ValidHeaderText(v)) return Errorf("net/http: invalid header field value for \"{}\"", k);
  }
  // Taken only after the request has passed its checks, so the returns above have no handle to
  // release.
  CURL* c = static_cast<CURL*>(TakeHandle());
  if (!c) return Err::New("httpx: cannot create a transfer");
  Exchange x;
  TlsState tls;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = req.url.String();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Without this curl may use signals for time-outs, which does not suit a process with many
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed to the caller as an ordinary reply.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  // The cast drops fractions: 1500 ms becomes 1 second.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(s_.idleConnTimeout).count()));
  if (s_.disableKeepAlives) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (!s_.disableCompression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Bounds the whole transfer, connecting included; zero or less sets no such bound.
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The response-header time-out bounds the wait for the reply's header (checked by the
  // progress callback, which curl calls at least once a second), not the connect.
  x.headerTimeout = s_.responseHeaderTimeout;
  x.sentAt = std::chrono::steady_clock::now();
  if (x.headerTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  }
  if (!s_.unixSocket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, s_.unixSocket.c_str());
  if (!s_.unixSocket.empty() || IsLoopbackHost(req.url.host)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  struct curl_slist* connectTo = nullptr;
  std::string hostHeader;
  if (s_.tls) {
    tls.cfg = s_.tls.get();
    if (!s_.tls->PubkeySha256.empty()) {
      // "aa+bb" becomes the two pins "aa" and "bb". The last piece has no plus after it, and
      // substr then takes all that remains.
      std::string_view rest = s_.tls->PubkeySha256;
      for (;;) {
        auto plus = rest.find('+');
        tls.pins.emplace_back(rest.substr(0, plus));
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
      }
    }
    // The name check moves into the chain verification when another name is to be verified.
    if (!s_.tls->VerifyHost.empty()) curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    if (!s_.tls->VerifyHost.empty() && req.url.scheme == "https" && HostOnly(req.url.host) != s_.tls->VerifyHost) {
      // The name verified is also the server name sent (SNI): curl sends the URL's host, so
      // the URL names VerifyHost and the connection goes to the real address; the Host
      // header keeps the URL's own.
      std::string port = "443";
      // A colon with a bracket after it lies inside an IPv6 address and starts no port: "[::1]"
      // keeps 443, while "[::1]:8443" gives 8443.
      if (auto colon = req.url.host.rfind(':');
          colon != std::string::npos && req.url.host.find(']', colon) == std::string::npos)
        port = req.url.host.substr(colon + 1);
      std::string target = req.url.host;
      if (auto colon = target.rfind(':'); colon != std::string::npos && target.find(']', colon) == std::string::npos)
        target.resize(colon);
      // With VerifyHost "agent" and the URL host "db1:8443" the entry reads "agent:8443:db1:8443":
      // connections meant for the first pair go to the second.
      connectTo = curl_slist_append(nullptr, (s_.tls->VerifyHost + ":" + port + ":" + target + ":" + port).c_str());
      curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
      url = "https://" + s_.tls->VerifyHost + ":" + port + req.url.path;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      // A Host header set by the caller takes precedence.
      if (!req.header.Has("Host")) hostHeader = "Host: " + req.url.host;
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetUpSslCtx);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &tls);
    // A reused TLS session would skip the per-connection loaders and pin check.
    if (s_.tls->SessionCacheSize <= 0) curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, vs] : req.header.map())
    for (const auto& v : vs) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  if (!hostHeader.empty()) hdrs = curl_slist_append(hdrs, hostHeader.c_str());
  // The body goes at once, without waiting for 100 Continue.
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (!req.header.Has("Accept")) hdrs = curl_slist_append(hdrs, "Accept:");

  const std::string& m = req.method;
  // A body given with GET or HEAD is not sent, though closeBody still closes it.
  bool hasBody = req.body != nullptr && m != "GET" && m != "HEAD";
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !hasBody) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // This changes only the method's word; whether a body goes with it is decided by the options
    // below.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (hasBody) {
    x.body = req.body.get();
    if (Seeker* s = req.body->AsSeeker()) {
      // The starting position is noted before anything is read, so that OnSeek can come back to
      // it; if it cannot be told, 0 is used.
      auto pos = s->Seek(0, SEEK_CUR);
      x.bodyBase = pos ? *pos : 0;
    }
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &x);
    // Zero counts as a known length; only a negative one means unknown and switches to chunked
    // encoding.
    if (req.contentLength >= 0) {
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.contentLength));
    } else {
      hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    }
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    // An explicit size of zero makes curl send "Content-Length: 0".
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    // Post fields make curl add a form content type; a request without a body names none.
    if (!req.header.Has("Content-Type")) hdrs = curl_slist_append(hdrs, "Content-Type:");
  }
  // Set after the last append. curl keeps the pointer and does not copy the list, so it is freed
  // only once the transfer is over.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hdrs);
  curl_slist_free_all(connectTo);
  if (rc != CURLE_OK && x.headerTimedOut) {
    // A handle whose transfer failed is not reused, since its connection may have stopped in the
    // middle of a reply.
    curl_easy_cleanup(c);
    return Errorf("{} \"{}\": net/http: timeout awaiting response headers", m, req.url.String());
  }
  if (rc != CURLE_OK) {
    // The most specific cause wins: the TLS callbacks' text, then the body's error, then curl's
    // detail for this transfer, then its general text for the code.
    std::string why = !tls.error.empty() ? tls.error
                      : x.bodyErr        ? x.bodyErr.Text()
                      : errbuf[0]        ? std::string(errbuf)
                                         : std::string(curl_easy_strerror(rc));
    curl_easy_cleanup(c);
    // Errors from the loaders, the pin check or the body go back as worded; only curl's own get
    // the method and URL in front.
    if (!tls.error.empty() || x.bodyErr) return Err::New(why);
    return Errorf("{} \"{}\": {}", m, req.url.String(), why);
  }
  GiveBack(c);
  // The body owns its bytes, so it stays readable after the handle has gone to another request.
  x.resp.body = std::make_shared<BytesBody>(std::move(x.data));
  return std::move(x.resp);
}

std::shared_ptr<Transport> NewTransport(const ClientConfig& cfg) {
  Transport::Settings s;
  s.tls = cfg.TLS;
  s.maxIdleConns = cfg.MaxIdleConns;
  s.idleConnTimeout = cfg.IdleConnTimeout;
  // The same Timeout also reaches the Client in NewClient, so it bounds both the wait for the
  // header and the client's requests.
  s.responseHeaderTimeout = cfg.Timeout;
  s.unixSocket = cfg.UnixSocket;
  return std::make_shared<Transport>(std::move(s));
}

std::shared_ptr<Transport> NewTransportEx(TransportConfigEx cfg) {
  Transport::Settings s;
  s.tls = cfg.TLSClientConfig;
  s.disableKeepAlives = cfg.DisableKeepAlives;
  s.disableCompression = cfg.DisableCompression;
  // Zero counts as unset in these three fields and takes the default: 32 connections, 600 seconds,
  // 30 seconds. Reuse is therefore turned off with DisableKeepAlives or a negative MaxIdleConns,
  // which GiveBack treats as 0.
  s.maxIdleConns = cfg.MaxIdleConns ? cfg.MaxIdleConns : 32;
  s.idleConnTimeout = cfg.IdleConnTimeout.count() ? cfg.IdleConnTimeout : std::chrono::seconds(600);
  s.responseHeaderTimeout = cfg.ResponseHeaderTimeout.count() ? cfg.ResponseHeaderTimeout : std::chrono::seconds(30);
  s.unixSocket = cfg.UnixSocket;
  return std::make_shared<Transport>(std::move(s));
}

Result<std::shared_ptr<Client>> NewClient(const ClientConfig& cfg) {
  // Nothing connects yet: the first request opens the first connection.
  return std::make_shared<Client>(NewTransport(cfg), cfg.Timeout);
}

}  // namespace sentrel::httpx
