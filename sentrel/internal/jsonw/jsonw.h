#pragma once
// A small JSON writer for the list replies, which write hundreds of flat records per request:
// appending straight to the reply text avoids building a document tree first. Texts are
// escaped as the JSON library escapes them; invalid UTF-8 becomes U+FFFD.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sentrel::jsonw {

// Writes JSON text into a text of its own through a cursor, growing it when a write needs
// more room: a list reply writes each value once, straight into the bytes that are sent.
// Holds pointers into its own text, so it is neither copied nor moved.
class Writer {
 public:
  Writer() { Reset(); }
  // Carries on after the text already in `into`, which it takes over.
  explicit Writer(std::string&& into);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for n more bytes.
  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) Grow(n);
  }
  // Bytes as they are: punctuation, and keys written with their quotes.
  void Raw(std::string_view s) {
    Reserve(s.size());
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void Char(char c) {
    Reserve(1);
    *at_++ = c;
  }
  // s as a JSON string, quotes included.
  void String(std::string_view s);
  void Uint(std::uint64_t v);
  void Int(std::int64_t v);
  void Bool(bool v) { Raw(v ? std::string_view("true") : std::string_view("false")); }

  std::size_t Size() const { return static_cast<std::size_t>(at_ - buf_.data()); }
  // The text written so far, until the next write.
  std::string_view View() const { return {buf_.data(), Size()}; }
  // The text written; the writer starts empty again.
  std::string Take();

 private:
  void Grow(std::size_t n);
  void Reset();
  std::string buf_;  // its size is the room; Size() what was written
  char* at_ = nullptr;
  char* end_ = nullptr;
};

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
