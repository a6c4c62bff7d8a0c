// The storage client: settings, the TLS context built from them, a pool of connections and one
// request at a time per connection. Pool and request state is changed only by coroutines of the
// client's process, which the baton keeps from running at once; the mutex guards the settings
// for the setters, which callers may use from any thread.
#include "standin/quarry_client/quarry_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "standin/quarry_client/connection.h"
#include "standin/quarry_client/wire.h"

// The records callers read at fixed offsets.
static_assert(sizeof(quarry_attr) == 32 && offsetof(quarry_attr, flags) == 4 && offsetof(quarry_attr, mtime_ns) == 8 &&
              offsetof(quarry_attr, size_on_disk) == 24);
// quarry_client_get_stats copies this record out as raw bytes, so a field added or resized here
// changes what callers receive.
static_assert(sizeof(quarry_stats) == 88);
static_assert(sizeof(quarry_hole) == 16 && sizeof(quarry_space_usage) == 24);
static_assert(offsetof(quarry_dirlist_iter, name) == sizeof(void*) &&
              offsetof(quarry_dirlist_iter, attr) == 2 * sizeof(void*));

using quarry_impl::Connection;
using quarry_impl::Endpoint;
namespace w = quarry_wire;

struct quarry_client {
  // The caller of quarry_client_alloc owns the first reference; an open file and a directory
  // iterator hold one more apiece until they are closed or released.
  std::atomic<int> refs{1};
  pylon_process* proc = nullptr;
  std::mutex mu;
  std::string address, edge, product, proxy, proxy_user, proxy_password;
  int ident[3] = {0, 0, 0};
  unsigned max_connections = 8;
  bool verify_host = true;
  std::vector<std::string> trusted_pem, crl_pem;
  // An empty certificate means that none is loaded: Connect then asks the renew callback for one
  // before it tries the network.
  std::string cert_der, key_der;
  quarry_renew_auth_fn renew = nullptr;
  quarry_release_fn release = nullptr;
  void* storage = nullptr;
  SSL_CTX* tls = nullptr;
  // Starts true, so the first request builds the context. Setters that touch TLS or the address
  // set it again, and the rebuild waits until a coroutine needs a connection.
  bool tls_dirty = true;
  // Raised by each successful rebuild and stamped on new connections, so GiveBack can tell one
  // made with older settings.
  uint64_t tls_generation = 0;
  std::vector<std::unique_ptr<Connection>> idle;
  unsigned open_connections = 0;
  pylon_waitqueue pool_waiters{};
  // Random bytes drawn once at allocation and sent in every greeting, so all connections of one
  // client present the same value.
  uint8_t session[16];
  uint32_t features = 0;
  // Kept apart from the value because a server may well report a feature word of 0.
  bool features_known = false;
  pylon_netaddr peer{};
  quarry_stats stats{};
  uint32_t next_id = 1;
};

// Holds a reference on its client from open to close, so the client outlives the caller's own
// reference while files remain open.
struct quarry_file {
  quarry_client* client;
  std::string path;
  uint64_t handle = 0;
  // The value from the open reply, sent with each write and replaced when
  // quarry_file_confirm_rollback succeeds.
  uint64_t generation = 0;
};

namespace {

// Extends the record callers see, so the pointer they hand back can be cast to reach the private
// paging state. The public name points into entries and holds only until the next page is loaded.
struct DirIter : quarry_dirlist_iter {
  std::string path;
  std::vector<std::pair<std::string, w::Attr>> entries;
  size_t index = 0;
  bool more = false;
};

// Acquire calls this before it touches the pool, whose state has no lock of its own for most
// fields and relies on the baton of this one process.
void CheckProcess(quarry_client* c) {
  if (__pylon_thread_tls.co == nullptr || __pylon_thread_tls.process != c->proc)
    pylon_bug("storage client call outside a coroutine of its process");
}

// Connect calls this on each attempt, so the environment is read again for every new connection.
// It matters only for an address without a port.
int DefaultPort() {
  const char* env = getenv("QUARRY_DEFAULT_PORT");
  if (env && *env) {
    char* end = nullptr;
    long v = strtol(env, &end, 10);
    // The whole value must be a number from 1 to 65535: "8443" is used, while "8443x" and "70000"
    // fall through to the built-in port.
    if (*end == '\0' && v > 0 && v <= 65535) return static_cast<int>(v);
  }
  return QUARRY_DEFAULT_PORT;
}

// Reads every object in the PEM text but adds just the kind asked for, and succeeds if at least
// one was added. A file of certificates passed with crls set therefore gives false.
bool AddPem(X509_STORE* store, const std::string& pem, bool crls) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (!infos) return false;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (!crls && info->x509 && X509_STORE_add_cert(store, info->x509)) ++added;
    if (crls && info->crl && X509_STORE_add_crl(store, info->crl)) ++added;
  }
  // The store holds its own references to what was added, so the parsed list can be freed whole.
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // OpenSSL's error queue belongs to the thread; entries left here could be taken for the failure
  // of a later TLS call.
  ERR_clear_error();
  return added > 0;
}

// Builds the TLS context from the settings; mu held.
int BuildTls(quarry_client* c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return -PYLON_ENOMEM;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx);  // honours SSL_CERT_FILE
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The results can be ignored because AddTrusted has already parsed each text and refused those
  // that add nothing.
  for (const auto& pem : c->trusted_pem) AddPem(store, pem, false);
  if (!c->crl_pem.empty()) {
    for (const auto& pem : c->crl_pem) AddPem(store, pem, true);
    // Set only when CRLs were supplied, since with this flag OpenSSL fails a server certificate
    // for which it finds no CRL. It checks the server's own certificate, not the authorities above
    // it.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  if (!c->cert_der.empty()) {
    // The d2i calls advance the pointer they are given, so they work on copies of the data
    // pointers.
    auto* p = reinterpret_cast<const unsigned char*>(c->cert_der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(c->cert_der.size()));
    auto* k = reinterpret_cast<const unsigned char*>(c->key_der.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(c->key_der.size()));
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    // The context took its own references, so both objects are freed here on success and failure
    // alike; the free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      ERR_clear_error();
      SSL_CTX_free(ctx);
      return -PYLON_ECERT;
    }
  }
  // Drops just the client's reference: a Connect that is waiting in a handshake took its own and
  // keeps the old context alive.
  if (c->tls) SSL_CTX_free(c->tls);
  c->tls = ctx;
  c->tls_dirty = false;
  ++c->tls_generation;
  c->idle.clear();  // made with the old settings
  return 0;
}

// Wakes all waiters, not one, because Acquire checks the pool again in a loop and whoever finds
// nothing goes back to waiting.
void Wake(quarry_client* c) { pylon_co_waitqueue_wakeup_all(&c->pool_waiters); }

void CountFailure(quarry_client* c, int rc) {
  if (rc == -PYLON_ETIMEDOUT) ++c->stats.timeouts;
  if (rc == -PYLON_ECANCELED) ++c->stats.cancels;
}

// Sends one frame and reads its reply. A PREAD reply's data goes straight into `sink`.
int Exchange(quarry_client* c, Connection& conn, uint8_t op, const std::string& fields, const quarry_iovec* pieces,
             int count, size_t data_size, std::string* reply, void* sink, uint32_t sink_size, uint32_t* sink_got,
             bool* replied) {
  w::Header h;
  h.op = op;
  h.id = c->next_id++;
  // Must be computed before data_size is set to 0 below: the header announces fields and data
  // together, however they are split into sends.
  h.length = static_cast<uint32_t>(fields.size() + data_size);
  std::string out(w::kHeaderSize, '\0');
  w::EncodeHeader(h, reinterpret_cast<uint8_t*>(out.data()));
  out += fields;
  // Up to 64 KiB of data is copied behind the header. A write of 65536 bytes leaves in one buffer,
  // while 65537 bytes go piece by piece from the caller's memory without the copy.
  if (data_size > 0 && data_size <= 64 * 1024) {
    for (int i = 0; i < count; ++i) out.append(static_cast<const char*>(pieces[i].base), pieces[i].len);
    data_size = 0;
  }
  // The header goes out with the data that follows it, in one send where they fit.
  int last = count - 1;
  while (data_size > 0 && last >= 0 && pieces[last].len == 0) --last;
  if (int rc = conn.WriteAll(out.data(), out.size(), data_size > 0 && last >= 0)) return rc;
  for (int i = 0; data_size > 0 && i <= last; ++i)
    if (int rc = conn.WriteAll(pieces[i].base, pieces[i].len, i < last)) return rc;
  uint8_t hb[w::kHeaderSize];
  if (int rc = conn.ReadExact(hb, sizeof hb)) return rc;
  w::Header rh;
  // The reply must echo the operation and id of this request; anything else means the stream is
  // out of step. Since replied stays false, Call has the connection closed.
  if (!w::DecodeHeader(hb, rh) || rh.op != op || rh.id != h.id) return -PYLON_EPROTO;
  // Only a successful reply goes to the caller's buffer. An error status takes the path below, so
  // its payload cannot land in the sink.
  if (sink && rh.status == 0) {
    // Checked before reading, as ReadExact would otherwise write past the end of the caller's
    // buffer.
    if (rh.length > sink_size) return -PYLON_EPROTO;
    if (int rc = conn.ReadExact(sink, rh.length)) return rc;
    *sink_got = rh.length;
    *replied = true;
    return 0;
  }
  std::string payload(rh.length, '\0');
  if (int rc = conn.ReadExact(payload.data(), payload.size())) return rc;
  // A status is 0 or a negated error code down to -4095. Others count as a broken reply, although
  // the payload has been read.
  if (rh.status > 0 || rh.status < -4095) return -PYLON_EPROTO;
  *replied = true;
  if (reply) *reply = std::move(payload);
  return rh.status;
}

// A new connection with its greeting, renewing the certificate once when the server refuses it.
int Connect(quarry_client* c, std::unique_ptr<Connection>& out) {
  // Runs at most twice: the second pass follows a renew callback that returned 0.
  for (int attempt = 0;; ++attempt) {
    SSL_CTX* tls = nullptr;
    Endpoint ep;
    bool need_cert = false;
    {
      std::lock_guard<std::mutex> l(c->mu);
      // Acquire has built the context by now, but a renew callback that loads a new certificate
      // marks it dirty again, and the second pass picks that up here.
      if (c->tls_dirty)
        if (int rc = BuildTls(c)) return rc;
      if (!quarry_impl::ParseAddress(c->address, DefaultPort(), ep)) return -PYLON_EINVAL;
      need_cert = c->cert_der.empty();
      tls = c->tls;
      // The lock is released before the handshake, which waits; this reference keeps the context
      // valid if the settings are rebuilt meanwhile.
      SSL_CTX_up_ref(tls);
    }
    int rc = 0;
    // Read before the first wait, so it belongs to the context just taken. Read after Open, it
    // could already be the number of a newer one.
    uint64_t generation = c->tls_generation;
    if (need_cert) {
      rc = -PYLON_ECERT;
    } else {
      ++c->stats.connects;
      rc = Connection::Open(tls, ep, out);
    }
    SSL_CTX_free(tls);
    if (rc == 0) {
      out->generation = generation;
      w::Writer f;
      f.Bytes(c->product).U32(c->ident[0]).U32(c->ident[1]).U32(c->ident[2]);
      f.Bytes(std::string_view(reinterpret_cast<char*>(c->session), 16));
      std::string reply;
      bool replied = false;
      // The greeting bypasses Call, which would need a pooled connection to send it and would
      // count it as a request.
      rc = Exchange(c, *out, w::kHello, f.Out(), nullptr, 0, 0, &reply, nullptr, 0, nullptr, &replied);
      w::Reader r(reply);
      uint32_t features = 0;
      if (rc == 0 && !r.U32(features)) rc = -PYLON_EPROTO;
      if (rc == 0) {
        c->features = features;
        c->features_known = true;
        // The lock is for quarry_client_get_peer_address, which reads the peer under it.
        std::lock_guard<std::mutex> l(c->mu);
        c->peer = out->peer();
        return 0;
      }
      // A connection that failed its greeting is closed, and the caller gets an empty pointer with
      // the error.
      out.reset();
    }
    if (rc != -PYLON_ECERT) ++c->stats.connect_failures;
    CountFailure(c, rc);
    // Maps the failure to what the callback is told: no certificate at all, or the positive form
    // of the server's refusal code. 0 stands for failures a new certificate would not cure.
    int reason = rc == -PYLON_ECERT                                            ? QUARRY_RENEW_NO_CERT
                 : (rc <= -PYLON_ECERT_REVOKED && rc >= -PYLON_ECERT_REJECTED) ? -rc
                                                                               : 0;
    if (reason == 0 || attempt > 0 || !c->renew) return rc;
    ++c->stats.renewals;
    // Called without the mutex, so the callback can use the setters, which lock it. It returns 0
    // to try again, a negative code to report instead, or a positive value to keep the original
    // error.
    int renewed = c->renew(c, c->storage, reason);
    if (renewed != 0) return renewed < 0 ? renewed : rc;
  }
}

// Hands out an idle connection if there is one, else opens a new one below the limit, else waits
// for GiveBack or a failed Connect to wake it. On success the caller owns the connection and must
// pass it to GiveBack.
int Acquire(quarry_client* c, std::unique_ptr<Connection>& out, bool& reused) {
  CheckProcess(c);
  for (;;) {
    if (int rc = pylon_co_ctx_check()) return rc;
    {
      std::lock_guard<std::mutex> l(c->mu);
      if (c->tls_dirty) {
        int rc = BuildTls(c);
        if (rc) return rc;
      }
      if (!c->idle.empty()) {
        // The most recently returned connection is taken first.
        out = std::move(c->idle.back());
        c->idle.pop_back();
        reused = true;
        return 0;
      }
    }
    if (c->open_connections < c->max_connections) {
      // The slot is claimed before Connect, which waits; otherwise other coroutines running
      // meanwhile would see it free and exceed the limit.
      ++c->open_connections;
      reused = false;
      int rc = Connect(c, out);
      if (rc) {
        --c->open_connections;
        // The slot is free again, so a waiter may now try its own connection.
        Wake(c);
      }
      return rc;
    }
    ++c->stats.pool_waits;
    if (int rc = pylon_co_wait(&c->pool_waiters)) return rc;
  }
}

void GiveBack(quarry_client* c, std::unique_ptr<Connection> conn, bool healthy) {
  std::lock_guard<std::mutex> l(c->mu);
  // Settings may have changed while the request ran. A connection of generation 3 returned when
  // the client is at 4 is closed, healthy or not, and its slot is freed.
  if (healthy && conn->generation == c->tls_generation && !c->tls_dirty) {
    c->idle.push_back(std::move(conn));
  } else {
    conn.reset();
    --c->open_connections;
  }
  Wake(c);
}

// Runs one request from pool to pool and keeps the statistics. The result is the server's status
// or a local code; reply is filled from a complete reply that did not go to the sink.
int Call(quarry_client* c, uint8_t op, const std::string& fields, std::string* reply = nullptr,
         const quarry_iovec* pieces = nullptr, int count = 0, size_t data_size = 0, void* sink = nullptr,
         uint32_t sink_size = 0, uint32_t* sink_got = nullptr) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    bool reused = false;
    int rc = Acquire(c, conn, reused);
    if (rc) {
      // Connect has already counted its own timeouts and cancels, so they are not counted a second
      // time here.
      ++c->stats.failed_requests;
      return rc;
    }
    ++c->stats.requests;
    // The connection's counters run for its whole life, so the request's share is the difference
    // from these starting values.
    uint64_t sent = conn->sent, received = conn->received;
    bool replied = false;
    rc = Exchange(c, *conn, op, fields, pieces, count, data_size, reply, sink, sink_size, sink_got, &replied);
    c->stats.bytes_sent += conn->sent - sent;
    c->stats.bytes_received += conn->received - received;
    // A whole reply leaves the connection usable, whatever its status; a failure on the way
    // leaves it in an unknown state.
    bool transport = !replied;
    bool nothing_back = conn->received == received;
    // Must come after the last use of conn, and before a retry so that the second attempt does not
    // wait for the slot this one holds.
    GiveBack(c, std::move(conn), replied);
    if (rc < 0) {
      ++c->stats.failed_requests;
      CountFailure(c, rc);
    }
    // A pooled connection the server has closed meanwhile fails before any reply; the request
    // never reached the server, so it is sent once more on a fresh connection. Writes are not
    // repeated: whether the server applied one cannot be told.
    if (rc < 0 && transport && nothing_back && reused && attempt == 0 && op != w::kPwrite &&
        (rc == -PYLON_ECONNRESET || rc == -PYLON_ENET || rc == -PYLON_EPROTO)) {
      ++c->stats.retries;
      continue;
    }
    return rc;
  }
}

std::string Str(const char* s) { return s ? s : ""; }

int ReadFile(const char* path, std::string& out) {
  if (!path) return -PYLON_EINVAL;
  std::ifstream in(path, std::ios::binary);
  // Any failure to open gives this code, not just a missing file.
  if (!in) return -PYLON_ENOENT;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return 0;
}

int ToAttr(const w::Attr& a, quarry_attr* out) {
  if (!out) return -PYLON_EINVAL;
  // Clears the whole caller-supplied record first, including any bytes the assignments below do
  // not cover.
  memset(out, 0, sizeof *out);
  out->kind = a.kind;
  out->flags = a.flags;
  out->mtime_ns = a.mtime_ns;
  out->size = a.size;
  out->size_on_disk = a.size_on_disk;
  return 0;
}

bool ValidPath(const char* path) {
  std::vector<std::string> parts;
  return path && w::SplitPath(path, parts);
}

// Replaces the iterator's entries with the next page, asking for up to 256 names after the last
// one held. An empty list, as at the start, asks from the beginning.
int FetchPage(DirIter* it) {
  w::Writer f;
  // A copy, because the entries it comes from are cleared below.
  std::string after = it->entries.empty() ? "" : it->entries.back().first;
  f.Bytes(it->path).Bytes(after).U32(256);
  std::string reply;
  if (int rc = Call(it->client, w::kList, f.Out(), &reply)) return rc;
  w::Reader r(reply);
  uint32_t n;
  uint8_t more;
  if (!r.U32(n) || n > w::kMaxListEntries) return -PYLON_EPROTO;
  it->entries.clear();
  it->index = 0;
  for (uint32_t i = 0; i < n; ++i) {
    std::string name;
    w::Attr a;
    if (!r.Bytes(name, w::kMaxName) || !w::GetAttr(r, a)) return -PYLON_EPROTO;
    it->entries.emplace_back(std::move(name), a);
  }
  if (!r.U8(more)) return -PYLON_EPROTO;
  // An empty page ends the listing even if the server says there is more: with no last name to
  // continue from, the next fetch would start over from the beginning.
  it->more = more != 0 && n > 0;
  return 0;
}

void Point(DirIter* it) {
  if (it->index < it->entries.size()) {
    it->name = it->entries[it->index].first.c_str();
    ToAttr(it->entries[it->index].second, &it->attr);
  } else {
    it->name = nullptr;
  }
}

}  // namespace

extern "C" {

quarry_client* quarry_client_alloc(void) {
  // A client is bound to the process of the coroutine that creates it, so a call from outside a
  // coroutine gives null.
  if (!__pylon_thread_tls.co) return nullptr;
  auto* c = new quarry_client;
  c->proc = __pylon_thread_tls.process;
  if (RAND_bytes(c->session, sizeof c->session) != 1) {
    delete c;
    return nullptr;
  }
  return c;
}

quarry_client* quarry_client_get(quarry_client* c) {
  // Relaxed order is enough, as the caller already holds a reference that keeps the client alive.
  if (c) c->refs.fetch_add(1, std::memory_order_relaxed);
  return c;
}

void quarry_client_put(quarry_client* c) {
  // The last release must see the writes other threads made before dropping theirs, hence the
  // acquire and release order.
  if (!c || c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  c->idle.clear();
  if (c->tls) SSL_CTX_free(c->tls);
  if (c->release) c->release(c->storage);
  delete c;
}

pylon_process* quarry_get_proc(quarry_client* c) { return c ? c->proc : nullptr; }

// Returns from the enclosing function when the client is null. The lock ends with the block, so a
// setter can lock again after it.
#define QUARRY_SET(field, value)          \
  do {                                    \
    if (!c) return -PYLON_EINVAL;         \
    std::lock_guard<std::mutex> l(c->mu); \
    c->field = value;                     \
  } while (0)

int quarry_client_set_host(quarry_client* c, const char* address) {
  Endpoint ep;
  // This checks only the form of the address. The text is stored as given, and Connect parses it
  // again with the port from DefaultPort.
  if (!address || !quarry_impl::ParseAddress(address, QUARRY_DEFAULT_PORT, ep)) return -PYLON_EINVAL;
  QUARRY_SET(address, address);
  std::lock_guard<std::mutex> l(c->mu);
  c->tls_dirty = true;  // connections to the old host must not be reused
  return 0;
}

int quarry_client_set_edge_host(quarry_client* c, const char* address) {
  QUARRY_SET(edge, Str(address));
  return 0;
}

int quarry_client_set_ident(quarry_client* c, const char* product, int major, int minor, int build) {
  if (!c) return -PYLON_EINVAL;
  std::lock_guard<std::mutex> l(c->mu);
  c->product = Str(product).substr(0, w::kMaxName);
  c->ident[0] = major;
  c->ident[1] = minor;
  c->ident[2] = build;
  return 0;
}

int quarry_client_set_max_connections(quarry_client* c, unsigned count) {
  // With a limit of 0 Acquire could open nothing and every request would wait. Lowering the limit
  // closes no connection; it just stops new ones while the count is at or above it.
  if (count == 0 || count > 256) return -PYLON_EINVAL;
  QUARRY_SET(max_connections, count);
  return 0;
}

int quarry_client_set_http_proxy(quarry_client* c, const char* address, const quarry_proxy_auth* auth) {
  if (!c) return -PYLON_EINVAL;
  std::lock_guard<std::mutex> l(c->mu);
  c->proxy = Str(address);
  c->proxy_user = auth ? Str(auth->user) : "";
  c->proxy_password = auth ? Str(auth->password) : "";
  return 0;
}

int quarry_client_set_server_cert_verify_host(quarry_client* c, int verify) {
  QUARRY_SET(verify_host, verify != 0);
  return 0;
}

// Tries the text in a throwaway store first, so input without a usable object is refused before
// the client's lists change.
static int AddTrusted(quarry_client* c, int first, std::string pem, bool crl) {
  if (!c) return -PYLON_EINVAL;
  X509_STORE* probe = X509_STORE_new();
  bool ok = AddPem(probe, pem, crl);
  X509_STORE_free(probe);
  if (!ok) return -PYLON_EINVAL;
  std::lock_guard<std::mutex> l(c->mu);
  auto& set = crl ? c->crl_pem : c->trusted_pem;
  // A nonzero first replaces the list and 0 extends it: A with first 1, then B with first 0,
  // leaves both.
  if (first) set.clear();
  set.push_back(std::move(pem));
  c->tls_dirty = true;
  return 0;
}

int quarry_client_add_trusted_certs_from_pem_file(quarry_client* c, int first, const char* path) {
  std::string pem;
  if (int rc = ReadFile(path, pem)) return rc;
  return AddTrusted(c, first, std::move(pem), false);
}

int quarry_client_add_trusted_certs_from_buffer(quarry_client* c, int first, const void* pem, size_t size) {
  if (!pem) return -PYLON_EINVAL;
  return AddTrusted(c, first, std::string(static_cast<const char*>(pem), size), false);
}

int quarry_client_add_crls_from_pem_file(quarry_client* c, int first, const char* path) {
  std::string pem;
  if (int rc = ReadFile(path, pem)) return rc;
  return AddTrusted(c, first, std::move(pem), true);
}

int quarry_client_load_auth_from_der_blobs(quarry_client* c, const void* cert, size_t cert_size, const void* key,
                                           size_t key_size, int key_type) {
  (void)key_type;  // the key's own encoding names its type
  if (!c || !cert || !key || cert_size == 0 || key_size == 0) return -PYLON_EINVAL;
  auto* p = static_cast<const unsigned char*>(cert);
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_size));
  auto* k = static_cast<const unsigned char*>(key);
  EVP_PKEY* pk = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_size));
  // The pair is checked before anything is stored, so a mismatch leaves the previous certificate
  // in use.
  bool ok = x && pk && X509_check_private_key(x, pk) == 1;
  X509_free(x);
  EVP_PKEY_free(pk);
  ERR_clear_error();
  if (!ok) return -PYLON_ECERT;
  // Certificate and key change under one lock, so BuildTls cannot combine a new one with an old
  // one.
  std::lock_guard<std::mutex> l(c->mu);
  c->cert_der.assign(static_cast<const char*>(cert), cert_size);
  c->key_der.assign(static_cast<const char*>(key), key_size);
  c->tls_dirty = true;
  return 0;
}

int quarry_client_set_renew_auth_fn(quarry_client* c, quarry_renew_auth_fn renew, quarry_release_fn release,
                                    void* storage, uintptr_t value) {
  (void)value;
  if (!c || !renew) return -PYLON_EINVAL;
  std::lock_guard<std::mutex> l(c->mu);
  // Registering again with the same storage pointer must not release it, since it stays in use.
  if (c->release && c->storage != storage) c->release(c->storage);
  c->renew = renew;
  c->release = release;
  c->storage = storage;
  return 0;
}

int quarry_client_get_stats(quarry_client* c, void* record, size_t size) {
  if (!c || !record || size < sizeof(quarry_stats)) return -PYLON_EINVAL;
  memcpy(record, &c->stats, sizeof(quarry_stats));
  return 0;
}

int quarry_client_get_tcp_info(quarry_client* c, int which, void* buffer, size_t capacity) {
  (void)which;
  if (!c || (!buffer && capacity)) return -PYLON_EINVAL;
  std::lock_guard<std::mutex> l(c->mu);
  // With no idle connection there is nothing to report, and the result is 0 bytes, not an error.
  if (c->idle.empty() || capacity == 0) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(c->idle.back()->fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -PYLON_EIO;
  // The kernel may fill less than the whole structure, so the copy is bounded by both sizes:
  // capacity 100 with 192 bytes filled copies and returns 100.
  size_t n = std::min<size_t>(capacity, len);
  memcpy(buffer, &info, n);
  return static_cast<int>(n);
}

int quarry_client_operation_begin(quarry_client* c, int op) {
  if (!c) return -PYLON_EINVAL;
  w::Writer f;
  f.U32(static_cast<uint32_t>(op));
  return Call(c, w::kOpBegin, f.Out());
}

int quarry_client_operation_succeeded(quarry_client* c) {
  if (!c) return -PYLON_EINVAL;
  return Call(c, w::kOpSucceeded, "");
}

int quarry_sysinfo(quarry_client* c, const char* json) {
  if (!c || !json || strlen(json) > 64 * 1024) return -PYLON_EINVAL;
  w::Writer f;
  f.Bytes(json);
  return Call(c, w::kSysInfo, f.Out());
}

uint32_t quarry_client_get_features(quarry_client* c) {
  if (!c) return 0;
  // Before the first greeting the word is unknown. Acquire then has to connect, and Connect stores
  // it; a failure gives 0, the same as a server without features.
  if (!c->features_known) {
    std::unique_ptr<Connection> conn;
    bool reused;
    if (Acquire(c, conn, reused) != 0) return 0;
    GiveBack(c, std::move(conn), true);
  }
  return c->features;
}

int quarry_client_get_peer_address(quarry_client* c, pylon_netaddr* out) {
  if (!c || !out) return -PYLON_EINVAL;
  std::lock_guard<std::mutex> l(c->mu);
  // The family stays 0 until a first greeting has succeeded.
  if (c->peer.family == 0) return -PYLON_ENOENT;
  *out = c->peer;
  return 0;
}

int quarry_file_open(quarry_client* c, quarry_file** out, const char* path, int flags) {
  if (!c || !out || !ValidPath(path)) return -PYLON_EINVAL;
  w::Writer f;
  f.Bytes(path).U32(static_cast<uint32_t>(flags));
  std::string reply;
  if (int rc = Call(c, w::kOpen, f.Out(), &reply)) return rc;
  w::Reader r(reply);
  auto* file = new quarry_file;
  uint64_t size;
  // The size is decoded just to confirm that the reply is complete. The client reference is taken
  // after this check, so the failure path has none to drop.
  if (!r.U64(file->handle) || !r.U64(file->generation) || !r.U64(size)) {
    delete file;
    return -PYLON_EPROTO;
  }
  file->client = quarry_client_get(c);
  file->path = path;
  *out = file;
  return 0;
}

static std::string HandleFields(quarry_file* f) {
  w::Writer wr;
  wr.U64(f->handle);
  return std::move(wr.Out());
}

int quarry_file_change_lock_level(quarry_file* f, int level) {
  if (!f || level < 0 || level > 2) return -PYLON_EINVAL;
  w::Writer wr;
  wr.U64(f->handle).U32(static_cast<uint32_t>(level));
  return Call(f->client, w::kLock, wr.Out());
}

// Frees the file and drops its client reference whatever the server answers, so the pointer must
// not be used again even when an error is returned.
int quarry_file_close(quarry_file* f) {
  if (!f) return -PYLON_EINVAL;
  int rc = Call(f->client, w::kClose, HandleFields(f));
  quarry_client_put(f->client);
  delete f;
  return rc;
}

int quarry_file_pread(quarry_file* f, int64_t offset, uint32_t length, void* buffer) {
  if (!f || offset < 0 || length > w::kMaxData || (!buffer && length)) return -PYLON_EINVAL;
  w::Writer wr;
  wr.U64(f->handle).U64(static_cast<uint64_t>(offset)).U32(length);
  uint32_t got = 0;
  std::string reply;
  // A zero length may come with a null buffer. Exchange then has no sink and puts the payload in
  // reply, and got stays 0.
  int rc = Call(f->client, w::kPread, wr.Out(), &reply, nullptr, 0, 0, buffer, length, &got);
  return rc < 0 ? rc : static_cast<int>(got);
}

int quarry_file_pwrite(quarry_file* f, int64_t offset, const quarry_iovec* pieces, int count) {
  if (!f || offset < 0 || count < 0 || (count > 0 && !pieces)) return -PYLON_EINVAL;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (!pieces[i].base && pieces[i].len) return -PYLON_EINVAL;
    total += pieces[i].len;
    if (total > w::kMaxData) return -PYLON_EINVAL;
  }
  w::Writer wr;
  wr.U64(f->handle).U64(static_cast<uint64_t>(offset)).U64(f->generation).U32(static_cast<uint32_t>(total));
  std::string reply;
  if (int rc = Call(f->client, w::kPwrite, wr.Out(), &reply, pieces, count, total)) return rc;
  w::Reader r(reply);
  uint32_t written;
  // Fewer bytes than asked is passed on as a short write; more than asked cannot be true and is
  // refused.
  if (!r.U32(written) || written > total) return -PYLON_EPROTO;
  return static_cast<int>(written);
}

int quarry_file_sync(quarry_file* f, int flags) {
  (void)flags;
  if (!f) return -PYLON_EINVAL;
  return Call(f->client, w::kSync, HandleFields(f));
}

int quarry_file_get_size(quarry_file* f, int64_t* size) {
  if (!f || !size) return -PYLON_EINVAL;
  std::string reply;
  if (int rc = Call(f->client, w::kSize, HandleFields(f), &reply)) return rc;
  w::Reader r(reply);
  uint64_t v;
  // The caller's type is signed, so a larger value would turn negative.
  if (!r.U64(v) || v > INT64_MAX) return -PYLON_EPROTO;
  *size = static_cast<int64_t>(v);
  return 0;
}

int quarry_file_punch_holes(quarry_file* f, unsigned count, const quarry_hole* holes) {
  if (!f || count > w::kMaxHoles || (count && !holes)) return -PYLON_EINVAL;
  w::Writer wr;
  wr.U64(f->handle).U32(count);
  for (unsigned i = 0; i < count; ++i) wr.U64(holes[i].offset).U64(holes[i].length);
  return Call(f->client, w::kPunch, wr.Out());
}

int quarry_file_confirm_rollback(quarry_file* f) {
  if (!f) return -PYLON_EINVAL;
  std::string reply;
  if (int rc = Call(f->client, w::kRollback, HandleFields(f), &reply)) return rc;
  w::Reader r(reply);
  uint64_t generation, size;
  if (!r.U64(generation) || !r.U64(size)) return -PYLON_EPROTO;
  // Changed only after the whole reply is decoded; later writes through this file carry the new
  // value.
  f->generation = generation;
  return 0;
}

const char* quarry_file_get_path(quarry_file* f) { return f ? f->path.c_str() : nullptr; }
pylon_process* quarry_file_get_proc(quarry_file* f) { return f ? f->client->proc : nullptr; }
// Borrowed: no reference is added, so a caller that keeps it beyond the file must take its own
// with quarry_client_get.
quarry_client* quarry_file_get_client(quarry_file* f) { return f ? f->client : nullptr; }

int quarry_file_get_info_path(quarry_client* c, const char* path, quarry_attr* out) {
  if (!c || !out || !ValidPath(path)) return -PYLON_EINVAL;
  w::Writer wr;
  wr.Bytes(path);
  std::string reply;
  if (int rc = Call(c, w::kStat, wr.Out(), &reply)) return rc;
  w::Reader r(reply);
  w::Attr a;
  if (!w::GetAttr(r, a)) return -PYLON_EPROTO;
  return ToAttr(a, out);
}

int quarry_file_delete(quarry_client* c, const char* path) {
  if (!c || !ValidPath(path)) return -PYLON_EINVAL;
  w::Writer wr;
  wr.Bytes(path);
  return Call(c, w::kDelete, wr.Out());
}

int quarry_file_rename(quarry_client* c, const char* from, const char* to) {
  if (!c || !ValidPath(from) || !ValidPath(to)) return -PYLON_EINVAL;
  w::Writer wr;
  wr.Bytes(from).Bytes(to);
  return Call(c, w::kRename, wr.Out());
}

int quarry_get_space_usage(quarry_client* c, quarry_space_usage* out) {
  if (!c || !out) return -PYLON_EINVAL;
  std::string reply;
  if (int rc = Call(c, w::kSpace, "", &reply)) return rc;
  w::Reader r(reply);
  if (!r.U64(out->capacity) || !r.U64(out->reserved) || !r.U64(out->used)) return -PYLON_EPROTO;
  return 0;
}

int quarry_dir_path_is_valid(quarry_client* c, const char* path) { return c && ValidPath(path) ? 1 : 0; }

int quarry_dirlist_start(quarry_client* c, const char* path, int flags, quarry_dirlist_iter** out) {
  (void)flags;
  if (!c || !out || !ValidPath(path)) return -PYLON_EINVAL;
  auto* it = new DirIter;
  // Taken before the first fetch, which sends through it->client; quarry_dirlist_release drops it
  // on failure as well.
  it->client = quarry_client_get(c);
  it->name = nullptr;
  memset(&it->attr, 0, sizeof it->attr);
  it->path = path;
  if (int rc = FetchPage(it)) {
    quarry_dirlist_release(it);
    return rc;
  }
  Point(it);
  *out = it;
  // 1 means the first entry is ready and 0 an empty directory. The iterator is handed over in both
  // cases and must be released.
  return it->name ? 1 : 0;
}

int quarry_dirlist_next(quarry_dirlist_iter* iter) {
  auto* it = static_cast<DirIter*>(iter);
  if (!it) return -PYLON_EINVAL;
  // Stops at the end, so further calls after the last entry keep returning 0. With 300 names in
  // full pages, index reaches 256, a second page brings 44, and the call after those returns 0.
  if (it->index < it->entries.size()) ++it->index;
  if (it->index >= it->entries.size() && it->more) {
    if (int rc = FetchPage(it)) return rc;
  }
  Point(it);
  return it->name ? 1 : 0;
}

void quarry_dirlist_release(quarry_dirlist_iter* iter) {
  auto* it = static_cast<DirIter*>(iter);
  if (!it) return;
  quarry_client_put(it->client);
  delete it;
}

}  // extern "C"
