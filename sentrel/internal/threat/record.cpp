#include "sentrel/internal/threat/data.h"

namespace sentrel::threat {

jsonx::Json ToJSON(const Data& d) {
  jsonx::Json o = jsonx::Json::object();
  o["alertId"] = d.AlertID;
  o["activityId"] = d.ActivityID;
  o["actionTaken"] = d.ActionTaken;
  o["FileHashMD5"] = d.FileHashMD5;
  o["FileHashSHA1"] = d.FileHashSHA1;
  o["FileHashSHA256"] = d.FileHashSHA256;
  o["FileName"] = d.FileName;
  o["FilePath"] = d.FilePath;
  o["PlanId"] = d.PlanID;
  o["PlanName"] = d.PlanName;
  o["ResourceId"] = d.ResourceID;
  o["ResourceName"] = d.ResourceName;
  o["ThreatName"] = d.ThreatName;
  o["Created"] = d.Created;
  return o;
}

std::string ListJSON(const std::vector<Data>& items) {
  if (items.empty()) return "null";
  jsonx::Json a = jsonx::Json::array();
  for (const auto& d : items) a.push_back(ToJSON(d));
  return a.dump(-1, ' ', false, jsonx::Json::error_handler_t::replace);
}

Result<Data> DecodeData(std::string_view body) {
  auto d = jsonx::Decode<Data>(body);
  if (d) d->Created.clear();
  return d;
}

}  // namespace sentrel::threat
