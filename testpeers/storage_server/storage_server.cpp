#include "testpeers/storage_server/storage_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "standin/pylon_io/pylon_io.h"
#include "standin/quarry_client/connection.h"
#include "standin/quarry_client/wire.h"
#include "testpeers/storage_server/store.h"

namespace testpeers::storage {
namespace {

namespace w = quarry_wire;

[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("storage_server: " + what + ": " + buf);
}

X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

// The account is the common name of the client certificate's subject; a name that cannot be a
// folder name is refused rather than cleaned, so that no two subjects share a folder.
std::string SubjectName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

bool ReadFull(SSL* ssl, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    size_t n = 0;
    if (SSL_read_ex(ssl, p, size, &n) != 1) return false;
    p += n;
    size -= n;
  }
  return true;
}

bool WriteFull(SSL* ssl, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    size_t n = 0;
    if (SSL_write_ex(ssl, p, size, &n) != 1) return false;
    p += n;
    size -= n;
  }
  return true;
}

void SetTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool ValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\') return false;
  return true;
}

struct StorageServer::Impl {
  Options o;
  bool own_root = false;
  std::unique_ptr<Store> store;
  SSL_CTX* tls = nullptr;
  int listen_fd = -1, control_fd = -1, port = 0;
  int stop_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;  // everything below
  std::map<uint8_t, std::list<Rule>> rules;
  std::chrono::milliseconds latency{0};
  std::optional<std::pair<uint64_t, uint64_t>> space;
  uint64_t written_since_space = 0;
  uint32_t features = 1;
  std::map<uint8_t, OpStats> stats;
  std::vector<std::string> accounts;
  std::vector<uint32_t> begun;
  uint64_t succeeded = 0;
  std::string sysinfo;
  std::map<uint64_t, std::thread> workers;
  std::vector<uint64_t> finished;  // workers that have ended, joined by the acceptor
  uint64_t next_worker = 0;
  std::vector<int> conn_fds;
  int active = 0;

  void Start();
  void AcceptLoop();
  void JoinFinished();
  void Serve(int fd);
  void ServeTls(SSL* ssl, int fd);
  void ServeControl(int fd);
  // The scripted rule for the next request of `op`, consumed.
  std::optional<Rule> TakeRule(uint8_t op);
  bool SleepUnlessStopping(std::chrono::milliseconds ms);
  int Handle(const std::string& account, const std::string& session, const w::Request& q, std::string& reply);
  std::string Control(const std::string& line);
};

void StorageServer::Impl::Start() {
  if (o.root.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storage-server.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("storage_server: mkdtemp");
    o.root = tmpl;
    own_root = true;
  }
  std::filesystem::create_directories(o.root + "/accounts");
  store = std::make_unique<Store>(o.root + "/accounts");
  features = o.features;

  tls = SSL_CTX_new(TLS_server_method());
  if (!tls) Fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  X509* cert = ReadCert(o.certPem);
  BIO* kb = BIO_new_mem_buf(o.keyPem.data(), static_cast<int>(o.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key || SSL_CTX_use_certificate(tls, cert) != 1 || SSL_CTX_use_PrivateKey(tls, key) != 1)
    Fail("server certificate or key");
  X509_free(cert);
  EVP_PKEY_free(key);
  X509* ca = ReadCert(o.caPem);
  if (!ca) Fail("CA certificate");
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  X509_STORE_add_cert(store, ca);
  SSL_CTX_add_client_CA(tls, ca);
  X509_free(ca);
  if (!o.crlPem.empty()) {
    BIO* cb = BIO_new_mem_buf(o.crlPem.data(), static_cast<int>(o.crlPem.size()));
    X509_CRL* crl = PEM_read_bio_X509_CRL(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    if (!crl || X509_STORE_add_crl(store, crl) != 1) Fail("CRL");
    X509_CRL_free(crl);
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Reads as many records as the socket holds in one call instead of a header and a body per
  // record, which halves the system calls of an upload and lets the client's larger sends count.
  SSL_CTX_set_read_ahead(tls, 1);
  SSL_CTX_set_default_read_buffer_len(tls, 256 * 1024);

  listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("storage_server: host");
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd, 128) != 0)
    throw std::runtime_error("storage_server: cannot listen");
  socklen_t len = sizeof a;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);

  control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::string path = o.root + "/control.sock";
  if (path.size() >= sizeof u.sun_path) throw std::runtime_error("storage_server: root path too long");
  unlink(path.c_str());
  memcpy(u.sun_path, path.c_str(), path.size() + 1);
  if (bind(control_fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || listen(control_fd, 8) != 0)
    throw std::runtime_error("storage_server: control socket");
  chmod(path.c_str(), 0600);
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("storage_server: pipe");
  acceptor = std::thread([this] { AcceptLoop(); });
}

void StorageServer::Impl::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(mu);
    for (uint64_t id : finished) {
      auto it = workers.find(id);
      if (it == workers.end()) continue;
      done.push_back(std::move(it->second));
      workers.erase(it);
    }
    finished.clear();
  }
  for (auto& t : done) t.join();
}

void StorageServer::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[3] = {{listen_fd, POLLIN, 0}, {control_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      JoinFinished();
      std::lock_guard<std::mutex> l(mu);
      if (i == 0 && active >= o.maxConnections) {
        close(fd);  // bounded: a client over the limit is turned away at once
        continue;
      }
      ++active;
      conn_fds.push_back(fd);
      bool control = i == 1;
      uint64_t id = next_worker++;
      workers[id] = std::thread([this, fd, control, id] {
        if (control)
          ServeControl(fd);
        else
          Serve(fd);
        std::lock_guard<std::mutex> l(mu);
        --active;
        conn_fds.erase(std::remove(conn_fds.begin(), conn_fds.end(), fd), conn_fds.end());
        close(fd);
        finished.push_back(id);
      });
    }
  }
}

void StorageServer::Impl::Serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeout(fd, 10000);  // the handshake
  SSL* ssl = SSL_new(tls);
  BIO* bio = quarry_impl::NoSignalSocketBio(fd);
  SSL_set_bio(ssl, bio, bio);
  if (SSL_accept(ssl) == 1) {
    SetTimeout(fd, o.idleTimeoutMs);
    ServeTls(ssl, fd);
  }
  ERR_clear_error();
  SSL_free(ssl);
  // Closing with the client's bytes unread would reset the connection and lose the alert or the
  // last reply on their way: end the sending side, then drain briefly.
  shutdown(fd, SHUT_WR);
  SetTimeout(fd, 200);
  char sink[16384];
  size_t drained = 0;
  ssize_t n;
  while (!stopping && drained < (1u << 20) && (n = recv(fd, sink, sizeof sink, 0)) > 0)
    drained += static_cast<size_t>(n);
}

std::optional<Rule> StorageServer::Impl::TakeRule(uint8_t op) {
  std::lock_guard<std::mutex> l(mu);
  auto it = rules.find(op);
  if (it == rules.end()) return std::nullopt;
  for (auto r = it->second.begin(); r != it->second.end(); ++r) {
    if (r->times == 0) continue;
    Rule rule = *r;
    if (r->times > 0 && --r->times == 0) it->second.erase(r);
    return rule;
  }
  return std::nullopt;
}

bool StorageServer::Impl::SleepUnlessStopping(std::chrono::milliseconds ms) {
  auto until = std::chrono::steady_clock::now() + ms;
  while (!stopping && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(ms, std::chrono::milliseconds(10)));
  return !stopping;
}

void StorageServer::Impl::ServeTls(SSL* ssl, int fd) {
  (void)fd;
  X509* peer = SSL_get1_peer_certificate(ssl);
  std::string account = peer ? SubjectName(peer) : "";
  X509_free(peer);
  std::string session;
  bool attached = false;
  std::string payload;  // kept across requests, so a large one is not allocated anew each time
  for (;;) {
    uint8_t hb[w::kHeaderSize];
    if (!ReadFull(ssl, hb, sizeof hb)) break;
    w::Header h;
    if (!w::DecodeHeader(hb, h)) break;  // no frame boundary to go on from
    payload.resize(h.length);
    if (!ReadFull(ssl, payload.data(), payload.size())) break;
    auto t0 = std::chrono::steady_clock::now();
    w::Request q;
    std::string reply;
    int status = 0;
    bool close_after = false;
    std::optional<Rule> rule = TakeRule(h.op);
    if (rule && rule->delay.count() > 0 && !SleepUnlessStopping(rule->delay)) break;
    if (rule && rule->drop) break;
    if (!w::ParseRequest(h.op, payload, q)) {
      status = -PYLON_EPROTO;
    } else if (!attached && h.op != w::kHello) {
      status = -PYLON_EPROTO;
      close_after = true;
    } else if (rule && rule->fail > 0) {
      status = -rule->fail;
    } else if (h.op == w::kHello) {
      if (attached) {
        status = -PYLON_EPROTO;
      } else if (!ValidAccountName(account)) {
        status = -PYLON_EACCES;
        close_after = true;
      } else if ((status = store->EnsureAccount(account)) == 0) {
        session = std::string(q.data);
        store->Attach(session);
        attached = true;
        std::lock_guard<std::mutex> l(mu);
        if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.push_back(account);
        w::Writer wr;
        wr.U32(features).Bytes(account);
        reply = std::move(wr.Out());
      }
    } else {
      status = Handle(account, session, q, reply);
    }
    if (status > 0) status = 0;
    if (status < 0) reply.clear();
    std::chrono::milliseconds lat;
    {
      std::lock_guard<std::mutex> l(mu);
      lat = latency;
    }
    if (lat.count() > 0 && !SleepUnlessStopping(lat)) break;
    w::Header rh;
    rh.op = h.op;
    rh.id = h.id;
    rh.status = status;
    rh.length = static_cast<uint32_t>(reply.size());
    uint8_t out[w::kHeaderSize];
    w::EncodeHeader(rh, out);
    {
      std::lock_guard<std::mutex> l(mu);
      OpStats& s = stats[h.op];
      ++s.count;
      if (status < 0) ++s.errors;
      s.bytesIn += payload.size();
      s.bytesOut += reply.size();
      s.totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    if (!WriteFull(ssl, out, sizeof out) || !WriteFull(ssl, reply.data(), reply.size())) break;
    if (close_after) break;
  }
  if (attached) store->Detach(session);
}

int StorageServer::Impl::Handle(const std::string& account, const std::string& session, const w::Request& q,
                                std::string& reply) {
  w::Writer wr;
  int rc = 0;
  switch (q.op) {
    case w::kOpen: {
      Store::Opened o;
      rc = store->Open(account, session, q.text, q.number, o);
      if (rc == 0) wr.U64(o.handle).U64(o.generation).U64(o.size);
      break;
    }
    case w::kClose:
      rc = store->Close(session, q.handle);
      break;
    case w::kPread:
      rc = store->Pread(session, q.handle, q.offset, q.number, reply);
      return rc;  // the reply is the data itself
    case w::kPwrite: {
      std::optional<uint64_t> room;
      {
        std::lock_guard<std::mutex> l(mu);
        if (space) {
          uint64_t used = space->second + written_since_space;
          room = used >= space->first ? 0 : space->first - used;
        }
      }
      rc = store->Pwrite(session, q.handle, q.offset, q.generation, q.data, room);
      if (rc >= 0) {
        wr.U32(static_cast<uint32_t>(rc));
        std::lock_guard<std::mutex> l(mu);
        written_since_space += static_cast<uint64_t>(rc);
      }
      break;
    }
    case w::kSync: {
      uint64_t durable = 0;
      rc = store->Sync(session, q.handle, durable);
      if (rc == 0) wr.U64(durable);
      break;
    }
    case w::kSize: {
      uint64_t size = 0;
      rc = store->Size(session, q.handle, size);
      if (rc == 0) wr.U64(size);
      break;
    }
    case w::kLock:
      rc = store->Lock(session, q.handle, q.number);
      break;
    case w::kPunch:
      rc = store->Punch(session, q.handle, q.holes);
      break;
    case w::kRollback: {
      uint64_t gen = 0, size = 0;
      rc = store->Rollback(session, q.handle, gen, size);
      if (rc == 0) wr.U64(gen).U64(size);
      break;
    }
    case w::kStat: {
      w::Attr a;
      rc = store->Stat(account, q.text, a);
      if (rc == 0) w::PutAttr(wr, a);
      break;
    }
    case w::kList: {
      std::vector<std::pair<std::string, w::Attr>> entries;
      bool more = false;
      rc = store->List(account, q.text, q.text2, q.number, entries, more);
      if (rc == 0) {
        wr.U32(static_cast<uint32_t>(entries.size()));
        for (const auto& [name, a] : entries) {
          wr.Bytes(name);
          w::PutAttr(wr, a);
        }
        wr.U8(more ? 1 : 0);
      }
      break;
    }
    case w::kDelete:
      rc = store->Delete(account, q.text);
      break;
    case w::kRename:
      rc = store->Rename(account, q.text, q.text2);
      break;
    case w::kSpace: {
      std::lock_guard<std::mutex> l(mu);
      if (space) {
        wr.U64(space->first).U64(0).U64(space->second + written_since_space);
      } else {
        struct statvfs v {};
        if (statvfs(o.root.c_str(), &v) != 0) return -PYLON_EIO;
        wr.U64(uint64_t(v.f_blocks) * v.f_frsize).U64(0).U64(uint64_t(v.f_blocks - v.f_bfree) * v.f_frsize);
      }
      break;
    }
    case w::kOpBegin: {
      std::lock_guard<std::mutex> l(mu);
      begun.push_back(q.number);
      break;
    }
    case w::kOpSucceeded: {
      std::lock_guard<std::mutex> l(mu);
      ++succeeded;
      break;
    }
    case w::kSysInfo: {
      std::lock_guard<std::mutex> l(mu);
      sysinfo = q.text;
      break;
    }
    default:
      return -PYLON_EPROTO;
  }
  if (rc < 0) return rc;
  reply = std::move(wr.Out());
  return 0;
}

std::string StorageServer::Impl::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto op_of = [&](uint8_t& op) {
    std::string name;
    in >> name;
    op = w::OpFromName(name);
    return op != 0;
  };
  auto times = [&] {
    int t = -1;
    if (!(in >> t)) t = -1;
    return t;
  };
  std::lock_guard<std::mutex> l(mu);
  if (cmd == "delay" || cmd == "fail" || cmd == "drop") {
    uint8_t op;
    if (!op_of(op)) return "error: unknown operation\n";
    Rule r;
    if (cmd == "delay") {
      long ms;
      if (!(in >> ms) || ms < 0) return "error: delay needs milliseconds\n";
      r.delay = std::chrono::milliseconds(ms);
    } else if (cmd == "fail") {
      if (!(in >> r.fail) || r.fail <= 0 || r.fail > 4095) return "error: fail needs a code from 1 to 4095\n";
    } else {
      r.drop = true;
    }
    r.times = times();
    rules[op].push_back(r);
    return "ok\n";
  }
  if (cmd == "latency") {
    long ms;
    if (!(in >> ms) || ms < 0) return "error: latency needs milliseconds\n";
    latency = std::chrono::milliseconds(ms);
    return "ok\n";
  }
  if (cmd == "space") {
    std::string a;
    in >> a;
    if (a == "off") {
      space.reset();
      return "ok\n";
    }
    uint64_t cap, used;
    std::istringstream num(a);
    if (!(num >> cap) || !(in >> used)) return "error: space needs capacity and used bytes, or off\n";
    space = std::make_pair(cap, used);
    written_since_space = 0;
    return "ok\n";
  }
  if (cmd == "features") {
    uint32_t bits;
    if (!(in >> bits)) return "error: features needs a number\n";
    features = bits;
    return "ok\n";
  }
  if (cmd == "reset") {
    rules.clear();
    latency = std::chrono::milliseconds(0);
    space.reset();
    return "ok\n";
  }
  if (cmd == "stats") {
    std::ostringstream out;
    for (const auto& [op, s] : stats)
      out << w::OpName(op) << " count=" << s.count << " errors=" << s.errors << " in=" << s.bytesIn
          << " out=" << s.bytesOut << " ms=" << s.totalMs << "\n";
    out << "ok\n";
    return out.str();
  }
  return "error: unknown command\n";
}

void StorageServer::Impl::ServeControl(int fd) {
  std::string buf;
  char chunk[512];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > 4096 && buf.find('\n') == std::string::npos) return;  // no line is that long
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string answer = Control(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }
}

StorageServer::StorageServer(Options opts) : d_(std::make_unique<Impl>()) {
  d_->o = std::move(opts);
  d_->Start();
}

StorageServer::~StorageServer() {
  Stop();
  if (d_->own_root) {
    std::error_code ec;
    std::filesystem::remove_all(d_->o.root, ec);
  }
}

void StorageServer::Stop() {
  if (d_->stopping.exchange(true)) return;
  if (d_->stop_pipe[1] >= 0 && write(d_->stop_pipe[1], "x", 1) != 1) {
  }
  if (d_->acceptor.joinable()) d_->acceptor.join();
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard<std::mutex> l(d_->mu);
    for (int fd : d_->conn_fds) shutdown(fd, SHUT_RDWR);
    workers.swap(d_->workers);
  }
  for (auto& [id, t] : workers) t.join();
  for (int fd : {d_->listen_fd, d_->control_fd, d_->stop_pipe[0], d_->stop_pipe[1]})
    if (fd >= 0) close(fd);
  unlink((d_->o.root + "/control.sock").c_str());
  if (d_->tls) SSL_CTX_free(d_->tls);
  d_->tls = nullptr;
}

int StorageServer::Port() const { return d_->port; }
std::string StorageServer::Address() const { return d_->o.host + ":" + std::to_string(d_->port); }
std::string StorageServer::Root() const { return d_->o.root; }
std::string StorageServer::ControlSocket() const { return d_->o.root + "/control.sock"; }
std::string StorageServer::AccountDir(const std::string& a) const { return d_->store->AccountDir(a); }

void StorageServer::Script(const std::string& op, Rule rule) {
  uint8_t code = w::OpFromName(op);
  if (!code) throw std::invalid_argument("storage_server: unknown operation " + op);
  std::lock_guard<std::mutex> l(d_->mu);
  d_->rules[code].push_back(rule);
}

void StorageServer::ClearScripts() {
  std::lock_guard<std::mutex> l(d_->mu);
  d_->rules.clear();
}

int StorageServer::ScriptedLeft(const std::string& op) const {
  uint8_t code = w::OpFromName(op);
  if (!code) throw std::invalid_argument("storage_server: unknown operation " + op);
  std::lock_guard<std::mutex> l(d_->mu);
  auto it = d_->rules.find(code);
  int left = 0;
  if (it == d_->rules.end()) return left;
  for (const Rule& r : it->second) {
    if (r.times < 0) return -1;
    left += r.times;
  }
  return left;
}

void StorageServer::SetLatency(std::chrono::milliseconds latency) {
  std::lock_guard<std::mutex> l(d_->mu);
  d_->latency = latency;
}

void StorageServer::SetSpace(std::optional<std::pair<uint64_t, uint64_t>> s) {
  std::lock_guard<std::mutex> l(d_->mu);
  d_->space = s;
  d_->written_since_space = 0;
}

void StorageServer::SetFeatures(uint32_t bits) {
  std::lock_guard<std::mutex> l(d_->mu);
  d_->features = bits;
}

OpStats StorageServer::Stats(const std::string& op) const {
  std::lock_guard<std::mutex> l(d_->mu);
  auto it = d_->stats.find(w::OpFromName(op));
  return it == d_->stats.end() ? OpStats{} : it->second;
}

std::map<std::string, OpStats> StorageServer::AllStats() const {
  std::lock_guard<std::mutex> l(d_->mu);
  std::map<std::string, OpStats> out;
  for (const auto& [op, s] : d_->stats) out[w::OpName(op)] = s;
  return out;
}

std::string StorageServer::Control(const std::string& line) { return d_->Control(line); }

std::vector<std::string> StorageServer::Accounts() const {
  std::lock_guard<std::mutex> l(d_->mu);
  return d_->accounts;
}

std::vector<uint32_t> StorageServer::OperationsBegun() const {
  std::lock_guard<std::mutex> l(d_->mu);
  return d_->begun;
}

uint64_t StorageServer::OperationsSucceeded() const {
  std::lock_guard<std::mutex> l(d_->mu);
  return d_->succeeded;
}

std::string StorageServer::LastSysInfo() const {
  std::lock_guard<std::mutex> l(d_->mu);
  return d_->sysinfo;
}

}  // namespace testpeers::storage
