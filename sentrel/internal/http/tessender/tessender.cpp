/*
 * Sends requests through a jex client and turns replies outside 2xx into errors that quote the
 * status, the reply and the request. One loop does the work: it signs in anew at most once per
 * call when authorization is refused, and repeats after 502 replies that report a closed idle
 * connection. The client is shared state under clientMutex_, and a new one stays in place for
 * later calls. Reconnecting, ending the process and the retry wait are passed in, so they can be
 * replaced.
 */
#include "sentrel/internal/http/tessender/tessender.h"

#include <cstdlib>
#include <thread>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/log/log.h"

namespace sentrel::tessender {
namespace {

// Counts repeats, not sends: up to 11 requests may get such a 502, with about 5 s of waiting at
// the default 500 ms.
constexpr int kMax502Retries = 10;

Result<jex::Client> ConnectAnew() {
  return jex::Connect(jex::UnitEnv().agentLocation, std::make_shared<jex::AuthSharedKeypair>());
}

// _Exit runs no destructors or atexit handlers.
[[noreturn]] void EndProcess(int code) { std::_Exit(code); }

// Writes object keys without quotes: {"a":1,"b":{"c":"x"}} becomes {a:1, b:{c:"x"}}. Objects
// inside an array go through dump() and keep their quotes. dump() throws on invalid UTF-8, which
// the caller must catch.
std::string Literal(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return v.dump();
  std::string out = "{";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += it.key() + ":" + (it->is_object() ? Literal(*it) : it->dump());
  }
  return out + "}";
}

}  // namespace

// Renders the body for error messages. Raw bytes win over value; an object gives typeName{...},
// anything else typeName(...).
std::string BodyValue::Literal() const {
  if (bytes) {
    std::string out = "[]byte{";
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < bytes->size(); ++i) {
      // Without the cast a byte from 0x80 up could be negative and index outside the digit table.
      auto c = static_cast<unsigned char>((*bytes)[i]);
      if (i) out += ", ";
      out += "0x";
      // A leading zero digit is dropped: 5 gives 0x5, 0 gives 0x0 and 171 gives 0xab.
      if (c >> 4) out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out + "}";
  }
  try {
    // The qualifier is needed because the member of the same name hides the free function.
    std::string lit = tessender::Literal(value);
    return value.is_object() ? typeName + lit : typeName + "(" + lit + ")";
  } catch (const nlohmann::json::exception&) {
    return typeName + "{?}";
  }
}

TESSender::TESSender(jex::Client client)
    : TESSender(std::move(client), ConnectAnew, EndProcess, std::chrono::milliseconds(500)) {}

TESSender::TESSender(jex::Client client, Reconnect reconnect, Exit exit, std::chrono::milliseconds retryWait)
    : client_(std::move(client)), reconnect_(std::move(reconnect)), exit_(std::move(exit)), retryWait_(retryWait) {}

Result<httpx::Response> TESSender::Send(const std::string& method, const std::string& path,
                                        const std::optional<BodyValue>& body) {
  return SendWithHeaders(method, path, body, nullptr);
}

// Makes one attempt and builds the body afresh, so a repeat never sends a body already read. GET
// and DELETE ignore the body; a value that cannot be dumped or an unknown method gives an error
// without a response.
jex::Outcome TESSender::send(const jex::Client& c, const std::string& method, const std::string& path,
                             const std::optional<BodyValue>& body) {
  httpx::BodyPtr b;
  if (body) {
    if (body->bytes) {
      b = std::make_shared<httpx::BytesBody>(*body->bytes);
    } else {
      try {
        b = std::make_shared<httpx::BytesBody>(body->value.dump());
      } catch (const nlohmann::json::exception& e) {
        return {std::nullopt, Err::New(std::string("json: unsupported value: ") + e.what())};
      }
    }
  }
  if (method == "GET") return c.GET(path);
  if (method == "DELETE") return c.DELETE(path);
  if (method == "PUT") return c.PUT(path, b);
  if (method == "POST") return c.POST(path, b);
  if (method == "PATCH") return c.PATCH(path, b);
  return {std::nullopt, Errorf("failed to send JSON: failed to send request - not implemented method '{}'", method)};
}

Result<httpx::Response> TESSender::SendWithHeaders(const std::string& method, const std::string& path,
                                                   const std::optional<BodyValue>& body, const httpx::Headers* extra) {
  // Held through reconnecting and the retry waits, so other sends and AuthToken wait for the whole
  // call.
  std::lock_guard lk(clientMutex_);
  httpx::Headers none;
  const httpx::Headers& h = extra ? *extra : none;
  // The extra headers go on current alone; client_ stays without them for the next call.
  jex::Client current = client_.WithHeaders(h);
  bool reconnected = false;
  int retries502 = 0;
  std::string bodyText;
  for (;;) {
    jex::Outcome o = send(current, method, path, body);
    // A refused token request is the agent refusing the request: the same one reconnection.
    const bool tokenRefused = !o.response && o.error.Is(jex::ErrTokenRefused());
    // Past this line there is either a response or a first token refusal. A second refusal returns
    // its error here, and a second 401 ends in the status error below.
    if (!o.response && !(tokenRefused && !reconnected)) return o.error;
    if (tokenRefused || (o.response->status == 401 && !reconnected)) {
      reconnected = true;
      if (o.response) httpx::DrainAndClose(o.response->body.get());
      log::Root().Warn("Authorization failed on request via jex, refreshing authorization token...");
      auto fresh = reconnect_();
      if (!fresh) {
        log::Root().Error("Failed to connect to jex", {{"error", fresh.error()}});
        exit_(127);
        return Wrapf(fresh.error(), "failed to connect to jex");  // only when exit_ returns (tests)
      }
      // The old client's credentials are gone for good: later operations go on with the new
      // one instead of signing in again each time.
      client_ = std::move(*fresh);
      // The new client lacks this call's headers, so they are put on again.
      current = client_.WithHeaders(h);
      continue;
    }
    httpx::Response& r = *o.response;
    if (r.status == 502) {
      std::string text;
      // This reads the body to its end, so the text is kept for the final error.
      bool retry = needRetry502(r, text);
      bodyText = text;
      if (retry && retries502 < kMax502Retries) {
        ++retries502;
        log::Root().Warn("Request via jex failed with BadGateway, retrying",
                         {{"retry in", retryWait_}, {"response", text}});
        std::this_thread::sleep_for(retryWait_);
        continue;
      }
    } else if (r.status < 200 || r.status > 299) {
      // Only failed replies are read here. If reading fails, the status is still reported, with
      // empty text.
      auto all = httpx::ReadAll(*r.body);
      (void)r.body->Close();  // read to its end; the read's own error is what counts
      bodyText = all ? *all : std::string();
    }
    if (r.status >= 200 && r.status <= 299) {
      log::Root().Debug("TESSender Send completed", {{"method", method}, {"url", path}, {"response code", r.status}});
      // The body is still unread and open; reading and closing it passes to the caller.
      return std::move(r);
    }
    return Errorf("failed to send JSON: unexpected response code: {}. response: '{}'. request: '{}'", r.status,
                  bodyText, body ? body->Literal() : std::string("<nil>"));
  }
}

// Consumes the body and sets text before parsing, so the caller can quote a reply that is no error
// record. An unreadable or unparsable body means no retry.
bool TESSender::needRetry502(httpx::Response& resp, std::string& text) {
  auto all = httpx::ReadAll(*resp.body);
  (void)resp.body->Close();  // read to its end; the read's own error is what counts
  if (!all) {
    log::Root().Warn("Failed to parse body in response with 502 code", {{"error", all.error()}});
    return false;
  }
  text = *all;
  auto rec = errors::Error::FromJSON(text);
  if (!rec) {
    log::Root().Warn("Failed to marshall body to error in response with 502 code",
                     {{"response", text}, {"error", rec.error()}});
    return false;
  }
  if (rec->Domain != "tessel") return false;
  auto msg = rec->Debug.find("msg");
  // The type check must come first, as get_ref throws when msg is not a string.
  return msg != rec->Debug.end() && msg->second.is_string() &&
         msg->second.get_ref<const std::string&>().find("server closed idle connection") != std::string::npos;
}

// Ignores its arguments. Under the lock it sees the client left by the last reconnection, never
// one being replaced.
Result<std::string> TESSender::AuthToken(const std::vector<std::string>&) {
  std::lock_guard lk(clientMutex_);
  return client_.AuthToken();
}

}  // namespace sentrel::tessender
