/*
 * Writes a scan report as JSON, checks its required fields, and decodes both the push body and the
 * record nested in ScanResult. Decoding is driven by the field tables in the header, writing by
 * the key list there.
 */
#include "sentrel/internal/av/scan/report.h"

#include "sentrel/internal/jsonw/jsonw.h"

namespace sentrel::scan {

void AppendJSON(std::string& out, const ReportData& r) {
  jsonw::Writer w(std::move(out));
  // Each value written takes the next key, so the calls below must follow the order of
  // kReportKeys; a swapped pair would put values under the wrong names.
  const std::string_view* key = kReportKeys;
  const auto text = [&](std::string_view v) {
    w.Raw(*key++);
    w.String(v);
  };
  const auto count = [&](std::uint64_t v) {
    w.Raw(*key++);
    w.Uint(v);
  };
  text(r.TaskID);
  text(r.ScanResult);
  text(r.Error);
  text(r.ResultCode);
  w.Raw(*key++);
  w.Bool(r.CanceledByUser);
  text(r.StartedTimestamp);
  text(r.FinishedTimestamp);
  text(r.Type);
  text(r.ActionOnDetection);
  count(r.Infected);
  count(r.Scanned);
  w.Char('}');
  out = w.Take();
}

Err Validate(const ReportData& r) {
  std::string lines;
  auto need = [&](const std::string& v, const char* field) {
    if (!v.empty()) return;
    // The break goes between lines, so the message has none at its end.
    if (!lines.empty()) lines += '\n';
    lines += "Key: 'ReportData.";
    lines += field;
    lines += "' Error:Field validation for '";
    lines += field;
    lines += "' failed on the 'required' tag";
  };
  need(r.TaskID, "TaskID");
  need(r.ResultCode, "ResultCode");
  need(r.StartedTimestamp, "StartedTimestamp");
  need(r.FinishedTimestamp, "FinishedTimestamp");
  if (lines.empty()) return {};
  return Err::New(std::move(lines));
}

Result<ReportData> DecodeReport(std::string_view body) { return jsonx::Decode<ReportData>(body); }
Result<ScanData> DecodeScanData(std::string_view text) { return jsonx::Decode<ScanData>(text); }

}  // namespace sentrel::scan
