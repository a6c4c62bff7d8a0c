// The body decoders of every push route (scan report with its inner scan result, threat
// alert, quarantine sync, added item, action respond), the replies written from what they
// read, and the texts the list routes take from the query (limit, id condition) and from the
// stores (time layouts, texts of any bytes written into a reply).
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sentrel/internal/av/scan/report.h"
#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/jsonw/jsonw.h"
#include "sentrel/internal/limit/limit.h"
#include "sentrel/internal/quarantine/model.h"
#include "sentrel/internal/threat/record.h"

using namespace sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = scan::DecodeReport(in)) {
    (void)scan::Validate(*r);
    if (auto inner = scan::DecodeScanData(r->ScanResult)) (void)inner->Scanned;
    std::string json;
    scan::AppendJSON(json, *r);
  }
  (void)scan::DecodeScanData(in);

  if (auto t = threat::DecodeData(in)) {
    std::string json;
    threat::AppendJSON(json, *t);
  }

  if (auto items = quarantine::DecodeItems(in)) {
    for (const auto& e : items->List) (void)e.Payload.Payload.ArchiveName.size();
  }
  if (auto item = quarantine::DecodeItem(in)) (void)item->Timestamp;
  if (auto ar = quarantine::DecodeActionRespond(in)) {
    quarantine::ItemEvent ev;
    ev.Action = ar->Action.Action;
    ev.Description = ar->Description;
    ev.FilePath = ar->CustomLocation;
    std::string json;
    quarantine::AppendEventJSON(json, ev);
  }

  static const re2::RE2 re(quarantine::kIdPattern);
  auto cond = quarantine::ParseIdCondition(re, in);
  if (cond.present) (void)quarantine::GetSQLCompareOperator(cond.op);

  (void)limit::Parse(in, 100);
  if (auto t = clock::ParseSQL(in)) (void)clock::FormatRFC3339(*t);
  char time[clock::kMaxTimeText];
  (void)clock::RFC3339FromSQLTo(in, time);

  // A stored text reaches a list reply as it is, whatever its bytes: it must be written as a
  // JSON string that reads back.
  jsonw::Writer w;
  w.String(in);
  if (!nlohmann::json::accept(w.View())) __builtin_trap();
  return 0;
}
