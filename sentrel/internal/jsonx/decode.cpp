/*
 * Holds the parts of the decoder that need no template: parsing the text, comparing keys and
 * wording the type errors that the readers in the header return.
 */
#include "sentrel/internal/jsonx/decode.h"

#include "sentrel/internal/strutil/fold.h"

namespace sentrel::jsonx {

std::string_view KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// A number read into field count as an integer out of range gives "json: cannot unmarshal number
// into field count of type integer in range"; an empty path leaves out the field part.
Err TypeError(const Json& j, std::string_view want, std::string_view path) {
  std::string t = "json: cannot unmarshal ";
  t += KindName(j);
  t += " into ";
  if (!path.empty()) {
    t += "field ";
    t += path;
    t += " of ";
  }
  t += "type ";
  t += want;
  return Err::New(std::move(t));
}

bool KeyEqualFold(std::string_view a, std::string_view b) { return strutil::EqualFold(a, b); }

Result<Json> Parse(std::string_view text) {
  if (text.empty()) return Err::New("unexpected end of JSON input");
  // With exceptions turned off, malformed text comes back as a discarded value, which must be
  // checked before use.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Err::New("invalid JSON");
  return j;
}

}  // namespace sentrel::jsonx
