/*
 * Converts quarantine records at their edges: request bodies go through the jsonx field tables, a
 * journal entry goes out through a jsonw object, and an id filter is split into operator and
 * digits. ParseIdCondition does the splitting, and GetSQLCompareOperator later turns the operator
 * word into SQL text.
 */
#include "sentrel/internal/quarantine/model.h"

#include <re2/re2.h>

#include "sentrel/internal/jsonw/jsonw.h"

namespace sentrel::quarantine {

void AppendEventJSON(std::string& out, const ItemEvent& e) {
  jsonw::Object o(out);
  o.Int("Id", e.ID);
  if (e.Timestamp != 0) o.Int("Timestamp", e.Timestamp);
  o.Text("ArchiveName", e.ArchiveName);
  auto opt = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o.Text(key, v);
  };
  opt("FilePath", e.FilePath);
  opt("FileName", e.FileName);
  opt("ThreatName", e.ThreatName);
  opt("Initiator", e.Initiator);
  opt("PlanName", e.PlanName);
  opt("Action", e.Action);
  opt("Result", e.Result);
  opt("Description", e.Description);
  o.End();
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
  // A bare number such as "12" parses with an empty operator and so compares with "=".
  return "=";
}

IdCondition ParseIdCondition(const re2::RE2& re, std::string_view id) {
  IdCondition c;
  std::string op, value;
  // The match is unanchored: "gt(100)" gives "gt" and "100", and text around the match is ignored.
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
