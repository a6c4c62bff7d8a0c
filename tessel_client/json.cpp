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
