#pragma once
// The records of the quarantine routes: the quarantined file, the sync list, the outcome of an
// action, and the journal entry as the list route writes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"

namespace re2 {
class RE2;
}

namespace sentrel::quarantine {

struct Item {
  std::string ArchiveName;
  std::string FileHash;
  std::string FileHashMD5;
  std::string FileHashSHA1;
  std::string FileHashSHA256;
  std::string FileHashType;
  std::string FileName;
  std::string FilePath;
  std::string Initiator;
  std::string PlanName;
  std::string ThreatName;
  std::int64_t Timestamp = 0;
};

struct EventPayload {
  Item Payload;
  std::string PayloadType;
};

struct Event {
  std::string Acknowledge;
  std::string EventID;
  std::string EventType;
  EventPayload Payload;
  std::string PayloadType;
  std::string SrcType;
  std::int64_t Timestamp = 0;
};

struct Items {
  std::vector<Event> List;
};

struct Respond {
  std::vector<std::string> ArchiveNames;
  std::string Action;
};

struct ActionRespond {
  Respond Action;
  std::string Result;
  std::string Description;
  std::string CustomLocation;
};

struct ItemEvent {
  std::int64_t ID = 0;
  std::int64_t Timestamp = 0;  // Unix seconds
  std::string ArchiveName;
  std::string FilePath;
  std::string FileName;
  std::string ThreatName;
  std::string Initiator;
  std::string PlanName;
  std::string Action;
  std::string Result;
  std::string Description;
};

// The id condition of the journal list: an operator word and a number, "gt(100)" or "12".
inline constexpr const char* kIdPattern = R"((?P<operator>ne|lt|le|ge|gt|)\(?(?P<value>\d+)\)?)";
struct IdCondition {
  bool present = false;
  std::string op;     // ne, lt, le, ge, gt or empty
  std::string value;  // digits only
};
// The leftmost match of kIdPattern (compiled as `re`) in the text; none without a digit.
IdCondition ParseIdCondition(const re2::RE2& re, std::string_view id);

// The SQL comparison of an id-condition operator: only these texts ever reach the query.
std::string_view GetSQLCompareOperator(std::string_view op);

// One journal entry of the list reply (an array, null when empty). Id and ArchiveName are
// always written, the others only when not empty (Timestamp: not 0).
void AppendEventJSON(std::string& out, const ItemEvent& e);

// The sync body. The literal null carries no list and is refused, so that a caller's bad
// body can never empty the item table.
Result<Items> DecodeItems(std::string_view body);
Result<Item> DecodeItem(std::string_view body);
Result<ActionRespond> DecodeActionRespond(std::string_view body);

}  // namespace sentrel::quarantine

namespace sentrel::jsonx {
template <>
struct Fields<quarantine::Item> {
  using T = quarantine::Item;
  static constexpr auto list = std::make_tuple(
      F("ArchiveName", &T::ArchiveName), F("FileHash", &T::FileHash), F("FileHashMD5", &T::FileHashMD5),
      F("FileHashSHA1", &T::FileHashSHA1), F("FileHashSHA256", &T::FileHashSHA256), F("FileHashType", &T::FileHashType),
      F("FileName", &T::FileName), F("FilePath", &T::FilePath), F("Initiator", &T::Initiator),
      F("PlanName", &T::PlanName), F("ThreatName", &T::ThreatName), F("Timestamp", &T::Timestamp));
};
template <>
struct Fields<quarantine::EventPayload> {
  using T = quarantine::EventPayload;
  static constexpr auto list = std::make_tuple(F("Payload", &T::Payload), F("Payload_type", &T::PayloadType));
};
template <>
struct Fields<quarantine::Event> {
  using T = quarantine::Event;
  static constexpr auto list =
      std::make_tuple(F("acknowledge", &T::Acknowledge), F("eventId", &T::EventID), F("eventType", &T::EventType),
                      F("payload", &T::Payload), F("payload_type", &T::PayloadType), F("srcType", &T::SrcType),
                      F("timestamp", &T::Timestamp));
};
template <>
struct Fields<quarantine::Items> {
  using T = quarantine::Items;
  static constexpr auto list = std::make_tuple(F("items", &T::List));
};
template <>
struct Fields<quarantine::Respond> {
  using T = quarantine::Respond;
  static constexpr auto list = std::make_tuple(F("ArchiveNames", &T::ArchiveNames), F("Action", &T::Action));
};
template <>
struct Fields<quarantine::ActionRespond> {
  using T = quarantine::ActionRespond;
  static constexpr auto list =
      std::make_tuple(F("Action", &T::Action), F("Result", &T::Result), F("Description", &T::Description),
                      F("CustomLocation", &T::CustomLocation));
};
}  // namespace sentrel::jsonx
