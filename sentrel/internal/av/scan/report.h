#pragma once
// One on-demand scan report: the body of a push, a row of scan_reports, the element of the
// list reply and of the queue to the counters.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"

namespace sentrel::scan {

struct ReportData {
  std::string TaskID;
  std::string ScanResult;
  std::string Error;
  std::string ResultCode;
  bool CanceledByUser = false;
  std::string StartedTimestamp;
  std::string FinishedTimestamp;
  std::string Type;
  std::string ActionOnDetection;
  std::uint64_t Infected = 0;
  std::uint64_t Scanned = 0;
};

// The record carried as JSON text inside ScanResult.
struct ScanData {
  std::uint64_t Infected = 0;
  std::uint64_t Scanned = 0;
  std::string ScanType;
  std::string ActionOnDetection;
};

// The keys of a report's JSON in field order (the columns' order too), each with the
// punctuation before it; the object's closing brace follows the last value.
inline constexpr std::string_view kReportKeys[] = {"{\"taskId\":",
                                                   ",\"scanResult\":",
                                                   ",\"error\":",
                                                   ",\"resultCode\":",
                                                   ",\"canceledByUser\":",
                                                   ",\"startedTimestamp\":",
                                                   ",\"finishedTimestamp\":",
                                                   ",\"scanType\":",
                                                   ",\"actionOnDetection\":",
                                                   ",\"infected\":",
                                                   ",\"scanned\":"};

// The JSON of one report, every key written, in field order.
void AppendJSON(std::string& out, const ReportData& r);

// The required rules: TaskID, ResultCode, StartedTimestamp and FinishedTimestamp not empty.
// The failure has one line per failed field.
Err Validate(const ReportData& r);

// A push body, by the service's JSON reading rules.
Result<ReportData> DecodeReport(std::string_view body);
// The inner record of ScanResult.
Result<ScanData> DecodeScanData(std::string_view text);

}  // namespace sentrel::scan

template <>
struct sentrel::jsonx::Fields<sentrel::scan::ReportData> {
  using R = sentrel::scan::ReportData;
  static constexpr auto list = std::make_tuple(
      F("taskId", &R::TaskID), F("scanResult", &R::ScanResult), F("error", &R::Error), F("resultCode", &R::ResultCode),
      F("canceledByUser", &R::CanceledByUser), F("startedTimestamp", &R::StartedTimestamp),
      F("finishedTimestamp", &R::FinishedTimestamp), F("scanType", &R::Type),
      F("actionOnDetection", &R::ActionOnDetection), F("infected", &R::Infected), F("scanned", &R::Scanned));
};

template <>
struct sentrel::jsonx::Fields<sentrel::scan::ScanData> {
  using S = sentrel::scan::ScanData;
  static constexpr auto list =
      std::make_tuple(F("Infected", &S::Infected), F("TotalScanned", &S::Scanned), F("ODSScanType", &S::ScanType),
                      F("ActionOnDetection", &S::ActionOnDetection));
};
