/*
 * Converts request bodies into typed values and install reports back into JSON. A posted report
 * passes through DecodeInstallReport and then ToUpdateInstallReport before it goes to the
 * controller.
 */
#include "sentrel/internal/pmupdates/model/dto.h"

namespace sentrel::pmupdates {

using jsonx::Json;

// Copies the seven descriptive fields and the status of each item, in the order received. ID and
// date of the result keep their defaults.
UpdateInstallReport UpdateInstallReportDTO::ToUpdateInstallReport() const {
  UpdateInstallReport r;
  for (const UpdateInstallReportItemDTO& i : Items) {
    UpdateInstallReportItem item;
    item.Item.Type = i.Item.Type;
    item.Item.GuID = i.Item.GuID;
    item.Item.Vendor = i.Item.Vendor;
    item.Item.Product = i.Item.Product;
    item.Item.Version = i.Item.Version;
    item.Item.Language = i.Item.Language;
    item.Item.Platform = i.Item.Platform;
    item.Status = i.Status;
    r.Items.push_back(std::move(item));
  }
  return r;
}

Result<PostAvailablePatchesRequest> DecodeAvailablePatches(std::string_view body) {
  return jsonx::Decode<PostAvailablePatchesRequest>(body);
}
Result<IDsRequest> DecodeIDs(std::string_view body) { return jsonx::Decode<IDsRequest>(body); }
Result<UpdateInstallReportDTO> DecodeInstallReport(std::string_view body) {
  return jsonx::Decode<UpdateInstallReportDTO>(body);
}

// Starts from an array, so no reports give [] and not null. ReportDate is written in whole seconds
// and loses its fraction.
std::string ReportsJSON(const std::vector<UpdateInstallReport>& reports) {
  Json a = Json::array();
  for (const UpdateInstallReport& r : reports) {
    Json o = Json::object();
    o["Id"] = r.ID;
    o["ReportDate"] = r.ReportDate.sec;
    o["Items"] = ListJSON(r.Items);
    a.push_back(std::move(o));
  }
  return Dump(a);
}

}  // namespace sentrel::pmupdates
