#include "sentrel/internal/jsonx/time.h"

#include <string>

namespace sentrel::jsonx {

Err Reader<clock::Time>::Read(const Json& j, clock::Time& out, std::string_view path) {
  if (!j.is_string()) return TypeError(j, "RFC 3339 time string", path);
  const std::string& s = j.get_ref<const std::string&>();
  // RFC 3339 needs the T and a zone (Z or an offset); the stored layouts accept more.
  const bool zoned =
      !s.empty() && (s.back() == 'Z' || s.back() == 'z' ||
                     (s.size() > 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':'));
  std::string t = s;
  if (!t.empty() && t.back() == 'z') t.back() = 'Z';
  if (t.size() > 10 && t[10] == 't') t[10] = 'T';
  if (t.size() < 20 || t[10] != 'T' || !zoned) {
    return Errorf("parsing time \"{}\" as RFC 3339: cannot parse", s);
  }
  auto v = clock::ParseSQL(t);
  if (!v) return Errorf("parsing time \"{}\" as RFC 3339: cannot parse", s);
  out = *v;
  return {};
}

}  // namespace sentrel::jsonx
