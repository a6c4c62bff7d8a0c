/*
 * Plays an account web service over TLS on loopback. The listener calls Serve for a connection;
 * after the handshake ServeTls loops over its HTTP requests. For each one CheckRequest parses the
 * strict XML text and its MD5 signature into a Recorded, Answer picks the reply, the record is
 * stored, and the reply is written. Answer looks at the scripted rules first, then at format
 * problems, then at the accounts. Connections and the public methods share the accounts, rules and
 * records under one mutex. The TLS context has to outlive the listener's connections, which fixes
 * the order of steps in Stop.
 */
#include "testpeers/account_service/account_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testpeers/loopback/loopback.h"

namespace testpeers::account_service {

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first, so the byte 0x0a gives "0a" and the 16 bytes of an MD5 digest
    // give 32 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

// Handed to ReadHttpRequest as its limit: 1 << 20 is 1048576 bytes.
constexpr size_t kMaxRequest = 1 << 20;

// Looks at one input character at a time, so an ampersand produced by a replacement is not escaped
// again: a&b becomes a&amp;b. The character '>' passes unchanged.
std::string Escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '<')
      out += "&lt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// Unescapes the three entities the client writes; anything else after "&" is a problem.
bool Unescape(const std::string& v, std::string& out) {
  // On failure out keeps what was decoded up to the bad character.
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    // These two must arrive escaped, so a bare one makes the value malformed; a bare '>' is
    // accepted.
    if (v[i] == '"' || v[i] == '<') return false;
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    // Each branch moves i to the entity's last character and the loop's ++i steps past it: &amp;
    // has five characters, so 4 here and 1 there. The result is not scanned again, so &amp;lt;
    // decodes to the text &lt;.
    if (v.compare(i, 5, "&amp;") == 0)
      out += '&', i += 4;
    else if (v.compare(i, 4, "&lt;") == 0)
      out += '<', i += 3;
    else if (v.compare(i, 6, "&quot;") == 0)
      out += '"', i += 5;
    else
      return false;
  }
  return true;
}

// Moves at past expected on a match and leaves it alone otherwise, so a caller can try another
// text at the same place, as CheckRequest does with the two root lines. at must not lie beyond the
// end of text, where compare throws; a text that merely ends too early compares unequal.
bool Take(const std::string& text, size_t& at, const std::string& expected) {
  if (text.compare(at, expected.size(), expected) != 0) return false;
  at += expected.size();
  return true;
}

// Reads "<name>value</name>\n" at `at`.
bool Element(const std::string& text, size_t& at, std::string& name, std::string& value) {
  // Refusing a closing tag here keeps the end of the Data block from being read as one more
  // element.
  if (at >= text.size() || text[at] != '<' || text.compare(at, 2, "</") == 0) return false;
  const size_t close = text.find('>', at);
  if (close == std::string::npos) return false;
  name = text.substr(at + 1, close - at - 1);
  // The closing tag must repeat the name and be followed by a newline. The value runs up to the
  // first such place, may be empty and is still escaped. For an element "a" holding "xy" at 0,
  // close is 2, valueEnd is 5 and at ends up as 10.
  const std::string end = "</" + name + ">\n";
  const size_t valueEnd = text.find(end, close + 1);
  if (valueEnd == std::string::npos) return false;
  value = text.substr(close + 1, valueEnd - close - 1);
  // at moves on success only, whereas name may already be overwritten when Element fails.
  at = valueEnd + end.size();
  return true;
}

// Walks the body once, front to back, with at as the cursor. A break in the structure ends the
// walk at once; a fault inside a parameter, in the footer or in the signature is noted and the
// walk goes on, so one request can collect several problems.
void CheckRequest(const std::string& body, const std::string& secret, Recorded& r) {
  size_t at = 0;
  // Returns void, which lets the callers below record a problem and leave in one return statement.
  auto problem = [&r](const std::string& p) { r.problems.push_back(p); };
  if (!Take(body, at, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE RequestRPC>\n")) {
    return problem("header");
  }
  if (!Take(body, at, "<RequestRPC version=\"1.1\">\n") && !Take(body, at, "<RequestRPC version=\"3.0\">\n")) {
    return problem("root line");
  }
  std::string name, raw, action, sign;
  if (!Element(body, at, name, raw) || name != "Action" || !Unescape(raw, action)) return problem("Action");
  if (!Element(body, at, name, sign) || name != "Sign") return problem("Sign");
  if (!Take(body, at, "<Data>")) return problem("Data");
  // The signed text is the secret, the action and the unescaped values in document order, joined
  // by '#'; names stay out of it. Secret S, action A and values x and y give S#A#x#y.
  std::string signedText = secret + "#" + action;
  std::string previous;
  bool first = true;
  // An empty Data block matches at once, so no value is added and the signature covers just the
  // secret and the action.
  while (!Take(body, at, "</Data>\n")) {
    std::string value;
    if (!Element(body, at, name, raw)) return problem("parameter entry");
    // After a bad escape the part decoded so far still goes into params and the signed text.
    if (!Unescape(raw, value)) problem("escaping of " + name);
    if (value.empty()) problem("empty " + name);
    // std::string compares bytes as unsigned char.
    if (!first && !(previous < name)) problem("order at " + name);
    // The strict comparison above reports a repeated name as well. In that case params keeps the
    // later value, while both values stay in the signed text.
    previous = name;
    first = false;
    r.params[name] = value;
    signedText += "#" + value;
  }
  // Bytes after the closing root tag count as a footer problem too.
  if (!Take(body, at, "</RequestRPC>\n") || at != body.size()) problem("footer");
  // Set this late, the action stays empty for a request whose structure broke earlier, and such a
  // request does not match a rule scripted under its action's name.
  r.action = action;
  // A plain text comparison with lower-case digits, so an upper-case digest does not match.
  r.signatureOk = Md5Hex(signedText) == sign;
  if (!r.signatureOk) problem("signature");
}

// Escapes the description but inserts status and data as given, because data is already XML.
// Callers that put plain text into data must escape it themselves. Empty data leaves out the Data
// element altogether.
std::string Reply(const std::string& status, const std::string& description, const std::string& data) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE RequestRPC>\n<ResponseRPC>\n";
  out += "<Status>" + status + "</Status>\n<Description>" + Escape(description) + "</Description>\n";
  if (!data.empty()) out += "<Data>" + data + "</Data>\n";
  out += "</ResponseRPC>\n";
  return out;
}

// The inner XML of the Data element for GetAccountInfo, the same for whichever account asks.
const char kAccountInfo[] =
    "<Subscription><CloudkeepTariffId>12</CloudkeepTariffId><Name>Cloud 500</Name>"
    "<Description>Five hundred</Description><Quota>500</Quota><Type>Unlimited</Type>"
    "<IsTrial>1</IsTrial><Expire>2027-03-04</Expire><ExpireTimeUTC>10:20:30</ExpireTimeUTC>"
    "<ExpirationFullAccess>2027-03-05</ExpirationFullAccess>"
    "<RecurringBillingStatus>ACT</RecurringBillingStatus>"
    "<SubscriptionStatus>ACTIVE</SubscriptionStatus></Subscription>"
    "<DaysUntilDestruct>30</DaysUntilDestruct><PollingInterval>600</PollingInterval>"
    "<UserInteractionRequired>0</UserInteractionRequired><CloudPromote>1</CloudPromote>";

// The entries differ in shape: the first has a negative distance and no CountryName, the second
// has a CountryName and is inactive, so a client meets the optional element both present and
// absent.
const char kDatacenters[] =
    "<DataCenters>"
    "<DataCenter><Name>Frankfurt</Name><URL>https://dc1.example.test/</URL><Distance>-15</Distance>"
    "<Status>Active</Status><Id>7</Id><Country>DE</Country></DataCenter>"
    "<DataCenter><Name>Ashburn</Name><URL>https://dc2.example.test/</URL><Distance>900</Distance>"
    "<Status>Inactive</Status><Id>8</Id><Country>US</Country><CountryName>USA</CountryName></"
    "DataCenter>"
    "</DataCenters>";

}  // namespace

struct AccountService::Impl {
  Options options;
  SSL_CTX* ctx = nullptr;
  // Guards accounts, rules, requests and nextLink. The options do not change once the listener
  // runs and are read without it.
  mutable std::mutex lock;
  std::map<std::string, Account> accounts;
  std::map<std::string, Rule> rules;
  std::vector<Recorded> requests;
  // Raised for each digestLink reply, so that two links differ in their token.
  int nextLink = 0;
  std::unique_ptr<loopback::Listener> listener;

  explicit Impl(Options o) : options(std::move(o)) {
    // Made before the listener, since Serve creates its SSL objects from it.
    ctx = loopback::MakeServerContext(options.certPem, options.keyPem);
    // OpenSSL accepts a session for resumption only under the same context id. sizeof counts the
    // closing zero byte, hence the minus one: 16 - 1 = 15 bytes.
    const unsigned char sid[] = "account-service";
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    listener = std::make_unique<loopback::Listener>(options.port, [this](int fd, int id) { Serve(fd, id); });
  }

  // Waits for input; false on idle close, stop or the peer's close.
  bool WaitReadable(int fd, SSL* ssl) {
    // Bytes that OpenSSL has already taken from the socket no longer show up in poll, so without
    // this test a request could lie unread until the idle limit.
    if (SSL_pending(ssl) > 0) return true;
    // A negative limit makes poll wait without end.
    const int limit = options.idleClose.count() > 0 ? static_cast<int>(options.idleClose.count()) : -1;
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and an error -1, and both end the connection. When the client closes, poll
    // reports the socket as readable and the SSL_read that follows finds the end.
    return ::poll(&p, 1, limit) > 0 && !listener->Stopping();
  }

  void Serve(int fd, int id) {
    // Swallows the client's bytes without an answer, so the client has a connected socket but a
    // handshake that makes no progress.
    if (options.stallHandshake) {
      char b[4096];
      while (!listener->Stopping() && ::recv(fd, b, sizeof b, 0) > 0) {
      }
    } else {
      SSL* ssl = SSL_new(ctx);
      // The descriptor's ownership stays outside: SSL_free does not close a descriptor set this
      // way.
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) ServeTls(ssl, fd, id);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  void ServeTls(SSL* ssl, int fd, int id) {
    // Lives outside the loop, so whatever the reader leaves in it is there for the next request.
    std::string buffer;
    // Returns 0 when the wait ends without input, so idle close and stop look like the end of the
    // stream to the reader.
    const auto read = [&](char* chunk, int size) { return WaitReadable(fd, ssl) ? SSL_read(ssl, chunk, size) : 0; };
    for (;;) {
      loopback::HttpRequest request;
      if (!loopback::ReadHttpRequest(read, buffer, kMaxRequest, request)) return;
      const std::string& head = request.head;
      const std::string& lower = request.lower;
      Recorded r;
      r.connection = id;
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      r.serverName = sni != nullptr ? sni : "";
      r.body = request.body;
      r.path = request.path;
      const size_t ua = lower.find("\r\nuser-agent:");
      if (ua != std::string::npos) {
        // 13 is the length of the searched text, line break and colon included. The position comes
        // from the lower-case copy but is used in the original, so the value keeps its case; both
        // must have the same offsets.
        const size_t from = head.find_first_not_of(' ', ua + 13);
        r.userAgent = head.substr(from, head.find("\r\n", from) - from);
      }
      CheckRequest(r.body, options.secret, r);
      int httpStatus = 200;
      bool drop = false;
      bool hang = false;
      const std::string answer = Answer(r, httpStatus, drop, hang);
      {
        // Taken after Answer has returned, because Answer locks the same non-recursive mutex.
        // Storing before the write means that a client holding its reply can already find the
        // request in Requests().
        std::lock_guard<std::mutex> l(lock);
        requests.push_back(r);
      }
      if (hang) {
        // Reads on and answers nothing, until the client goes or the peer stops.
        char chunk[4096];
        // The idle limit applies here as well, so with idleClose set a hanging connection ends
        // after that much silence.
        while (read(chunk, sizeof chunk) > 0) {
        }
        return;
      }
      if (drop) return;
      std::string out = "HTTP/1.1 " + std::to_string(httpStatus) + (httpStatus == 200 ? " OK" : " Error") +
                        "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                        answer;
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
      if (lower.find("\r\nconnection: close") != std::string::npos) return;
    }
  }

  std::string Answer(const Recorded& r, int& httpStatus, bool& drop, bool& hang) {
    std::lock_guard<std::mutex> l(lock);
    auto rule = rules.find(r.action);
    // times counts down to 0, where the rule stays in the map without effect; a negative value is
    // not counted down. With times 2 the third request gets the regular answer.
    if (rule != rules.end() && rule->second.times != 0) {
      Rule copy = rule->second;
      if (rule->second.times > 0) --rule->second.times;
      // The first field set wins, in the order hang, drop, httpStatus, rawReply, status. A rule
      // with none of them uses up one of its times and falls through to the regular answer.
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
      if (!copy.rawReply.empty()) return copy.rawReply;
      if (!copy.status.empty()) return Reply(copy.status, copy.description, copy.data);
    }
    // Comes after the rules, so a scripted action gets its scripted answer even when the request
    // has format problems.
    if (!r.problems.empty()) {
      std::string all;
      for (const auto& p : r.problems) all += (all.empty() ? "" : ", ") + p;
      return Reply("Error", "Malformed request: " + all, "");
    }
    auto param = [&r](const char* name) {
      auto it = r.params.find(name);
      return it == r.params.end() ? std::string() : it->second;
    };
    if (r.action == "CreateAccount") {
      // This action needs no existing account and carries the password itself, which is stored as
      // sent.
      if (accounts.count(param("EmailAddress")) != 0) return Reply("Exists", "Account exists", "");
      accounts[param("EmailAddress")] = Account{param("Password")};
      return Reply("OK", "Created", "<AccountId>1001</AccountId>");
    }
    const auto account = accounts.find(param("EmailAddress"));
    // The account holds the password and the request its lower-case hexadecimal MD5, so the stored
    // one is hashed before comparing. An unknown address and a wrong password get the same reply.
    if (account == accounts.end() || Md5Hex(account->second.password) != param("Password")) {
      return Reply("BadCredentials", "Wrong e-mail or password", "");
    }
    if (account->second.disabled) return Reply("AccountDisabled", "Blocked", "<Status>Blocked</Status>");
    if (r.action == "GetAccountInfo") return Reply("OK", "Account information", kAccountInfo);
    if (r.action == "GetDataStorages") return Reply("OK", "Data centers", kDatacenters);
    if (r.action == "RetryConfirmation") return Reply("OK", "Sent", "");
    if (r.action == "digestLink") {
      return Reply("OK", "Link",
                   "<Link>https://login.example.test/session?token=L1nk" + std::to_string(++nextLink) +
                       "&amp;to=" + Escape(param("Link")) + "</Link>");
    }
    if (r.action == "GetRedirect") {
      if (!options.redirectUrl.empty()) {
        return Reply(
            "OK", "Redirect",
            "<Url>" + Escape(options.redirectUrl) + "</Url><WebRestoreHost>restore.example.test</WebRestoreHost>");
      }
      // A request without a data center id is sent to the host reg0.
      const std::string dc = param("DataCenterId");
      return Reply("OK", "Redirect",
                   "<Url>https://reg" + (dc.empty() ? std::string("0") : dc) +
                       ".example.test:4443/register?cipher=C1ph3r!part2!&amp;x=1</Url>"
                       "<WebRestoreHost>restore.example.test</WebRestoreHost>");
    }
    // Reached with valid credentials only; an unknown action from an unknown account gets
    // BadCredentials above.
    return Reply("Error", "Unknown action", "");
  }

  void Stop() {
    // Makes a repeated call, such as the destructor's after an explicit Stop, do nothing;
    // otherwise ctx would be freed twice. The listener stops first because its connections still
    // use ctx.
    if (listener->Stopping()) return;
    listener->Stop();
    SSL_CTX_free(ctx);
  }
};

AccountService::AccountService(Options options) : d_(std::make_unique<Impl>(std::move(options))) {}
AccountService::~AccountService() { d_->Stop(); }
int AccountService::Port() const { return d_->listener->Port(); }
void AccountService::AddAccount(const std::string& email, const Account& account) {
  std::lock_guard<std::mutex> l(d_->lock);
  // Replaces an account already stored under this address.
  d_->accounts[email] = account;
}
void AccountService::Script(const std::string& action, const Rule& rule) {
  std::lock_guard<std::mutex> l(d_->lock);
  // Replaces an earlier rule for the action together with what was left of its times.
  d_->rules[action] = rule;
}
void AccountService::ClearScripts() {
  std::lock_guard<std::mutex> l(d_->lock);
  d_->rules.clear();
}
std::vector<Recorded> AccountService::Requests() const {
  std::lock_guard<std::mutex> l(d_->lock);
  // Copied under the lock, so the caller can walk the list while further requests arrive.
  return d_->requests;
}
int AccountService::ConnectionCount() const { return d_->listener->Connections(); }
void AccountService::Stop() { d_->Stop(); }

}  // namespace testpeers::account_service
