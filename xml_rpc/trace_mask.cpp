#include "xml_rpc/trace_mask.h"

#include <string_view>

namespace Ostro::Rpc {

namespace {

const char kMask[] = "XXXX";

// Masks the whole text of every <name>...</name>; an element without its end tag is masked
// to the end of the text. Greedy within a line: from an element's start, the mask runs to the
// last end tag on that line, so two elements on one line become one masked element. An element
// whose end tag is on a later line is masked up to that end tag all the same.
std::string MaskElements(const std::string& text, std::string_view name, bool greedy_in_line) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (;;) {
    const size_t start = text.find(open, at);
    if (start == std::string::npos) break;
    const size_t valueAt = start + open.size();
    size_t end = std::string::npos;
    if (greedy_in_line) {
      // An end tag found before the line end lies wholly inside the line: it holds no line break.
      const size_t lineEnd = text.find_first_of("\r\n", valueAt);
      const size_t last = text.rfind(close, lineEnd == std::string::npos ? std::string::npos : lineEnd - 1);
      if (last != std::string::npos && last >= valueAt) end = last;
    }
    if (end == std::string::npos) end = text.find(close, valueAt);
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
  return MaskCipher(MaskElements(MaskElements(text, "Password", true), "Link", false));
}

}  // namespace Ostro::Rpc
