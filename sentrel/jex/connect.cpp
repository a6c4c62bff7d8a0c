// Finding the agent and connecting to it.
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sentrel/jex/client.h"

namespace sentrel::jex {

// Finds the local agent and builds a signed-in Client for it. Discovery tries the status request
// over the Unix socket and falls back to the YAML service info file. Connect then runs its steps
// in a fixed order: location, options, sign-in, issuer discovery, token parser. The first failure
// ends it and no partly built client is returned. The resulting Client and its token provider
// share one HTTP client, while the sign-in uses clients of its own. No access token is fetched
// here, so the cache starts empty.
std::shared_ptr<TokenProvider> NewOAuthTokenProvider(std::string url, Credentials creds,
                                                     std::shared_ptr<httpx::Client> http);

namespace {

struct StatusReply {
  std::string location;
  int64_t pid = 0;
};
struct OpenIDReply {
  std::string issuer;
};

}  // namespace
}  // namespace sentrel::jex

template <>
struct sentrel::jsonx::Fields<sentrel::jex::StatusReply> {
  static constexpr auto list =
      std::make_tuple(F("location", &sentrel::jex::StatusReply::location), F("pid", &sentrel::jex::StatusReply::pid));
};
template <>
struct sentrel::jsonx::Fields<sentrel::jex::OpenIDReply> {
  static constexpr auto list = std::make_tuple(F("issuer", &sentrel::jex::OpenIDReply::issuer));
};

namespace sentrel::jex {

// Reads the body before looking at the status, so that an error can quote it. Anything but 200
// fails, other 2xx codes included, and in that case the caller's body string is left as it was.
Err parseResponseStatus(httpx::Response& resp, std::string& body) {
  auto all = httpx::ReadAll(*resp.body);
  (void)resp.body->Close();  // read to its end; the read's own error is what counts
  if (!all) return all.error();
  if (resp.status != 200) {
    if (all->empty()) return Errorf("http error: {}", resp.statusLine);
    return Errorf("http error: {}, data: {}", resp.statusLine, *all);
  }
  body = std::move(*all);
  return {};
}

Result<Lookup> LookupViaIPC(const std::string& socketPath) {
  httpx::ClientConfig cfg;
  cfg.Timeout = std::chrono::seconds(2);
  cfg.UnixSocket = socketPath;
  cfg.MaxIdleConns = 0;
  auto http = httpx::NewClient(cfg);
  if (!http) return http.error();
  // The host in the URL is nominal, because the connection goes to the socket path set above.
  httpx::Request req = httpx::NewRequest("GET", httpx::Url{"http", "localhost", "/api/agent/v1/status"});
  auto resp = (*http)->Do(req);
  if (!resp) return resp.error();
  StatusReply reply;
  if (Err e = parseResponse(*resp, reply)) return e;
  // ipcPath is the path that was just used, not something the agent reported.
  return Lookup{reply.pid, reply.location, socketPath};
}

// Missing keys keep their defaults, and an empty document gives an empty Lookup without an error.
// A list or a bare scalar is refused. Both bad syntax and a value of the wrong type, such as a pid
// that is not a number, throw a YAML::Exception, which becomes an error here.
Result<Lookup> ParseServiceInfo(std::string_view text) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    Lookup l;
    if (doc.IsMap()) {
      if (doc["pid"]) l.pid = doc["pid"].as<int64_t>();
      if (doc["httpUrl"]) l.location = doc["httpUrl"].as<std::string>();
      if (doc["ipcPath"]) l.ipcPath = doc["ipcPath"].as<std::string>();
    } else if (!doc.IsNull()) {
      return Err::New("cannot parse service info: not a mapping");
    }
    return l;
  } catch (const YAML::Exception& e) {
    return Errorf("cannot parse service info: {}", e.what());
  }
}

Result<Lookup> ReadServiceInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) return Errorf("cannot read service info: open {}: {}", path, std::strerror(errno));
  return ParseServiceInfo(ss.str());
}

Result<Lookup> LookupIn(const std::string& socketPath, const agentfs::Layout& layout) {
  auto viaIpc = LookupViaIPC(socketPath);
  if (viaIpc) return viaIpc;
  // Any failure over the socket leads here, including a non-200 reply or unreadable JSON. The
  // socket's error is dropped, so the caller sees the file's error if that fails too.
  return ReadServiceInfo(layout.ServiceInfoFile());
}

Result<Lookup> LookupDefault() {
  auto viaIpc = LookupViaIPC(agentfs::kDefaultSocketPath);
  if (viaIpc) return viaIpc;
  auto layout = agentfs::GetDefaultLayout();
  if (!layout) return Wrapf(layout.error(), "cannot get layout");
  return ReadServiceInfo(layout->ServiceInfoFile());
}

// A duration as its usual text: 0s, 500ms, 5s, 1m30s, -2s.
std::string DurationText(Duration d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out = ms < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic. For -5000 that is 4999 + 1 = 5000.
  uint64_t a = ms < 0 ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  if (a < 1000) return out + std::to_string(a) + "ms";
  uint64_t h = a / 3'600'000, m = a / 60'000 % 60, s = a / 1000 % 60, frac = a % 1000;
  if (h) out += std::to_string(h) + "h";
  // Minutes are printed whenever hours are, even if zero: 3600000 ms gives 1h0m0s, while 90000 ms
  // gives 1m30s.
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    // Pads to three digits first, so 1050 ms gives "050", then "05" and finally 1.05s. The
    // trimming loop ends because frac is not zero.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

// The value is checked when Connect applies the option, not when the option is made, so a bad
// value surfaces as an error of Connect.
Option ClientRequestTimeout(Duration d) {
  return [d](ConnOptions& o) -> Err {
    if (d.count() <= 0) return Errorf("non-positive client request timeout value {}", DurationText(d));
    o.requestTimeout = d;
    return {};
  };
}

Result<Client> Connect(std::string location, std::shared_ptr<const AuthMethod> method,
                       const std::vector<Option>& opts) {
  if (location.empty()) {
    auto l = LookupDefault();
    if (!l) return Wrapf(l.error(), "failed to lookup default");
    location = l->location;
  }
  if (!method) return Err::New("no auth method provided");
  ConnOptions o;
  // Options run before the sign-in, so a rejected one stops Connect before any credentials are
  // requested. They apply in order, and a later timeout replaces an earlier one.
  for (const auto& opt : opts)
    if (Err e = opt(o)) return Wrapf(e, "failed to apply client option");
  auto creds = method->authPerform(location, o);
  if (!creds) return creds.error();

  httpx::ClientConfig cfg;
  cfg.Timeout = o.requestTimeout;
  cfg.IdleConnTimeout = std::chrono::seconds(600);
  cfg.MaxIdleConns = 32;
  auto http = httpx::NewClient(cfg);
  if (!http) return http.error();

  auto confUrl = httpx::Url::Parse(location + "/.well-known/openid-configuration");
  if (!confUrl) return confUrl.error();
  httpx::Request req = httpx::NewRequest("GET", *confUrl);
  auto resp = (*http)->Do(req);
  if (!resp) return resp.error();
  OpenIDReply conf;
  if (Err e = parseResponse(*resp, conf)) return e;

  auto url = httpx::Url::Parse(location);
  if (!url) return url.error();
  auto auth = std::make_shared<Client::AuthBundle>();
  // The credentials are moved into the provider, so creds must not be read after this line.
  auth->prov = NewOAuthTokenProvider(location, std::move(*creds), *http);
  idp_token::ParserConfig pc;
  // Ties the issuer name the agent reports to the location it was reached at; the two strings need
  // not be equal.
  pc.TrustedIssuers = {{conf.issuer, location}};
  pc.Timeout = o.requestTimeout;
  auto parser = idp_token::NewParser(pc);
  if (!parser) return parser.error();
  auth->pars = *parser;
  return Client(*http, std::move(*url), std::move(auth));
}

}  // namespace sentrel::jex
