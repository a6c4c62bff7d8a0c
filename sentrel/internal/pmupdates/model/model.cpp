/*
 * Holds the plain logic behind the update records: comparing two updates, converting CVE lists
 * between text and vector, and writing records out as JSON or error text. The functions keep no
 * shared state, and only fillCVE changes its argument. The ToJSON overloads build on each other,
 * so an approved update or a report item nests the full update object. Dump then turns the
 * finished tree into text.
 */
#include "sentrel/internal/pmupdates/model/model.h"

#include <fmt/format.h>

namespace sentrel::pmupdates {

using jsonx::Json;

bool IsUpdateType(std::string_view t) { return t == kMicrosoft || t == kThirdParty; }

// Which fields identify an update depends on its type: a Microsoft update is matched by GuID
// alone, a third-party one by vendor, product, version, language and platform. With any other type
// the result is false, even when a record is compared with itself.
bool Update::EqualMin(const Update& o) const {
  if (Type != o.Type) return false;
  if (Type == kMicrosoft) return GuID == o.GuID;
  if (Type == kThirdParty) {
    return Vendor == o.Vendor && Product == o.Product && Version == o.Version && Language == o.Language &&
           Platform == o.Platform;
  }
  return false;
}

// Compares the descriptive fields only. ID, IsLastScan, ScanDate and both forms of the CVE list
// take no part, so the same update seen in two scans can still be equal.
bool Update::Equal(const Update& o) const {
  return Type == o.Type && GuID == o.GuID && Vendor == o.Vendor && Product == o.Product &&
         BaseVersion == o.BaseVersion && Version == o.Version && VersionAddon == o.VersionAddon &&
         Language == o.Language && Platform == o.Platform && Title == o.Title && Category == o.Category &&
         Description == o.Description && LicenseURL == o.LicenseURL && DevSiteURL == o.DevSiteURL &&
         Severity == o.Severity && Size == o.Size && Upgrade == o.Upgrade && KBArticleID == o.KBArticleID &&
         ReleaseDate == o.ReleaseDate;
}

std::vector<CVE> parseCVEList(std::string_view text) {
  std::vector<CVE> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  // For "a,b" the first pass finds the comma at 1, stores "a" and moves start to 2; the second
  // finds none, stores the rest and stops. After a trailing comma start equals the size, which
  // substr accepts, giving one last empty piece.
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(
        CVE{std::string(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Acts only when exactly one form is filled. If both are set they stay as they are, even when they
// differ, so code that changes one form must clear the other first.
void fillCVE(Update& u) {
  if (!u.CVEList.empty() && u.CVEListStr.empty()) {
    std::string s;
    for (std::size_t i = 0; i < u.CVEList.size(); ++i) {
      if (i) s += ',';
      s += u.CVEList[i].ID;
    }
    u.CVEListStr = std::move(s);
  } else if (u.CVEList.empty() && !u.CVEListStr.empty()) {
    u.CVEList = parseCVEList(u.CVEListStr);
  }
}

std::string Describe(const Update& u) {
  std::string cves = "[";
  for (std::size_t i = 0; i < u.CVEList.size(); ++i) cves += (i ? " {" : "{") + u.CVEList[i].ID + "}";
  cves += "]";
  // The doubled braces print as literal ones around the record. The values are matched by
  // position, so a new field needs its placeholder and its argument at the same place.
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", u.ID, u.IsLastScan,
                     clock::FormatRFC3339(u.ScanDate), u.Type, u.GuID, u.Vendor, u.Product, u.BaseVersion, u.Version,
                     u.VersionAddon, u.Language, u.Platform, u.Title, u.Category, u.Description, u.LicenseURL,
                     u.DevSiteURL, u.Severity, u.Size, u.Upgrade, u.KBArticleID, u.ReleaseDate, cves, u.CVEListStr);
}

Json ToJSON(const Update& u) {
  Json o = Json::object();
  o["Id"] = u.ID;
  o["IsLastScan"] = u.IsLastScan;
  o["ScanDate"] = clock::FormatRFC3339(u.ScanDate);
  o["Type"] = u.Type;
  o["Guid"] = u.GuID;
  o["Vendor"] = u.Vendor;
  o["Product"] = u.Product;
  o["BaseVersion"] = u.BaseVersion;
  o["Version"] = u.Version;
  o["VersionAddon"] = u.VersionAddon;
  o["Language"] = u.Language;
  o["Platform"] = u.Platform;
  o["Title"] = u.Title;
  o["Category"] = u.Category;
  o["Description"] = u.Description;
  o["LicenseURL"] = u.LicenseURL;
  o["DevSiteURL"] = u.DevSiteURL;
  o["Severity"] = u.Severity;
  o["Size"] = u.Size;
  o["UpgradeType"] = u.Upgrade;
  o["KBArticleID"] = u.KBArticleID;
  o["ReleaseDate"] = u.ReleaseDate;
  // An empty list is written as null, not as [].
  if (u.CVEList.empty()) {
    o["CVEList"] = nullptr;
  } else {
    Json a = Json::array();
    for (const CVE& c : u.CVEList) a.push_back(Json{{"Id", c.ID}});
    o["CVEList"] = std::move(a);
  }
  o["CVEListStr"] = u.CVEListStr;
  return o;
}

Json ToJSON(const ApprovedUpdate& u) {
  Json o = Json::object();
  o["Item"] = ToJSON(u.Item);
  o["ApprovalStatus"] = u.ApprovalStatus;
  return o;
}

Json ToJSON(const UpdateInstallReportItem& i) {
  Json o = Json::object();
  o["UpdateItem"] = ToJSON(i.Item);
  o["Status"] = i.Status;
  return o;
}

// Only criteria that are set get a key, so a default filter becomes {}.
Json ToJSON(const UpdateFilter& f) {
  Json o = Json::object();
  if (!f.Type.empty()) o["Type"] = f.Type;
  if (!f.IDs.empty()) o["IDs"] = f.IDs;
  return o;
}

// With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace sentrel::pmupdates
