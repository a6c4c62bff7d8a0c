#pragma once
// Header fields of a request or reply; names compare without regard to case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel::http {

class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }
  // Room for n fields in all, so that a request's fields are stored without regrowing.
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace sentrel::http
