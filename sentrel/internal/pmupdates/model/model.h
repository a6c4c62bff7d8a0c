#pragma once
// The records of patch management: available updates with their CVE lists, approval
// statuses, install reports, and their JSON forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"
#include "sentrel/internal/jsonx/time.h"

namespace sentrel::pmupdates {

using UpdateType = std::string;          // "Microsoft" or "ThirdParty" where parsed
using UserApprovalStatus = std::string;  // "New", "Approved", "Declined"; "All" as a filter
using InstallStatus = std::string;       // "OK", "Failed", "RebootRequired" acted on

inline constexpr const char* kMicrosoft = "Microsoft";
inline constexpr const char* kThirdParty = "ThirdParty";
inline constexpr const char* kApproved = "Approved";
inline constexpr const char* kDeclined = "Declined";
inline constexpr const char* kStatusAll = "All";
inline constexpr const char* kInstallOK = "OK";
inline constexpr const char* kInstallFailed = "Failed";
inline constexpr const char* kRebootRequired = "RebootRequired";

bool IsUpdateType(std::string_view t);

struct CVE {
  std::string ID;
};

struct Update {
  std::uint64_t ID = 0;
  bool IsLastScan = false;
  clock::Time ScanDate;
  UpdateType Type;
  std::string GuID;
  std::string Vendor;
  std::string Product;
  std::string BaseVersion;
  std::string Version;
  std::string VersionAddon;
  std::string Language;
  std::string Platform;
  std::string Title;
  std::string Category;
  std::string Description;
  std::string LicenseURL;
  std::string DevSiteURL;
  std::string Severity;
  std::int32_t Size = 0;
  std::string Upgrade;
  std::string KBArticleID;
  std::int64_t ReleaseDate = 0;
  std::vector<CVE> CVEList;
  std::string CVEListStr;

  // The identity of an update across scans and reports.
  bool EqualMin(const Update& o) const;
  bool Equal(const Update& o) const;
};

struct ApprovedUpdate {
  Update Item;
  UserApprovalStatus ApprovalStatus;
};

struct UpdateInstallReportItem {
  Update Item;
  InstallStatus Status;
};

struct UpdateInstallReport {
  std::uint64_t ID = 0;
  clock::Time ReportDate;
  std::vector<UpdateInstallReportItem> Items;
};

struct UpdateFilter {
  UpdateType Type;
  std::vector<std::uint64_t> IDs;
};

// Keeps the two forms of the CVE list in step (the list from the text or the text from the list).
void fillCVE(Update& u);
// "a,b" -> [a, b]; pieces untrimmed, empty ones kept; "" -> [].
std::vector<CVE> parseCVEList(std::string_view text);

// The record printed field by field, for error texts.
std::string Describe(const Update& u);

jsonx::Json ToJSON(const Update& u);
jsonx::Json ToJSON(const ApprovedUpdate& u);
jsonx::Json ToJSON(const UpdateInstallReportItem& i);
jsonx::Json ToJSON(const UpdateFilter& f);
// A list, or null when it is empty.
template <class T>
jsonx::Json ListJSON(const std::vector<T>& v) {
  if (v.empty()) return jsonx::Json(nullptr);
  jsonx::Json a = jsonx::Json::array();
  for (const T& x : v) a.push_back(ToJSON(x));
  return a;
}
std::string Dump(const jsonx::Json& j);

}  // namespace sentrel::pmupdates

template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::CVE> {
  static constexpr auto list = std::make_tuple(F("Id", &sentrel::pmupdates::CVE::ID));
};
template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::Update> {
  using U = sentrel::pmupdates::Update;
  static constexpr auto list =
      std::make_tuple(F("Id", &U::ID), F("IsLastScan", &U::IsLastScan), F("ScanDate", &U::ScanDate),
                      F("Type", &U::Type), F("Guid", &U::GuID), F("Vendor", &U::Vendor), F("Product", &U::Product),
                      F("BaseVersion", &U::BaseVersion), F("Version", &U::Version), F("VersionAddon", &U::VersionAddon),
                      F("Language", &U::Language), F("Platform", &U::Platform), F("Title", &U::Title),
                      F("Category", &U::Category), F("Description", &U::Description), F("LicenseURL", &U::LicenseURL),
                      F("DevSiteURL", &U::DevSiteURL), F("Severity", &U::Severity), F("Size", &U::Size),
                      F("UpgradeType", &U::Upgrade), F("KBArticleID", &U::KBArticleID),
                      F("ReleaseDate", &U::ReleaseDate), F("CVEList", &U::CVEList), F("CVEListStr", &U::CVEListStr));
};
