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

std::string ListJSON(const std::vector<Data>& items) {
  if (items.empty()) return "null";
  std::string out;
  out.reserve(64 + items.size() * 512);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    AppendJSON(out, items[i]);
  }
  out += ']';
  return out;
}

Result<Data> DecodeData(std::string_view body) {
  auto d = jsonx::Decode<Data>(body);
  if (d) d->Created.clear();
  return d;
}

}  // namespace sentrel::threat
