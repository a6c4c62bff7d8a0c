#include "xml_rpc/trace_mask.h"

#include <string_view>

namespace Ostro::Rpc {

namespace {

const char kMask[] = "XXXX";

// Masks the whole text of every <name>...</name>; an element without its end tag is masked
// to the end of the text.
std::string MaskElements(const std::string& text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (;;) {
    const size_t start = text.find(open, at);
    if (start == std::string::npos) break;
    const size_t valueAt = start + open.size();
    const size_t end = text.find(close, valueAt);
    out.append(text, at, valueAt - at);
    out += kMask;
    if (end == std::string::npos) return out;
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Inside every <Url>...</Url>, the value of each "cipher=" query parameter.
std::string MaskCipher(const std::string& text) {
  const std::string open = "<Url>";
  const std::string close = "</Url>";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (;;) {
    const size_t start = text.find(open, at);
    if (start == std::string::npos) break;
    size_t end = text.find(close, start + open.size());
    if (end == std::string::npos) end = text.size();
    out.append(text, at, start + open.size() - at);
    size_t pos = start + open.size();
    while (pos < end) {
      size_t key = text.find("cipher=", pos);
      if (key == std::string::npos || key >= end) break;
      const bool atName = text[key - 1] == '?' || text[key - 1] == '&' || text[key - 1] == ';' ||
                          text.compare(key - 5, 5, "&amp;") == 0;
      key += 7;
      out.append(text, pos, key - pos);
      if (!atName) {
        pos = key;
        continue;
      }
      size_t valueEnd = key;
      while (valueEnd < end && text[valueEnd] != '&' && text[valueEnd] != '#') ++valueEnd;
      out += kMask;
      pos = valueEnd;
    }
    out.append(text, pos, end - pos);
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string MaskCredentials(const std::string& text) {
  return MaskCipher(MaskElements(MaskElements(text, "Password"), "Link"));
}

}  // namespace Ostro::Rpc
