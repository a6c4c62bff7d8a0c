// Request bodies and agent replies go through the decode helper and the error-record reader.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/jsonx/decode.h"

namespace {
struct Entry {
  std::string tid, rn, role;
  std::vector<std::string> allow;
};
// Between them the members take the decoder through text, signed and unsigned integers, a flag, a
// floating number, a list of records and an optional map.
struct Body {
  std::string name;
  int64_t exp = 0;
  uint32_t count = 0;
  bool on = false;
  double ratio = 0;
  std::vector<Entry> scope;
  std::optional<std::map<std::string, int>> tags;
};
}  // namespace

// Both specializations must stand ahead of the Decode calls below, since a template may not be
// specialized after a use that has already instantiated it.
template <>
struct sentrel::jsonx::Fields<Entry> {
  static constexpr auto list =
      std::make_tuple(F("tid", &Entry::tid), F("rn", &Entry::rn), F("role", &Entry::role), F("allow", &Entry::allow));
};
template <>
struct sentrel::jsonx::Fields<Body> {
  static constexpr auto list =
      std::make_tuple(F("name", &Body::name), F("exp", &Body::exp), F("count", &Body::count), F("on", &Body::on),
                      F("ratio", &Body::ratio), F("scope", &Body::scope), F("tags", &Body::tags));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sentrel::jsonx::Decode<Body>(text);
  (void)sentrel::jsonx::Decode<std::vector<Entry>>(text);
  // The reader gets the raw text whatever the two decodes made of it, and only a record it accepts
  // is written back.
  auto rec = sentrel::errors::Error::FromJSON(text);
  if (rec) {
    try {
      (void)rec->ToJSON();
    } catch (const nlohmann::json::exception&) {
      // Texts read from the wire may hold bytes that JSON cannot carry back.
    }
  }
  return 0;
}
