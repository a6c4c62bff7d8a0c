/*
 * Converts a threat alert between Data and its JSON text, with the same key names in both
 * directions. A decoded push never carries a creation time.
 */
#include "sentrel/internal/threat/record.h"

#include "sentrel/internal/jsonw/jsonw.h"

namespace sentrel::threat {

void AppendJSON(std::string& out, const Data& d) {
  jsonw::Object(out)
      .Text("alertId", d.AlertID)
      .Text("activityId", d.ActivityID)
      .Text("actionTaken", d.ActionTaken)
      .Text("FileHashMD5", d.FileHashMD5)
      .Text("FileHashSHA1", d.FileHashSHA1)
      .Text("FileHashSHA256", d.FileHashSHA256)
      .Text("FileName", d.FileName)
      .Text("FilePath", d.FilePath)
      .Text("PlanId", d.PlanID)
      .Text("PlanName", d.PlanName)
      .Text("ResourceId", d.ResourceID)
      .Text("ResourceName", d.ResourceName)
      .Text("ThreatName", d.ThreatName)
      .Text("Created", d.Created)
      .End();
}

Result<Data> DecodeData(std::string_view body) {
  auto d = jsonx::Decode<Data>(body);
  // The store stamps the row itself, so a time sent by the caller is dropped here; a failed decode
  // has no value to clear.
  if (d) d->Created.clear();
  return d;
}

}  // namespace sentrel::threat
