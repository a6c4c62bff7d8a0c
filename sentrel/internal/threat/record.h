#pragma once
// One threat alert: the JSON body of a push, an element of the list reply, a row of
// threat_items.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"

namespace sentrel::threat {

struct Data {
  std::string AlertID;
  std::string ActivityID;
  std::string ActionTaken;
  std::string FileHashMD5;
  std::string FileHashSHA1;
  std::string FileHashSHA256;
  std::string FileName;
  std::string FilePath;
  std::string PlanID;
  std::string PlanName;
  std::string ResourceID;
  std::string ResourceName;
  std::string ThreatName;
  std::string Created;  // the time the row was last stored; ignored in a push
};

void AppendJSON(std::string& out, const Data& d);
// A push body; Created is never taken from it.
Result<Data> DecodeData(std::string_view body);

}  // namespace sentrel::threat

template <>
struct sentrel::jsonx::Fields<sentrel::threat::Data> {
  using D = sentrel::threat::Data;
  static constexpr auto list =
      std::make_tuple(F("alertId", &D::AlertID), F("activityId", &D::ActivityID), F("actionTaken", &D::ActionTaken),
                      F("FileHashMD5", &D::FileHashMD5), F("FileHashSHA1", &D::FileHashSHA1),
                      F("FileHashSHA256", &D::FileHashSHA256), F("FileName", &D::FileName), F("FilePath", &D::FilePath),
                      F("PlanId", &D::PlanID), F("PlanName", &D::PlanName), F("ResourceId", &D::ResourceID),
                      F("ResourceName", &D::ResourceName), F("ThreatName", &D::ThreatName), F("Created", &D::Created));
};
