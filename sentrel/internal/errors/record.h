#pragma once
// The JSON error record that the service answers failed requests with, and that the agent
// answers with too. MakeError makes the service's own records (domain "Monitoring").
// The error value that carries a failure is Err (err.h); this is the record a reply holds.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/internal/errors/err.h"

namespace sentrel::errors {

// A knowledge-base link; never filled by the service, kept when read back.
struct KBLinkInfo {
  std::string LineTag;
  std::string SerCode;
  std::string Version;
  long long Build = 0;
  std::string Product;
  std::string Os;
};

struct Error {
  std::string Domain;
  std::string Code;
  std::string Reason;
  std::map<std::string, nlohmann::json> Context;
  std::optional<KBLinkInfo> KbLink;
  std::map<std::string, nlohmann::json> Debug;
  std::string Message;

  // "<domain>:<code>", e.g. Monitoring:NoScanReports.
  std::string Text() const;
  // The human-readable message lives in the debug entry "msg".
  void SetMessage(std::string msg);
  std::string GetMessage() const;
  void AddDebugInfo(std::string key, nlohmann::json value);
  void AddContext(std::string key, nlohmann::json value);

  // The record's own JSON form: keys in field order, an empty reason written as the code,
  // a set Message mirrored into debug "msg". Throws nlohmann::json::exception when a value
  // cannot be encoded (invalid UTF-8).
  std::string ToJSON() const;
  // Reads a record; afterwards an empty Message takes a text debug "msg".
  static Result<Error> FromJSON(std::string_view text);
};

void to_json(nlohmann::json& j, const KBLinkInfo& k);
void from_json(const nlohmann::json& j, KBLinkInfo& k);

// A new record of domain "Monitoring" with debug "msg" = message, or "<message>, error: <cause>"
// when a cause is given.
Error MakeError(std::string code, std::string_view message, const Err& cause = Err());

}  // namespace sentrel::errors
