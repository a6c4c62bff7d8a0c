/*
 * Checks that a text is a JSON object, quotes strings for JSON, and strips secrets or quoted input
 * from text. Parsing goes through picojson, with the parser's exceptions turned into the same
 * false result and message as a syntax error. Masking scans the raw characters instead, so it does
 * not depend on a successful parse. The functions share no state.
 */
#include "tessel_client/json.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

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
  // A text such as [1] parses but is no object: the result is false and `error` stays empty, so
  // callers cannot take an empty message for success.
  return error.empty() && out.is<picojson::object>();
}

std::string SyntaxErrorPosition(const std::string& error) {
  auto near = error.find(" near:");
  return near == std::string::npos ? error : error.substr(0, near);
}

std::string MaskJsonSecrets(const std::string& text, std::initializer_list<const char*> keys) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out = text;
  for (const char* key : keys) {
    const std::string quoted = std::string("\"") + key + "\"";
    // Every occurrence first, then masked from the last to the first: masking a value can then
    // never swallow the key of a later occurrence before its own value is masked.
    std::vector<size_t> found;
    for (size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 1)) found.push_back(at);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      size_t i = *it + quoted.size();
      while (i < out.size() && blank(out[i])) ++i;
      if (i >= out.size() || out[i] != ':') continue;
      ++i;
      while (i < out.size() && blank(out[i])) ++i;
      if (i >= out.size() || out[i] != '"') continue;
      size_t begin = ++i;
      while (i < out.size() && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
      // An escape as the last character moves i two places, past the end, so the length is capped
      // at the text's size.
      out.replace(begin, std::min(i, out.size()) - begin, "***");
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
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // compare below 0x20 and be escaped.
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
