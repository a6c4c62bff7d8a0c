/*
 * Serves the cloud's side of agent registration over HTTP or HTTPS, with one thread accepting and
 * one more for each connection. Serve reads requests, Handle records each and looks for a scripted
 * answer, and Route gives the built-in one. The routes build on each other: a registration POST
 * issues client credentials, the token route trades them for an agent token, a PUT with that token
 * confirms the agent, and a DELETE with the user's token removes it. One mutex guards this state.
 * Stop has to join the threads before the state goes away, so the destructor calls it.
 */
#include "testpeers/direct_cloud/direct_cloud.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>  // before Asio, whose coroutine header misses it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "testpeers/pki/pki.h"

namespace testpeers::direct_cloud {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using nlohmann::json;

namespace {

const char kRegistrations[] = "/api/agent_manager/v2/agent_registrations";
const char kAgents[] = "/api/agent_manager/v2/agents/";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// 12 random bytes make 16 base64url characters, and the prefix shows which kind of value it is.
std::string RandomText(const char* prefix) {
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  return prefix + pki::Base64Url(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

// Decodes form text: "p%40ss+word%261" becomes "p@ss word&1". A "%" without two hex digits after
// it is kept as it is.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" inside a value does not end it. Empty
// pairs are skipped, a name without "=" gets an empty value, and a repeated name keeps its last
// value.
std::map<std::string, std::string> Form(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string pair = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (!pair.empty())
      out[PercentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply Json(int status, const json& j) { return {status, j.dump(), {{"Content-Type", "application/json"}}}; }
Reply Unauthorized() { return Json(401, {{"error", "invalid_token"}}); }

}  // namespace

std::string Recorded::Header(const std::string& name) const {
  // The colon is part of the comparison, so a name does not match a longer one that begins with
  // it.
  const std::string want = Lower(name) + ":";
  for (const auto& line : headerLines)
    if (Lower(line.substr(0, want.size())) == want) {
      std::string v = line.substr(want.size());
      // Drops the one space that follows the colon in "Name: value".
      return v.empty() || v[0] != ' ' ? v : v.substr(1);
    }
  return "";
}

// Tells a header sent with an empty value from an absent one; Header returns the empty text for
// both.
bool Recorded::HasHeader(const std::string& name) const {
  const std::string want = Lower(name) + ":";
  for (const auto& line : headerLines)
    if (Lower(line.substr(0, want.size())) == want) return true;
  return false;
}

struct DirectCloud::Impl {
  Options opts;
  // Only synchronous calls use it, so no thread has to run it.
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  int port = 0;
  std::thread acceptThread;
  // Guards what the connection threads and the public methods share. opts, port and tls are set
  // before the accept thread starts and stay unchanged, so they are read without it.
  mutable std::mutex mu;
  bool stopping = false;
  // Sockets of the connections in progress, kept so that Stop can wake threads blocked in a read.
  std::set<int> openFds;
  std::vector<std::thread> conns;
  std::vector<Recorded> requests;
  std::map<std::pair<std::string, std::string>, Rule> scripts;
  std::string accountServer, idpAddress;
  // The flags tell an address set to the empty text from one that was not set.
  bool accountServerSet = false, idpSet = false, gateway = true;
  std::string userToken = RandomText("user-");
  // pendingAgent is the id from the latest registration POST; it becomes registeredAgent only with
  // the confirming PUT.
  std::string clientId, clientSecret, registrationId, registeredAgent, pendingAgent;
  // Each token issued stays valid, also after a new registration replaces the client.
  std::vector<std::string> agentTokens;

  explicit Impl(Options o) : opts(std::move(o)) {
    if (opts.tls) {
      pki::Cert ca = pki::MakeCA("direct cloud untrusted CA");
      pki::Cert leaf = pki::MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"});
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      // The leaf comes first, because OpenSSL takes the first certificate of a chain as the
      // server's own.
      std::string chain = leaf.pem + ca.pem;
      std::string key = leaf.key.PrivatePkcs8Pem();
      tls->use_certificate_chain(asio::buffer(chain));
      tls->use_private_key(asio::buffer(key), ssl::context::pem);
    }
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts.port)));
    // Read back from the socket, since with port 0 the system chose it.
    port = acceptor->local_endpoint().port();
    // Started last: the loop uses the acceptor and the TLS context at once.
    acceptThread = std::thread([this] { AcceptLoop(); });
  }

  std::string Location() const {
    return std::string(opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(io);
      acceptor->accept(sock, ec);
      // Held from the stopping test until the connection is entered. So either Stop finds the
      // socket in openFds, or this loop sees stopping and drops it.
      std::lock_guard lk(mu);
      if (stopping) return;
      if (ec) {
        // These errors mean that the acceptor itself is no longer usable; after any other the loop
        // accepts again.
        if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted ||
            ec == asio::error::invalid_argument)
          return;
        continue;
      }
      int fd = sock.native_handle();
      openFds.insert(fd);
      conns.emplace_back([this, s = std::move(sock), fd]() mutable {
        if (tls) {
          // Holds the socket by reference, so the socket outlives the TLS stream and can be shut
          // down and closed below.
          boost::beast::ssl_stream<asio::ip::tcp::socket&> stream(s, *tls);
          boost::system::error_code hec;
          stream.handshake(ssl::stream_base::server, hec);
          if (!hec) Serve(stream);
        } else {
          Serve(s);
        }
        std::lock_guard lk2(mu);
        // Taken out before the close and under the lock. Otherwise Stop could shut down a
        // descriptor number that the system had already given to something else.
        openFds.erase(fd);
        boost::system::error_code ignored;
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s.close(ignored);
      });
    }
  }

  template <class Stream>
  void Serve(Stream& stream) {
    // Shared by all requests of the connection, because a read may take in the beginning of the
    // next one.
    boost::beast::flat_buffer buf;
    for (;;) {
      // A parser handles one message, so each request gets its own. A body above 4 MiB fails the
      // read and ends the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(4 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      Reply r = Handle(req);
      http::response<http::string_body> resp{static_cast<http::status>(r.status), 11};
      for (const auto& [k, v] : r.headers) resp.set(k, v);
      resp.body() = r.body;
      resp.keep_alive(req.keep_alive());
      // Sets Content-Length from the body before HEAD clears it, so a HEAD answer states the size
      // that the body would have had.
      resp.prepare_payload();
      if (req.method() == http::verb::head) resp.body().clear();
      if (req.method() == http::verb::head) {
        http::response_serializer<http::string_body> sr{resp};
        // Splitting the serializer lets the header go out by itself.
        sr.split(true);
        http::write_header(stream, sr, ec);
      } else {
        http::write(stream, resp, ec);
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  Reply Handle(const http::request<http::string_body>& req) {
    Recorded rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.path = rec.target.substr(0, rec.target.find('?'));
    for (const auto& f : req) rec.headerLines.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    rec.body = req.body();
    // Held through Route, which therefore reads and changes the state without locking and must not
    // lock mu again.
    std::lock_guard lk(mu);
    requests.push_back(rec);
    auto it = scripts.find({rec.method, rec.path});
    if (it == scripts.end() || it->second.times == 0)
      for (auto s = scripts.begin(); s != scripts.end(); ++s) {
        const std::string& path = s->first.second;
        if (s->first.first == rec.method && !path.empty() && path.back() == '*' && s->second.times != 0 &&
            rec.path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0)
          it = s;
      }
    // Tested again, because an exact rule that has run out stays selected when no pattern matches.
    if (it != scripts.end() && it->second.times != 0) {
      if (it->second.times > 0) --it->second.times;
      return {it->second.status, it->second.body, it->second.headers};
    }
    return Route(rec);
  }

  bool FormRequest(const Recorded& rec) const {
    // The whole value must match, so a type with a charset parameter after it is refused.
    return rec.Header("Content-Type") == "application/x-www-form-urlencoded";
  }

  bool Bearer(const Recorded& rec, const std::string& token) const {
    // The first comparison ignores case, for the scheme, and proves that the header is long enough
    // for substr(7), 7 being the length of "bearer ". The second one compares the token exactly.
    // An empty token, as before anything was issued, matches nothing.
    return !token.empty() && Lower(rec.Header("Authorization")) == "bearer " + Lower(token) &&
           rec.Header("Authorization").substr(7) == token;
  }

  bool AgentBearer(const Recorded& rec) const {
    for (const auto& t : agentTokens)
      if (Bearer(rec, t)) return true;
    return false;
  }

  Reply Route(const Recorded& rec) {
    const std::string& m = rec.method;
    const std::string& p = rec.path;
    if (m == "GET" && p == "/api/1/accounts") {
      // Without a "?" npos + 1 wraps to 0, and the path itself is parsed as a form, which yields
      // no login.
      std::string query = rec.target.substr(rec.target.find('?') + 1);
      auto form = Form(query);
      if (form["login"] != opts.login) return Json(404, {{"error", "no such account"}});
      return Json(200, {{"server_url", accountServerSet ? accountServer : Location()}});
    }
    if (m == "POST" && (p == "/api/2/idp/token" || p == "/idp/token")) {
      if (!FormRequest(rec)) return Json(400, {{"error", "invalid_request"}});
      auto form = Form(rec.body);
      if (form["grant_type"] == "password") {
        if (form["username"] != opts.login || form["password"] != opts.password)
          return Json(401, {{"error", "invalid_grant"}});
        return Json(200, {{"access_token", userToken}, {"expires_in", 3600}, {"token_type", "bearer"}});
      }
      if (form["grant_type"] == "client_credentials") {
        // clientId is empty until the first registration, so no client can get a token before
        // that.
        if (clientId.empty() || form["client_id"] != clientId || form["client_secret"] != clientSecret)
          return Json(401, {{"error", "invalid_client"}});
        agentTokens.push_back(RandomText("agent-"));
        return Json(200, {{"access_token", agentTokens.back()}, {"expires_in", 3600}, {"token_type", "bearer"}});
      }
      return Json(400, {{"error", "unsupported_grant_type"}});
    }
    if (m == "POST" && p == kRegistrations) {
      if (!Bearer(rec, userToken)) return Unauthorized();
      json body = json::parse(rec.body, nullptr, false);
      if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
        return Json(400, {{"error", "no agent id"}});
      // A new registration replaces the client and the registration id, so the earlier credentials
      // get no more tokens. The agent confirmed before stays registered until the next PUT.
      clientId = RandomText("client-");
      clientSecret = RandomText("secret-");
      registrationId = RandomText("reg-");
      pendingAgent = body["id"];
      json reply = {{"idp", {{"address", idpSet ? idpAddress : Location()}, {"name", "cloud-idp"}}},
                    {"oauth", {{"client_id", clientId}, {"client_secret", clientSecret}}},
                    {"registration_id", registrationId},
                    {"tenant", {{"id", "tenant-42"}}}};
      if (gateway)
        reply["zmq_gateway"] = {
            {"addresses", json::array({"tcp://gw1.example.test:5555", 7, "tcp://gw2.example.test:5555"})},
            {"public_key", "gateway-public-key"}};
      return Json(200, reply);
    }
    // Only the latest registration id matches. The empty test keeps a path ending in a bare "/"
    // from matching before any registration.
    if (m == "PUT" && p == std::string(kRegistrations) + "/" + registrationId && !registrationId.empty()) {
      if (!AgentBearer(rec)) return Unauthorized();
      registeredAgent = pendingAgent;
      return Json(200, json::object());
    }
    if (m == "DELETE" && p.rfind(kAgents, 0) == 0) {
      if (!Bearer(rec, userToken)) return Unauthorized();
      // sizeof counts the terminating zero, hence the - 1. The empty test refuses a DELETE without
      // an id while no agent is registered, where both sides would be equal.
      if (p.substr(sizeof kAgents - 1) != registeredAgent || registeredAgent.empty())
        return Json(404, {{"error", "no such agent"}});
      registeredAgent.clear();
      return {204, "", {}};
    }
    if (m == "HEAD" && (p == "/.ping" || p == "/idp/authorize")) return {200, "", {}};
    if (p.rfind("/api/resources/", 0) == 0) {
      if (!AgentBearer(rec)) return Unauthorized();
      // Sends back what arrived, for any method, so a client can compare it with what it sent.
      return Json(200, {{"method", m}, {"path", p}, {"body", rec.body}});
    }
    return Json(404, {{"error", "no such route"}});
  }

  void Stop() {
    {
      // The order matters. The flag and the shutdowns wake blocked reads, and shutting down the
      // listening socket wakes accept. Once the accept thread is joined, no connection can be
      // added, so the list taken next is complete.
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    if (acceptThread.joinable()) acceptThread.join();
    boost::system::error_code ec;
    acceptor->close(ec);
    std::vector<std::thread> cs;
    {
      std::lock_guard lk(mu);
      // Moved out so the joins run without the mutex: each connection thread needs it to finish,
      // and holding it here would deadlock.
      cs.swap(conns);
    }
    for (auto& t : cs) t.join();
  }
};

DirectCloud::DirectCloud(Options opts) : d_(std::make_unique<Impl>(std::move(opts))) {}
DirectCloud::~DirectCloud() { d_->Stop(); }
std::string DirectCloud::Location() const { return d_->Location(); }
int DirectCloud::Port() const { return d_->port; }

void DirectCloud::SetAccountServer(const std::string& url) {
  std::lock_guard lk(d_->mu);
  d_->accountServer = url;
  d_->accountServerSet = true;
}

void DirectCloud::SetIdpAddress(const std::string& url) {
  std::lock_guard lk(d_->mu);
  d_->idpAddress = url;
  d_->idpSet = true;
}

void DirectCloud::SetGateway(bool present) {
  std::lock_guard lk(d_->mu);
  d_->gateway = present;
}

std::vector<Recorded> DirectCloud::Requests() const {
  std::lock_guard lk(d_->mu);
  return d_->requests;
}

void DirectCloud::ClearRequests() {
  std::lock_guard lk(d_->mu);
  // Rules, tokens and the registration stay as they are.
  d_->requests.clear();
}

void DirectCloud::Script(const std::string& method, const std::string& path, Rule rule) {
  std::lock_guard lk(d_->mu);
  // Replaces an earlier rule for the same method and path, with its remaining count.
  d_->scripts[{method, path}] = std::move(rule);
}

// Defines a getter that copies the field under the lock, since a request may change it at the same
// time.
#define DC_GETTER(Name, field)            \
  std::string DirectCloud::Name() const { \
    std::lock_guard lk(d_->mu);           \
    return d_->field;                     \
  }
DC_GETTER(UserToken, userToken)
DC_GETTER(ClientId, clientId)
DC_GETTER(ClientSecret, clientSecret)
DC_GETTER(RegistrationId, registrationId)
DC_GETTER(RegisteredAgent, registeredAgent)
#undef DC_GETTER

std::string DirectCloud::LastAgentToken() const {
  std::lock_guard lk(d_->mu);
  return d_->agentTokens.empty() ? "" : d_->agentTokens.back();
}

std::vector<std::string> DirectCloud::Secrets() const {
  std::lock_guard lk(d_->mu);
  std::vector<std::string> out{d_->opts.password, d_->userToken};
  // Left out before a registration, because an empty text would be found in any log.
  if (!d_->clientSecret.empty()) out.push_back(d_->clientSecret);
  out.insert(out.end(), d_->agentTokens.begin(), d_->agentTokens.end());
  return out;
}

void DirectCloud::Stop() { d_->Stop(); }

}  // namespace testpeers::direct_cloud
