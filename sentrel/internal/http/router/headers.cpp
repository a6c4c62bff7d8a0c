/*
 * Keeps header fields in a plain list in the order they were added, and finds them by a linear
 * scan that ignores case. Add may leave several fields of one name, of which Get sees the first.
 */
#include "sentrel/internal/http/router/headers.h"

#include <algorithm>

#include "sentrel/internal/strutil/fold.h"

namespace sentrel::http {

bool EqualFold(std::string_view a, std::string_view b) { return strutil::EqualFold(a, b); }

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The view points into the stored string, so it lasts only until the fields change.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first removes repeated values in whatever case; the new field goes to the end.
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace sentrel::http
