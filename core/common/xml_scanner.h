#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

class i_file;

// The UTF-16 units of the current text token. Unlike a string it grows without filling the new
// room: the decoder reserves one unit per input byte and writes only what it decodes, and the
// reader swaps buffers in and out of it without copying.
class xml_text_buffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const unsigned short* data() const { return data_.get(); }
  unsigned short operator[](size_t i) const { return data_[i]; }
  void clear() { size_ = 0; }
  void push_back(unsigned short unit) {
    if (size_ == capacity_) Reserve(size_ + 1);
    data_[size_++] = unit;
  }
  // Room for n more units after the current ones, which the caller fills and then keeps with
  // Truncate.
  unsigned short* Extend(size_t n) {
    if (capacity_ - size_ < n) Reserve(size_ + n);
    return data_.get() + size_;
  }
  // Keeps the first n units; n may reach into what Extend gave out.
  void Truncate(size_t n) { size_ = n; }
  void append(const xml_text_buffer& other) {
    if (other.size_ == 0) return;  // its data may be null
    std::memcpy(Extend(other.size_), other.data(), other.size_ * sizeof(unsigned short));
    size_ += other.size_;
  }
  void swap(xml_text_buffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void Reserve(size_t n) {
    const size_t capacity = n < 2 * capacity_ ? 2 * capacity_ : (n < 64 ? 64 : n);
    std::unique_ptr<unsigned short[]> grown(new unsigned short[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(unsigned short));
    data_.swap(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<unsigned short[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The tokenizer of the text XML reader: UTF-8 input, ASCII names, the five predefined entities
// and numeric character references, CDATA sections; comments, processing instructions and a
// DOCTYPE without internal subset are skipped. Outside xml:space="preserve" whitespace runs
// become one blank between pieces of text and vanish next to tags (see the blank flag).
//
// The file is read 4 bytes at the start, so that a binary document's reader finds the file
// right after "BXML", and 32 KiB at a time afterwards; the buffer keeps only the current token.
class xml_scanner {
 public:
  enum : std::uint32_t {
    kDocumentStart = 0,
    kContent = 1,
    kCData = 2,
    kInTag = 3,
    kValueDouble = 4,
    kValueSingle = 5,
    kComment = 6,
    kProcessing = 7,
    kDoctype = 8,
  };

  enum : std::uint32_t {
    kEnd = 0,  // end of input
    kError = 1,
    kStartTag = 2,    // "<" and a name; name
    kTagClose = 3,    // ">"
    kEmptyClose = 4,  // "/>"
    kEndTag = 5,      // "</" and a name; name
    kAttribute = 6,   // name
    kEquals = 7,      // "=" and an opening quote
    kText = 8,        // text
    kBinary = 9,      // "BXML" at the very start
  };

  // The blank flag: what the last thing produced allows.
  enum : std::uint32_t {
    kBlankNone = 0,     // text came last
    kBlankPending = 1,  // whitespace was skipped after text: a blank is due
    kBlankNever = 2,    // right after a start tag or at the start of a value
  };

  static constexpr size_t kChunk = 0x8000;

  // Reads the first token at once.
  explicit xml_scanner(i_file* file);

  // Reads the next token; nothing after token kEnd.
  void next();
  // Reads more of the file into the buffer, dropping what lies before the token start.
  void Fill();
  // Converts the bytes of the current token, from the token start to the cursor, strictly into
  // text; on a bad byte the column moves to it and the token becomes kError.
  bool ConvertFromUTF8();
  // Brings line and column up to the token start. They are counted lazily, when bytes leave
  // the buffer and when asked for, so that counting runs over long stretches at once.
  void SyncPosition();

  std::uint32_t state = kDocumentStart;
  std::uint32_t blank = kBlankNever;
  i_file* file;
  bool eof = false;
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  std::uint32_t preserve = 0;
  std::string buffer;
  size_t start = 0;
  size_t cursor = 0;
  std::uint32_t token = kError;
  std::string name;
  xml_text_buffer text;

 private:
  size_t counted = 0;  // line and column hold the position of this buffer offset

  // Counts the bytes from where counting stopped up to pos into line and column.
  void Count(size_t upto);
  // Makes at least n bytes available after the cursor, unless the input ends first.
  void Need(size_t n);
  // True when the cursor stands at the end of what was read and more can be read.
  bool AtBufferEnd();
  void Fail(size_t at);

  bool SkipUntil(const char* terminator, size_t length, bool bracket_fails);
  void Entity();
  void Words(std::uint32_t run);
  // Scans and converts one run of the class. A bad byte anywhere in the run fails the token
  // when nothing came before it in this token (good_cursor 0); otherwise the token ends after
  // what came before (good_cursor and good_size: offset and text size after the last complete
  // piece), so that the next call fails on the run with its own position. False in both cases.
  bool Run(std::uint16_t bits, size_t good_cursor, size_t good_size);
  bool Stretch(std::uint16_t bits);
  bool ScanName();
  void SkipSpaces();
  // Advances the cursor over the bytes of the class, reading on at the end of the buffer.
  void ScanRun(std::uint16_t bits);
  // Appends the bytes [from, to) strictly converted to text; the offset of a bad byte or -1.
  std::ptrdiff_t Append(size_t from, size_t to);
};
