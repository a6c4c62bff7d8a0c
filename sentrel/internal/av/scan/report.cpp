#include "sentrel/internal/av/scan/report.h"

#include "sentrel/internal/jsonw/jsonw.h"

namespace sentrel::scan {

void AppendJSON(std::string& out, const ReportData& r) {
  jsonw::Object(out)
      .Text("taskId", r.TaskID)
      .Text("scanResult", r.ScanResult)
      .Text("error", r.Error)
      .Text("resultCode", r.ResultCode)
      .Bool("canceledByUser", r.CanceledByUser)
      .Text("startedTimestamp", r.StartedTimestamp)
      .Text("finishedTimestamp", r.FinishedTimestamp)
      .Text("scanType", r.Type)
      .Text("actionOnDetection", r.ActionOnDetection)
      .Uint("infected", r.Infected)
      .Uint("scanned", r.Scanned)
      .End();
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
