#include "sentrel/internal/quarantine/model.h"

#include <re2/re2.h>

namespace sentrel::quarantine {

std::string EventListJSON(const std::vector<ItemEvent>& events) {
  if (events.empty()) return "null";
  jsonx::Json a = jsonx::Json::array();
  for (const auto& e : events) {
    jsonx::Json o = jsonx::Json::object();
    o["Id"] = e.ID;
    if (e.Timestamp != 0) o["Timestamp"] = e.Timestamp;
    o["ArchiveName"] = e.ArchiveName;
    auto opt = [&o](const char* key, const std::string& v) {
      if (!v.empty()) o[key] = v;
    };
    opt("FilePath", e.FilePath);
    opt("FileName", e.FileName);
    opt("ThreatName", e.ThreatName);
    opt("Initiator", e.Initiator);
    opt("PlanName", e.PlanName);
    opt("Action", e.Action);
    opt("Result", e.Result);
    opt("Description", e.Description);
    a.push_back(std::move(o));
  }
  return a.dump(-1, ' ', false, jsonx::Json::error_handler_t::replace);
}

Result<Items> DecodeItems(std::string_view body) {
  auto j = jsonx::Parse(body);
  if (!j) return j.error();
  if (j->is_null()) return Err::New("request body is null: no item list");
  Items out;
  if (Err e = jsonx::ReadValue(*j, out, "")) return e;
  return out;
}

std::string_view GetSQLCompareOperator(std::string_view op) {
  if (op == "ne") return "!=";
  if (op == "lt") return "<";
  if (op == "le") return "<=";
  if (op == "ge") return ">=";
  if (op == "gt") return ">";
  return "=";
}

IdCondition ParseIdCondition(const re2::RE2& re, std::string_view id) {
  IdCondition c;
  std::string op, value;
  if (RE2::PartialMatch(id, re, &op, &value)) {
    c.present = true;
    c.op = std::move(op);
    c.value = std::move(value);
  }
  return c;
}

Result<Item> DecodeItem(std::string_view body) { return jsonx::Decode<Item>(body); }
Result<ActionRespond> DecodeActionRespond(std::string_view body) { return jsonx::Decode<ActionRespond>(body); }

}  // namespace sentrel::quarantine
