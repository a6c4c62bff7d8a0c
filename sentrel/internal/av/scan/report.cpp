#include "sentrel/internal/av/scan/report.h"


namespace sentrel::scan {

jsonx::Json ToJSON(const ReportData& r) {
  jsonx::Json o = jsonx::Json::object();
  o["taskId"] = r.TaskID;
  o["scanResult"] = r.ScanResult;
  o["error"] = r.Error;
  o["resultCode"] = r.ResultCode;
  o["canceledByUser"] = r.CanceledByUser;
  o["startedTimestamp"] = r.StartedTimestamp;
  o["finishedTimestamp"] = r.FinishedTimestamp;
  o["scanType"] = r.Type;
  o["actionOnDetection"] = r.ActionOnDetection;
  o["infected"] = r.Infected;
  o["scanned"] = r.Scanned;
  return o;
}

std::string ListJSON(const std::vector<ReportData>& reports) {
  jsonx::Json a = jsonx::Json::array();
  for (const auto& r : reports) a.push_back(ToJSON(r));
  return a.dump(-1, ' ', false, jsonx::Json::error_handler_t::replace);
}

Err Validate(const ReportData& r) {
  std::string lines;
  auto need = [&](const std::string& v, const char* field) {
    if (!v.empty()) return;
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
