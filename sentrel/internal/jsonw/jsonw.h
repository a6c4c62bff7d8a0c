#pragma once
// A small JSON writer for the list replies, which write hundreds of flat records per request:
// appending straight to the reply text avoids building a document tree first. Texts are
// escaped as the JSON library escapes them; invalid UTF-8 becomes U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace sentrel::jsonw {

// Appends s as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);

// Writes one object: Key/value calls in order, then End.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  Object& Text(std::string_view key, std::string_view v);
  Object& Uint(std::string_view key, std::uint64_t v);
  Object& Int(std::string_view key, std::int64_t v);
  Object& Bool(std::string_view key, bool v);
  void End() { out_ += '}'; }

 private:
  void Key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

}  // namespace sentrel::jsonw
