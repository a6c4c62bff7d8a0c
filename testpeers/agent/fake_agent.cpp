/*
 * Plays a machine agent's HTTP API on a loopback TCP port and a Unix socket, together with the
 * token issuer that guards it. One accept thread per transport starts a thread for each
 * connection, where Serve loops over the requests. Handle records a request, applies a scripted
 * rule if one is due and otherwise calls Route. A client signs in for an id and secret, trades
 * them for a signed token and shows that token on the protected endpoints. Connection threads and
 * public methods share their state under mu.
 */
#include "testpeers/agent/fake_agent.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>  // before Asio, whose coroutine header misses it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testpeers/pki/pki.h"

namespace testpeers::agent {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Gives two characters per byte, so RandomHex(4) is 8 characters long.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Decodes standard base64 strictly: a character outside the alphabet, whitespace included, data
// after padding, or a length that is not a multiple of 4 gives nullopt. The empty string decodes
// to an empty string.
std::optional<std::string> DecodeStd64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else
      return std::nullopt;
    if (pad) return std::nullopt;
    // acc collects six bits per character and a byte leaves as soon as eight are there. For "TWE="
    // the first two characters give 12 bits, so 'M' leaves and 4 remain; the third makes 10, so
    // 'a' leaves and the last 2 bits are dropped. Old bits falling off the top of acc do no harm,
    // as only the low ones are read.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  if ((s.size() % 4) != 0) return std::nullopt;
  return out;
}

// Anything but 1 from OpenSSL counts as false, so a wrong signature and an internal error look
// alike to the caller. The context is freed on every path by its unique_ptr.
bool VerifySha256(EVP_PKEY* key, std::string_view msg, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What Serve sends back. drop closes without a byte and http09 sends the bare body; status is
// unused in both cases. close ends the connection after a normal response.
struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  bool drop = false;
  bool http09 = false;
  bool close = false;
};

Reply Json(int status, const json& j) { return Reply{status, j.dump(), {{"Content-Type", "application/json"}}}; }

// The code is sent as the reason too, and msg goes under debug.
Reply TesselError(int status, const std::string& code, const std::string& msg) {
  return Json(status, {{"domain", "tessel"}, {"code", code}, {"reason", code}, {"debug", {{"msg", msg}}}});
}

// The pairs of an application/x-www-form-urlencoded body, decoded.
std::map<std::string, std::string> FormFields(const std::string& body) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+')
        out += ' ';
      else if (s[i] == '%' && i + 2 < s.size()) {
        // stoi throws when it finds no hexadecimal digit, as in %zz, and the catch below handles
        // it. A '%' with fewer than two characters after it is kept as it stands.
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else
        out += s[i];
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The <= allows one last pass at the very end, for an empty body or after a trailing '&'; its
  // pair is empty and gets skipped.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string_view pair(body.data() + start, (amp == std::string::npos ? body.size() : amp) - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      try {
        // A pair without '=' becomes a field with an empty value, and a repeated name keeps its
        // last value.
        out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
      } catch (const std::exception&) {
        // The exception must not leave the connection's thread, where it would end the whole
        // process. The marker shows that a pair was unreadable, and the other pairs are still
        // decoded.
        out["\x01malformed"] = "";
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

// Builds a rule that answers in the agent's JSON error format. An empty msg leaves the debug
// object out.
Rule AgentError(int status, const std::string& domain, const std::string& code, const std::string& msg) {
  json body = {{"domain", domain}, {"code", code}};
  if (!msg.empty()) body["debug"] = {{"msg", msg}};
  return Rule{.status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

// Handle stores header names in lower case, so n has to be given that way. An absent header and an
// empty one both come back as an empty string.
std::string Recorded::Header(const std::string& n) const {
  auto it = headers.find(n);
  return it == headers.end() ? "" : it->second;
}

struct FakeAgent::Impl {
  Options opts;
  // Set when the constructor made the data folder itself. The destructor removes such a folder and
  // leaves one named by the caller in place.
  bool ownDataDir = false;
  std::string dataDir, runDir, tempDir, socketPath;

  // No thread runs this context: accept, read and write are the blocking calls, and the sockets
  // need it just to be constructed.
  asio::io_context io;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp;
  std::unique_ptr<asio::local::stream_protocol::acceptor> unix_;
  int port = 0;
  std::vector<std::thread> acceptors;

  // Guards the state below that changes while connections are served, including signing and kid.
  // The key shared stays as constructed and is read without it.
  mutable std::mutex mu;
  // Notified for each recorded request, to wake WaitFor.
  mutable std::condition_variable cv;
  bool stopping = false;
  // The descriptors of connections being served. Stop shuts them down to wake threads that are
  // blocked in a read.
  std::set<int> openFds;
  std::vector<std::thread> conns;
  // Threads of connections that have ended, joined at the next accept: a client that opens a
  // connection per request would otherwise pile up finished threads by the thousand.
  std::vector<std::thread::id> ended;
  std::vector<Recorded> requests;
  struct Scripted {
    Rule rule;
    // Requests matched so far, compared with rule.after.
    int seen = 0;
  };
  std::map<std::string, Scripted> scripts;

  // Its private half is written to the temporary folder; a client that can read the file signs its
  // sign-in proof with it, and SignIn checks that proof.
  pki::Key shared = pki::Key::Rsa(2048);
  // Signs the access tokens and is listed under /idp/keys.
  pki::Key signing = pki::Key::Rsa(2048);
  // Absent from /idp/keys, so a token signed with it fails a check against that list.
  pki::Key unpublished = pki::Key::Rsa(2048);
  pki::Key ec = pki::Key::Ec();
  std::string kid = "key-1";
  int keySerial = 1;
  std::map<std::string, std::string> clients;  // id -> secret
  std::set<std::string> tokens;
  // Nonces already spent in sign-in proofs. They are kept as long as the object lives, even over
  // RevokeTokens.
  std::set<std::string> nonces;
  // Client secrets, proof signatures and access tokens that passed through the sign-in and token
  // endpoints, for Secrets().
  std::vector<std::string> secrets;
  std::vector<std::string> units;
  std::map<std::string, std::string> ready;
  std::string qrxState = "{}";
  uint64_t connections = 0;
  std::map<std::string, std::string> users;
  std::string postedProxy;

  Impl(Options o) : opts(std::move(o)) {
    if (!opts.signingKeyPem.empty()) signing = pki::Key::FromPem(opts.signingKeyPem);
    dataDir = opts.dataDir;
    if (dataDir.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "fake-agent-XXXXXX").string();
      // mkdtemp replaces the X characters in place, so tmpl is the real path afterwards.
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("fake agent: mkdtemp failed");
      dataDir = tmpl;
      ownDataDir = true;
    }
    runDir = dataDir + "/var/run/tessel";
    tempDir = dataDir + "/tmp";
    fs::create_directories(runDir);
    fs::create_directories(tempDir);
    // Restricted to the owner before the private key is written into it.
    fs::permissions(tempDir, fs::perms::owner_all, fs::perm_options::replace);
    pki::WriteFile(tempDir + "/shared.prv", shared.PrivatePkcs8Pem());
    pki::WriteFile(tempDir + "/shared.pub", shared.PublicPem());
    socketPath = runDir + "/tessel.sock";
    units = {"monitoring"};
    if (opts.protectionService) units.push_back("kestrix-protect-service");

    if (opts.tcp) {
      // Port 0 lets the system pick, so the real number has to be read back from the bound socket.
      // That must happen before the service info file is written, which contains it.
      tcp = std::make_unique<asio::ip::tcp::acceptor>(
          io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts.tcpPort)));
      port = tcp->local_endpoint().port();
    }
    if (opts.unixSocket) {
      ::unlink(socketPath.c_str());
      // bind fails when the path exists, so the line above removes a socket file left in a reused
      // data folder.
      unix_ = std::make_unique<asio::local::stream_protocol::acceptor>(
          io, asio::local::stream_protocol::endpoint(socketPath));
    }
    if (opts.writeServiceInfo) {
      std::string info = "location: http://127.0.0.1:" + std::to_string(port) + "/info-location\n" +
                         "ipcPath: " + socketPath + "\n" + "httpUrl: " + Location() + "\n" +
                         "httpsUrl: https://127.0.0.1:1\n" + "pid: " + std::to_string(getpid()) + "\n";
      pki::WriteFile(runDir + "/tessel.info", info);
    }
    // The accept threads start last, when the files, paths and port that the handlers use are in
    // place.
    if (tcp) acceptors.emplace_back([this] { AcceptLoop(*tcp, "tcp"); });
    if (unix_) acceptors.emplace_back([this] { AcceptLoop(*unix_, "unix"); });
  }

  std::string Location() const { return "http://127.0.0.1:" + std::to_string(port); }

  template <class Acceptor>
  void AcceptLoop(Acceptor& acc, const char* transport) {
    for (;;) {
      boost::system::error_code ec;
      typename Acceptor::protocol_type::socket sock(io);
      acc.accept(sock, ec);
      // Held until the end of the pass, so a new connection either enters openFds before Stop
      // walks through it or is dropped by the stopping test.
      std::lock_guard lk(mu);
      if (stopping) return;
      if (ec) {
        // These errors mean the acceptor itself is no longer usable. Others concern a single
        // attempt, and the loop goes on.
        if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted ||
            ec == asio::error::invalid_argument)
          return;
        continue;
      }
      // Read before the move below, after which sock no longer holds the descriptor.
      int fd = sock.native_handle();
      openFds.insert(fd);
      uint64_t id = ++connections;
      ReapEnded();
      // The thread owns its socket. Serve needs mu before it can finish, so the thread is in conns
      // before its id can appear in ended.
      conns.emplace_back([this, s = std::move(sock), transport, fd, id]() mutable { Serve(s, transport, fd, id); });
    }
  }

  template <class Socket>
  void Serve(Socket& sock, const char* transport, int fd, uint64_t connection) {
    // Shared by all requests of the connection, since one read may already bring in the start of
    // the next request.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit for request bodies to 67108864 bytes. A longer body makes the
      // read fail and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      // The client's close, a malformed request and the shutdown done by Stop all end here.
      if (ec) break;
      req = parser.release();
      Reply r = Handle(req, transport, connection);
      if (r.drop) break;
      if (r.http09) {
        // An HTTP/0.9 answer has no status line or headers, and the end of the connection marks
        // its end, hence the break.
        asio::write(sock, asio::buffer(r.body), ec);
        break;
      }
      http::response<http::string_body> resp{static_cast<http::status>(r.status), 11};
      for (const auto& [k, v] : r.headers) resp.set(k, v);
      resp.body() = r.body;
      resp.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      resp.prepare_payload();
      http::write(sock, resp, ec);
      if (ec || !req.keep_alive() || r.close) break;
    }
    // Removing fd and closing the socket happen under one lock. Otherwise Stop could shut down a
    // number that the system had meanwhile given to another socket.
    std::lock_guard lk(mu);
    openFds.erase(fd);
    ended.push_back(std::this_thread::get_id());
    boost::system::error_code ignored;
    sock.shutdown(Socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // Called with mu held. The ended threads only return after their last use of mu, so joining
  // them here cannot wait on this lock.
  void ReapEnded() {
    for (auto id : ended) {
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->get_id() == id) {
          it->join();
          // erase invalidates the iterator, so the inner loop must end right after it.
          conns.erase(it);
          break;
        }
      }
    }
    ended.clear();
  }

  Reply Handle(const http::request<http::string_body>& req, const char* transport, uint64_t connection) {
    Recorded rec;
    rec.transport = transport;
    rec.connection = connection;
    // Beast gives the version as one number: 11 is split into 11 / 10 = 1 and 11 % 10 = 1 for
    // HTTP/1.1.
    rec.requestLine = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
                      std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
    for (const auto& f : req) rec.headerLines.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    for (const auto& f : req) {
      std::string n(f.name_string());
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated header keeps its last value here, while headerLines holds each occurrence with
      // its name as sent.
      rec.headers[n] = std::string(f.value());
    }
    rec.body = req.body();
    std::optional<Rule> rule;
    {
      // The request is recorded before any scripted delay, so WaitFor wakes on its arrival and not
      // on its answer.
      std::lock_guard lk(mu);
      requests.push_back(rec);
      cv.notify_all();
      // The key leaves out the query, so one script covers the path whatever query comes with it.
      auto it = scripts.find(rec.method + " " + rec.path);
      if (it != scripts.end()) {
        Scripted& s = it->second;
        // seen rises with each match, applied or not. With after 1 and times 2, the first request
        // gets the regular answer, the second and third the scripted one, and the fourth the
        // regular one again.
        if (s.seen++ >= s.rule.after && s.rule.times != 0) {
          // Copied so that the delay below runs without mu; sleeping under the lock would hold up
          // the other connections.
          rule = s.rule;
          if (s.rule.times > 0) --s.rule.times;
        }
      }
    }
    if (rule) {
      if (rule->delay.count() > 0) std::this_thread::sleep_for(rule->delay);
      if (rule->drop) return Reply{0, "", {}, true};
      if (rule->http09) return Reply{0, rule->body, {}, false, true};
      if (rule->status > 0) return Reply{rule->status, rule->body, rule->headers, false, false, rule->close};
      // A rule without a positive status keeps the regular answer and adds its delay and close to
      // it.
      Reply r = Route(rec);
      r.close = rule->close;
      return r;
    }
    return Route(rec);
  }

  // Takes mu itself, so callers must not hold it. A token counts when it was issued by the token
  // endpoint and not revoked; one from MintToken is not in tokens and opens nothing here.
  bool Authorized(const Recorded& r) {
    std::string a = r.Header("authorization");
    if (a.rfind("Bearer ", 0) != 0) return false;
    std::lock_guard lk(mu);
    return tokens.count(a.substr(7)) > 0;
  }

  // The order of the branches matters: those before the Authorized test answer without a token,
  // those after it need one. An unknown path therefore gives 401 without a token and 404 with one.
  // Handlers lock mu themselves, so Route calls them without it.
  Reply Route(const Recorded& r) {
    const std::string& m = r.method;
    const std::string& p = r.path;
    if (m == "GET" && p == "/api/agent/v1/status")
      return Json(200, {{"location", Location()},
                        {"pid", getpid()},
                        {"version", "2.0.0"},
                        {"build", "7"},
                        {"upstream", {{"online", true}, {"connected", true}}}});
    if (m == "GET" && p == "/api/agent/v1/env") return Env(r);
    if (m == "GET" && p == "/.well-known/openid-configuration")
      return Json(200, {{"issuer", opts.issuer}, {"jwks_uri", Location() + "/idp/keys"}});
    if (m == "GET" && p == "/idp/keys") {
      // Keeps kid and signing a matching pair while RotateSigningKey may be replacing them.
      std::lock_guard lk(mu);
      json keys = json::array();
      // The EC key stands first, so a client that takes the first entry without looking at kid or
      // kty gets the wrong key.
      keys.push_back({{"kty", "EC"}, {"crv", "P-256"}, {"kid", "ec-1"}, {"x", ec.JwkX()}, {"y", ec.JwkY()}});
      keys.push_back({{"kty", "RSA"},
                      {"kid", kid},
                      {"use", "sig"},
                      {"alg", "RS256"},
                      {"n", signing.JwkN()},
                      {"e", signing.JwkE()}});
      return Json(200, {{"keys", keys}});
    }
    if (m == "POST" && p == "/idp/clients") return SignIn(r);
    if (m == "POST" && p == "/idp/token") return IssueToken(r);
    if (!Authorized(r)) return TesselError(401, "Unauthorized", "invalid or missing access token");
    const std::string units_prefix = "/api/agent/v1/units/";
    if (m == "GET" && p == "/api/agent/v1/units") {
      std::lock_guard lk(mu);
      json list = json::array();
      for (const auto& u : units) list.push_back({{"name", u}});
      return Json(200, list);
    }
    if (m == "PUT" && p.rfind(units_prefix, 0) == 0) {
      std::string name = p.substr(units_prefix.size());
      // "/pubkey" has 7 characters, and asking for more than 7 requires a unit name in front of
      // it: "a/pubkey" has 8. The key in the body is acknowledged but not stored.
      bool pubkey = name.size() > 7 && name.compare(name.size() - 7, 7, "/pubkey") == 0;
      if (pubkey) return Reply{204, "", {}};
      // With exceptions switched off, invalid JSON gives a discarded value, for which is_object()
      // is false.
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("location") || !body["location"].is_string())
        return TesselError(400, "BadRequest", "location expected");
      std::lock_guard lk(mu);
      ready[name] = body["location"].get<std::string>();
      return Reply{204, "", {}};
    }
    if (m == "GET" && p == "/api/qrx/v1/state") {
      std::lock_guard lk(mu);
      return Reply{200, qrxState, {{"Content-Type", "application/json"}}};
    }
    if (m == "GET" && p == "/api/agent/v1/id") return Json(200, {{"id", "agent-0001"}});
    if (m == "GET" && p == "/api/agent/v1/registration") return Json(200, Registration());
    if (m == "GET" && p == "/api/agent/v1/registration/zmq")
      return Json(
          200, {{"addresses", {"tcp://gw-1.invalid:5555", "tcp://gw-2.invalid:5555"}}, {"publicKey", "gw-public-key"}});
    if (m == "POST" && p == "/api/agent/v1/env/proxy") {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) return TesselError(400, "BadRequest", "proxy object expected");
      std::lock_guard lk(mu);
      // Kept as text that has just parsed as an object, so Env can parse it again without an
      // error.
      postedProxy = r.body;
      return Reply{204, "", {}};
    }
    if (m == "PUT" && p == "/api/agent/v1/registration") {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) return TesselError(400, "BadRequest", "registration object expected");
      // The body is checked for being an object and not stored; the reply is the configured
      // registration.
      return Json(200, Registration());
    }
    if (m == "DELETE" && p == "/api/agent/v1/registration") return Reply{204, "", {}};
    return TesselError(404, "NotFound", "no such endpoint");
  }

  json Registration() const {
    return {{"cloud", true},
            {"server", opts.registrationServer},
            {"clusterId", "c1"},
            {"tenantId", opts.tenant.empty() ? "t1" : opts.tenant},
            {"tenantUUID", "u-1"}};
  }

  // Endpoints of the agent's own client library: the unit environment (with a query) and the
  // proxy the agent was given; without either, the plain environment as before.
  Reply Env(const Recorded& r) {
    std::lock_guard lk(mu);
    // Everything after "unit=" is taken as the unit's name, without decoding. The folders are
    // named in the reply, not created.
    if (r.query.rfind("unit=", 0) == 0) {
      std::string base = dataDir + "/units/" + r.query.substr(5);
      return Json(200, {{"workingDirectory", base},
                        {"libraryDirectory", base + "/lib"},
                        {"logDirectory", base + "/log"},
                        {"tempDirectory", tempDir},
                        {"configDirectory", base + "/etc"}});
    }
    json env = {{"tempDirectory", tempDir}};
    if (!postedProxy.empty()) env["proxy"] = json::parse(postedProxy);
    return Json(200, env);
  }

  // Must be called with mu held, as it writes clients and secrets. The random suffix gives a name
  // that signs in twice two separate ids.
  Reply NewClient(const std::string& name) {
    std::string id = (name.empty() ? "unit" : name) + "-" + RandomHex(4);
    std::string secret = RandomHex(16);
    clients[id] = secret;
    secrets.push_back(secret);
    return Json(200, {{"client_id", id}, {"client_secret", secret}});
  }

  // Tries the kinds of proof in turn: no header on the Unix socket, a user with password, a token
  // issued earlier, and a unit name with a nonce signed by the shared key. Success ends in a new
  // client id and secret.
  Reply SignIn(const Recorded& r) {
    std::string a = r.Header("authorization");
    // Single sign-on: whoever reaches the socket is the machine's own program.
    if (a.empty() && r.transport == "unix") {
      std::lock_guard lk(mu);
      return NewClient("sso");
    }
    if (a.rfind("Basic ", 0) == 0) {
      auto creds = DecodeStd64(a.substr(6));
      std::lock_guard lk(mu);
      // A failed decode and a missing colon both give npos and share one error. The first colon
      // splits, so a password may contain colons.
      auto colon = creds ? creds->find(':') : std::string::npos;
      if (colon == std::string::npos) return TesselError(401, "Unauthorized", "malformed credentials");
      auto it = users.find(creds->substr(0, colon));
      if (it == users.end() || it->second != creds->substr(colon + 1))
        return TesselError(401, "Unauthorized", "unknown user");
      return NewClient(it->first);
    }
    // The key-pair proof is sent as a Bearer value too, so it has to be excluded here or it would
    // be looked up as a token.
    if (a.rfind("Bearer ", 0) == 0 && a.rfind("Bearer pki.", 0) != 0) {
      std::lock_guard lk(mu);
      if (!tokens.count(a.substr(7))) return TesselError(401, "Unauthorized", "unknown token");
      return NewClient("token");
    }
    const std::string prefix = "Bearer pki.";
    if (a.rfind(prefix, 0) != 0) return TesselError(401, "Unauthorized", "key-pair proof expected");
    std::string rest = a.substr(prefix.size());
    // The proof is message and signature, each in base64, joined by a dot. The base64 alphabet has
    // no dot, so the first one is the separator.
    auto dot = rest.find('.');
    if (dot == std::string::npos) return TesselError(401, "Unauthorized", "malformed proof");
    auto msg = DecodeStd64(rest.substr(0, dot));
    auto sig = DecodeStd64(rest.substr(dot + 1));
    if (!msg || !sig) return TesselError(401, "Unauthorized", "malformed proof");
    if (!VerifySha256(shared.get(), *msg, *sig)) return TesselError(401, "Unauthorized", "bad signature");
    // Splits at the last colon, so the unit's name may contain some: "a:b:n1" gives unit a:b and
    // nonce n1.
    auto colon = msg->rfind(':');
    if (colon == std::string::npos) return TesselError(401, "Unauthorized", "malformed message");
    std::string unit = msg->substr(0, colon), nonce = msg->substr(colon + 1);
    std::string header_unit = r.Header("x-unit-name");
    if (header_unit != unit) return TesselError(401, "Unauthorized", "unit name does not match the proof");
    std::lock_guard lk(mu);
    secrets.push_back(rest.substr(dot + 1));
    // insert reports false for a nonce already present. Coming after the signature and unit name
    // checks, this does not use up the nonce of a proof that they refuse.
    if (!nonces.insert(nonce).second) return TesselError(403, "Forbidden", "nonce already used");
    std::string id = (unit.empty() ? "unit" : unit) + "-" + RandomHex(4);
    std::string secret = RandomHex(16);
    clients[id] = secret;
    secrets.push_back(secret);
    return Json(200, {{"client_id", id}, {"client_secret", secret}});
  }

  // Must be called with mu held. Adding the token to tokens is what makes Authorized accept it
  // later.
  std::string SignAccessToken(const std::string& sub, const json& scope) {
    // The random jti keeps two tokens for the same client distinct even when they are issued
    // within one second.
    json claims = {{"iss", opts.issuer}, {"sub", sub},          {"exp", UnixNow() + 3600},
                   {"iat", UnixNow()},   {"jti", RandomHex(8)}, {"scope", scope}};
    std::string token = pki::SignJwt(json{{"alg", "RS256"}, {"kid", kid}}.dump(), claims.dump(), "RS256", &signing);
    tokens.insert(token);
    secrets.push_back(token);
    return token;
  }

  // The two grants with everything in the form: client credentials, and the exchange of an
  // access token for one of another scope.
  Reply IssueTokenFromForm(const Recorded& r) {
    // The whole value is compared, so a content type with a charset parameter is refused.
    if (r.Header("content-type") != "application/x-www-form-urlencoded")
      return TesselError(400, "BadRequest", "form expected");
    auto form = FormFields(r.body);
    std::lock_guard lk(mu);
    // The outer braces make an array with one object in it. A scope field in the form replaces
    // that object's rn.
    json scope = {{{"tid", "tenant-1"}, {"rn", "tessel"}, {"role", "unit"}}};
    if (form.count("scope")) scope = {{{"tid", "tenant-1"}, {"rn", form["scope"]}, {"role", "unit"}}};
    if (form["grant_type"] == "client_credentials") {
      // Indexing form creates a missing field as an empty string. Client ids contain at least a
      // dash, so a missing client_id ends as an unknown client.
      auto it = clients.find(form["client_id"]);
      // This failure is reported under the domain idp, unlike the other errors of this endpoint.
      if (it == clients.end() || it->second != form["client_secret"])
        return Json(401, {{"domain", "idp"}, {"code", "INVALID_CLIENT"}, {"debug", {{"msg", "unknown client"}}}});
      secrets.push_back(form["client_secret"]);
      std::string token = SignAccessToken(form["client_id"], scope);
      return Json(200, {{"access_token", token}, {"token_type", "bearer"}, {"expires_in", 3600}});
    }
    if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      // The assertion must be a token from this issuer that has not been revoked; it stays valid
      // after the exchange.
      if (!tokens.count(form["assertion"])) return TesselError(400, "BadRequest", "unknown assertion");
      // With a tenant configured, the exchanged token carries a second scope entry that names it.
      if (!opts.tenant.empty()) scope.push_back({{"role", "tenant_viewer"}, {"tuid", opts.tenant}});
      std::string token = SignAccessToken("exchange", scope);
      return Json(200, {{"access_token", token}, {"token_type", "bearer"}, {"expires_in", 3600}});
    }
    return TesselError(400, "BadRequest", "unsupported grant");
  }

  // Without an Authorization header the credentials are expected in the form. With one, it has to
  // be Basic, and the body has to be exactly the client credentials grant.
  Reply IssueToken(const Recorded& r) {
    std::string a = r.Header("authorization");
    if (a.empty()) return IssueTokenFromForm(r);
    if (a.rfind("Basic ", 0) != 0) return TesselError(401, "Unauthorized", "client credentials expected");
    auto creds = DecodeStd64(a.substr(6));
    if (!creds) return TesselError(401, "Unauthorized", "malformed credentials");
    auto colon = creds->find(':');
    // Without a colon the whole text becomes the id and the secret is empty.
    std::string id = creds->substr(0, colon), secret = colon == std::string::npos ? "" : creds->substr(colon + 1);
    if (r.body != "grant_type=client_credentials" || r.Header("content-type") != "application/x-www-form-urlencoded")
      return TesselError(400, "BadRequest", "unsupported grant");
    std::lock_guard lk(mu);
    auto it = clients.find(id);
    if (it == clients.end() || it->second != secret) return TesselError(401, "Unauthorized", "unknown client");
    json claims = {{"iss", opts.issuer}, {"sub", id},           {"exp", UnixNow() + 3600},
                   {"iat", UnixNow()},   {"jti", RandomHex(8)}, {"scope", {{{"rn", "tessel"}, {"role", "unit"}}}}};
    std::string token = pki::SignJwt(json{{"alg", "RS256"}, {"kid", kid}}.dump(), claims.dump(), "RS256", &signing);
    tokens.insert(token);
    secrets.push_back(token);
    return Json(200, {{"access_token", token}, {"token_type", "bearer"}, {"expires_in", 3600}});
  }

  // Ends the accept threads first and the connection threads second, because an accept thread
  // could still add to conns. A repeated call returns at once.
  void Stop() {
    std::vector<std::thread> cs;
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      // shutdown wakes a thread blocked in a read but leaves the descriptor open, so that Serve
      // can close it itself.
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    boost::system::error_code ec;
    // Wakes the blocked accept calls. The acceptors are closed after the join, since the threads
    // use them until they return.
    if (tcp) ::shutdown(tcp->native_handle(), SHUT_RDWR);
    if (unix_) ::shutdown(unix_->native_handle(), SHUT_RDWR);
    for (auto& t : acceptors) t.join();
    if (tcp) tcp->close(ec);
    if (unix_) unix_->close(ec);
    {
      // The threads are moved out and joined without mu, because Serve takes mu on its way out and
      // a join under the lock would wait for ever.
      std::lock_guard lk(mu);
      cs.swap(conns);
    }
    for (auto& t : cs) t.join();
    if (opts.unixSocket) ::unlink(socketPath.c_str());
  }
};

FakeAgent::FakeAgent(Options opts) : d_(std::make_unique<Impl>(std::move(opts))) {}

FakeAgent::~FakeAgent() {
  // The threads end before the folder is removed, as the listening socket lies inside it.
  d_->Stop();
  if (d_->ownDataDir) {
    std::error_code ec;
    fs::remove_all(d_->dataDir, ec);
  }
}

void FakeAgent::Stop() { d_->Stop(); }
std::string FakeAgent::Location() const { return d_->Location(); }
int FakeAgent::Port() const { return d_->port; }
std::string FakeAgent::DataDir() const { return d_->dataDir; }
std::string FakeAgent::SocketPath() const { return d_->socketPath; }
std::string FakeAgent::ServiceInfoFile() const { return d_->runDir + "/tessel.info"; }
std::string FakeAgent::TempDirectory() const { return d_->tempDir; }
std::string FakeAgent::Issuer() const { return d_->opts.issuer; }

std::vector<Recorded> FakeAgent::Requests() const {
  std::lock_guard lk(d_->mu);
  return d_->requests;
}

std::vector<Recorded> FakeAgent::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard lk(d_->mu);
  std::vector<Recorded> out;
  for (const auto& r : d_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

size_t FakeAgent::Count(const std::string& method, const std::string& path) const {
  // Requests takes the lock, so it must not be held here.
  return Requests(method, path).size();
}

bool FakeAgent::WaitFor(const std::string& method, const std::string& path, size_t n,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lk(d_->mu);
  // The predicate runs with mu held and counts the whole list, so requests from before the call
  // count as well and n of 0 returns at once. On a timeout the result is that of a last count.
  return d_->cv.wait_for(lk, timeout, [&] {
    size_t k = 0;
    for (const auto& r : d_->requests) k += r.method == method && r.path == path;
    return k >= n;
  });
}

void FakeAgent::ClearRequests() {
  std::lock_guard lk(d_->mu);
  d_->requests.clear();
}

void FakeAgent::Script(const std::string& method, const std::string& path, Rule rule) {
  std::lock_guard lk(d_->mu);
  // Replaces an earlier script for the same method and path and starts its count of seen requests
  // at 0.
  d_->scripts[method + " " + path] = Impl::Scripted{std::move(rule), 0};
}

void FakeAgent::ClearScripts() {
  std::lock_guard lk(d_->mu);
  d_->scripts.clear();
}

void FakeAgent::RevokeTokens() {
  std::lock_guard lk(d_->mu);
  // The clients go as well; otherwise a client could fetch a new token with its old id and secret
  // and would not have to sign in again.
  d_->tokens.clear();
  d_->clients.clear();
}

// Signs the claims as asked without adding the token to tokens or secrets. omitExp takes
// precedence over a given exp, and without either the token lasts 3600 seconds.
std::string FakeAgent::MintToken(const Mint& m) const {
  json claims = {
      {"iss", m.iss.value_or(d_->opts.issuer)}, {"sub", "ui-user"}, {"iat", UnixNow()}, {"jti", RandomHex(8)}};
  if (!m.omitExp) claims["exp"] = m.exp.value_or(UnixNow() + 3600);
  if (m.nbf) claims["nbf"] = *m.nbf;
  if (!m.scope.empty()) {
    json s = json::array();
    for (const auto& e : m.scope) s.push_back({{"tid", e.tid}, {"rn", e.rn}, {"rp", e.rp}, {"role", e.role}});
    claims["scope"] = s;
  }
  std::lock_guard lk(d_->mu);
  json header = {{"alg", m.alg}, {"typ", "JWT"}, {"kid", m.kid.value_or(d_->kid)}};
  // Unless the caller gives a kid, the header names the published key even for the unpublished
  // one, so a client finds a key and fails at the signature.
  const pki::Key& key = m.unpublishedKey ? d_->unpublished : d_->signing;
  return pki::SignJwt(header.dump(), claims.dump(), m.alg, &key);
}

std::string FakeAgent::MintRole(const std::string& role, const std::string& ns) const {
  Mint m;
  m.scope = {{"tenant-1", ns, "/", role}};
  return MintToken(m);
}

void FakeAgent::RotateSigningKey(bool keepKid) {
  // Made before the lock is taken, since generating an RSA key is slow and would hold up the
  // connections.
  pki::Key next = pki::Key::Rsa(2048);
  std::lock_guard lk(d_->mu);
  d_->signing = next;
  // With keepKid the new key appears under the old id, so a client that caches keys by kid holds
  // the wrong one. Otherwise the id moves on, from key-1 to key-2.
  if (!keepKid) d_->kid = "key-" + std::to_string(++d_->keySerial);
}

void FakeAgent::SetUnits(std::vector<std::string> names) {
  std::lock_guard lk(d_->mu);
  d_->units = std::move(names);
}

void FakeAgent::SetQrxState(std::string j) {
  std::lock_guard lk(d_->mu);
  // Sent as the body of the state reply without being parsed, so it need not be valid JSON.
  d_->qrxState = std::move(j);
}

void FakeAgent::AddUser(const std::string& name, const std::string& password) {
  std::lock_guard lk(d_->mu);
  d_->users[name] = password;
}

std::string FakeAgent::PostedProxy() const {
  std::lock_guard lk(d_->mu);
  return d_->postedProxy;
}

std::vector<std::string> FakeAgent::Secrets() const {
  std::lock_guard lk(d_->mu);
  return d_->secrets;
}

std::map<std::string, std::string> FakeAgent::Ready() const {
  std::lock_guard lk(d_->mu);
  return d_->ready;
}

}  // namespace testpeers::agent
