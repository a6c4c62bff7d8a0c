#pragma once

#include <map>

#include "core/common/string.h"

namespace Dader {

// Turns one argument into text for a section; parameters are the section's third part.
class SubformatBase {
 public:
  virtual int DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) = 0;
  virtual ~SubformatBase();
};

// "simple": the argument itself.
class SubformatSimple : public SubformatBase {
 public:
  int DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) override;
};

// "choice": alternatives "limit operators text" separated by "|", e.g. 0#none|1<some.
class SubformatChoice : public SubformatBase {
 public:
  int DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) override;
};

// "bytesize": a byte count in Bytes, KB, MB, GB or TB with the given count of decimals.
class SubformatBytesize : public SubformatBase {
 public:
  int DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) override;
};

// "currency": the argument cut to the given count of decimals.
class SubformatCurrency : public SubformatBase {
 public:
  int DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) override;
};

// Fills the numbered sections "{N[,name[,parameters]]}" of a UTF-16 template with arguments fed
// one after another with <<; the text after the last argument is the formatted message.
class FormatMessage {
 public:
  explicit FormatMessage(const unsigned short* pattern);
  ~FormatMessage();
  FormatMessage(const FormatMessage&) = delete;
  FormatMessage& operator=(const FormatMessage&) = delete;

  // Takes ownership; a sub-format registered under the same name is deleted and replaced.
  void Register(const unsigned short* name, SubformatBase* format);

  FormatMessage& operator<<(const unsigned short* argument);
  FormatMessage& operator<<(Common::String argument);
  FormatMessage& operator<<(int argument);

  const Common::String& Text() const { return text_; }
  operator const Common::String&() const { return text_; }

  // Replaces every section of the current argument number with argument.
  void ReplaceArguments(Common::String& argument);
  // The part of a section that starts after the delimiter at position; position moves to the
  // character that ended it, or to npos when the section is unterminated.
  Common::String GetSection(unsigned long& position);

 private:
  Common::String text_;
  std::map<Common::String, SubformatBase*> registry_;
  unsigned int counter_ = 0;
};

// Removes blanks (U+0020 only) at both ends.
void TrimString(Common::String& text);

// The text cut digits characters after the C locale's decimal point (not rounded).
Common::String SetCurrency(Common::String text, unsigned long long digits);

template <class T>
Common::String ToWString(T value);
// Each byte becomes one UTF-16 unit of the same value.
template <>
Common::String ToWString<char*>(char* text);

}  // namespace Dader
