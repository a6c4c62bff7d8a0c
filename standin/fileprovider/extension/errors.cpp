/*
 * Renders an error as text for logs; user_info is a std::map, so its pairs come out in key order,
 * whatever order they were added in.
 */
#include "standin/fileprovider/extension/errors.h"

namespace FileProvider {

std::string Error::Describe() const {
  std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code);
  if (!user_info.empty()) {
    text += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : user_info) {
      if (!first) text += ", ";
      first = false;
      text += key + "=" + value;
    }
    text += "}";
  }
  return text;
}

}  // namespace FileProvider
