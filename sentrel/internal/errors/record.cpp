/*
 * Converts error records to JSON and back, and builds them from a code, a message and a cause.
 * Writing uses an ordered object so that the fields keep a fixed sequence, while the free-form
 * maps keep their sorted keys. The message has two homes, the Message field and the debug entry
 * "msg": MakeError fills only the latter, ToJSON writes a set Message to both, and FromJSON falls
 * back to the debug entry. Malformed input comes back as an Err.
 */
#include "sentrel/internal/errors/record.h"

#include <climits>

namespace sentrel::errors {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string Error::Text() const { return Domain + ":" + Code; }

void Error::SetMessage(std::string msg) { Debug["msg"] = std::move(msg); }

std::string Error::GetMessage() const {
  auto it = Debug.find("msg");
  // A "msg" of another kind counts as no message, which avoids the exception get would throw.
  if (it == Debug.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

void Error::AddDebugInfo(std::string key, json value) { Debug[std::move(key)] = std::move(value); }

void Error::AddContext(std::string key, json value) { Context[std::move(key)] = std::move(value); }

// Empty fields are left out; reading them back leaves the defaults in place.
void to_json(json& j, const KBLinkInfo& k) {
  j = json::object();
  if (!k.LineTag.empty()) j["lineTag"] = k.LineTag;
  if (!k.SerCode.empty()) j["serCode"] = k.SerCode;
  if (!k.Version.empty()) j["version"] = k.Version;
  if (k.Build != 0) j["build"] = k.Build;
  if (!k.Product.empty()) j["product"] = k.Product;
  if (!k.Os.empty()) j["os"] = k.Os;
}

void from_json(const json& j, KBLinkInfo& k) {
  auto str = [&](const char* key, std::string& out) {
    // A missing or null key keeps what out already holds; a value that is not a string makes get
    // throw.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  str("lineTag", k.LineTag);
  str("serCode", k.SerCode);
  str("version", k.Version);
  // The parser stores non-negative whole numbers as unsigned, so only those need the upper limit:
  // 9223372036854775808 is refused. Negative ones pass the second test, and 5.0 is a
  // floating-point value and fails it.
  if (auto it = j.find("build"); it != j.end() && !it->is_null()) {
    // Only a whole number that fits is a build number: a fraction, a number past the range or
    // any other kind is refused as a text is, never cut or converted.
    const bool fits = it->is_number_unsigned()
                          ? it->get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX)
                          : it->is_number_integer();
    if (!fits) throw json::type_error::create(302, "build is not an integer in range", nullptr);
    k.Build = it->get<long long>();
  }
  str("product", k.Product);
  str("os", k.Os);
}

namespace {
// Maps are written with their keys in ascending order (std::map), inside an object whose own
// keys follow the field order.
ojson MapToJSON(const std::map<std::string, json>& m) {
  ojson o = ojson::object();
  // Goes through text to turn each value from the sorted JSON type into the ordered one.
  for (const auto& [k, v] : m) o[k] = ojson::parse(v.dump());
  return o;
}
}  // namespace

std::string Error::ToJSON() const {
  ojson o = ojson::object();
  o["domain"] = Domain;
  o["code"] = Code;
  o["reason"] = Reason.empty() ? Code : Reason;
  if (!Context.empty()) o["context"] = MapToJSON(Context);
  if (KbLink) o["kbLink"] = ojson::parse(json(*KbLink).dump());
  // Works on a copy, so writing leaves the record unchanged even where Message replaces "msg".
  std::map<std::string, json> debug = Debug;
  if (!Message.empty()) debug["msg"] = Message;
  if (!debug.empty()) o["debug"] = MapToJSON(debug);
  if (!Message.empty()) o["message"] = Message;
  return o.dump();
}

Result<Error> Error::FromJSON(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err::New("invalid JSON error record");
  if (j.is_null()) return Error{};
  if (!j.is_object()) return Err::New("error record is not a JSON object");
  Error e;
  // Wrong kinds inside the object throw, from the helpers here or from the link's own reader; all
  // of them end in the catch below.
  try {
    auto str = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto map = [&](const char* key, std::map<std::string, json>& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw json::type_error::create(302, std::string(key) + " is not an object", nullptr);
        for (auto m = it->begin(); m != it->end(); ++m) out[m.key()] = m.value();
      }
    };
    str("domain", e.Domain);
    str("code", e.Code);
    str("reason", e.Reason);
    map("context", e.Context);
    if (auto it = j.find("kbLink"); it != j.end() && !it->is_null()) e.KbLink = it->get<KBLinkInfo>();
    map("debug", e.Debug);
    str("message", e.Message);
  } catch (const json::exception& ex) {
    return Err::New(std::string("invalid JSON error record: ") + ex.what());
  }
  // Runs after both fields are read, so an explicit message wins over the debug entry.
  if (e.Message.empty()) e.Message = e.GetMessage();
  return e;
}

Error MakeError(std::string code, std::string_view message, const Err& cause) {
  Error e;
  e.Domain = "Monitoring";
  e.Code = std::move(code);
  if (cause) {
    // "save failed" with the cause "disk full" becomes "save failed, error: disk full"; only the
    // cause's text is kept, not the Err.
    e.SetMessage(std::string(message) + ", error: " + cause.Text());
  } else {
    e.SetMessage(std::string(message));
  }
  return e;
}

}  // namespace sentrel::errors
