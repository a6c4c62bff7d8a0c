#include "tessel_client/json.h"

#include <cstdio>
#include <stdexcept>

namespace tessel {

bool ParseJsonObject(const std::string& text, picojson::value& out, std::string& error) {
  out = picojson::value();
  error.clear();
  try {
    picojson::parse(out, text.begin(), text.end(), &error);
  } catch (const std::exception& e) {
    // picojson throws instead of failing on a number outside double's range ("1e999").
    out = picojson::value();
    error = e.what();
    return false;
  }
  return error.empty() && out.is<picojson::object>();
}

std::string SyntaxErrorPosition(const std::string& error) {
  auto near = error.find(" near:");
  return near == std::string::npos ? error : error.substr(0, near);
}

std::string MaskJsonSecrets(const std::string& text, std::initializer_list<const char*> keys) {
  std::string out = text;
  for (const char* key : keys) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t at = 0;
    while ((at = out.find(quoted, at)) != std::string::npos) {
      size_t i = at + quoted.size();
      at = i;
      while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
      if (i >= out.size() || out[i] != ':') continue;
      ++i;
      while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
      if (i >= out.size() || out[i] != '"') continue;
      size_t start = ++i;
      while (i < out.size() && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
      size_t end = i < out.size() ? i : out.size();
      out.replace(start, end - start, "***");
      at = start + 3;
    }
  }
  return out;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace tessel
