#pragma once

#include <antlr/CharScanner.hpp>
#include <antlr/InputBuffer.hpp>
#include <cstddef>
#include <string>

// The URI lexer's characters straight from memory: one byte each, then the end of input.
// Marks are positions, so look-ahead, marks and rewinds are plain arithmetic instead of the
// runtime's queue; the lexer reaches At and Advance without a virtual call, and reads a part
// as the slice between two positions instead of saving its characters one by one.
class UriLexerInput final : public antlr::InputBuffer {
 public:
  explicit UriLexerInput(const std::string& bytes)
      : UriLexerInput(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) {}
  UriLexerInput(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  int At(unsigned int i) const {
    const size_t at = position_ + i - 1;
    return at < size_ ? data_[at] : antlr::CharScanner::EOF_CHAR;
  }
  void Advance() { ++position_; }
  size_t Size() const { return size_; }
  // How many characters have been consumed: the index of the next one.
  size_t Position() const { return position_; }
  const unsigned char* Data() const { return data_; }

  int getChar() override { return position_ < size_ ? data_[position_++] : antlr::CharScanner::EOF_CHAR; }
  int LA(unsigned int i) override { return At(i); }
  void consume() override { Advance(); }
  void fill(unsigned int) override {}
  unsigned int mark() override { return static_cast<unsigned int>(position_); }
  void rewind(unsigned int mark) override { position_ = mark; }
  bool isMarked() const override { return false; }
  unsigned int entries() const override { return static_cast<unsigned int>(position_ < size_ ? size_ - position_ : 0); }
  void reset() override { position_ = 0; }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t position_ = 0;
};
