/*
 * Runs templates through FormatMessage and compares the finished text. Table cases go through
 * Format, which feeds string arguments in order; the other tests cover the integer and UTF-16
 * overloads, the ownership of registered sub-formats through the counting class Upper, and the
 * free helpers. Expected decimals use a dot, so the table test sets the numeric locale first.
 */
#include "core/common/format_message.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "core/common/message_table.h"

namespace {

Common::String W(const std::string& text) { return Common::ToString(text); }
std::string U8(const Common::String& text) { return Common::ToStdString(text); }

// Arguments are numbered by their place in the list, so the first one fills {0}; sections beyond
// the list stay in the text.
std::string Format(const std::string& pattern, std::initializer_list<std::string> arguments) {
  Dader::FormatMessage message(W(pattern).c_str());
  for (const std::string& argument : arguments) message << W(argument);
  return U8(message.Text());
}

TEST(FormatMessage, Sections) {
  struct Case {
    std::string pattern;
    std::initializer_list<std::string> arguments;
    std::string expected;
  };
  // In {0}{1} with the arguments {1} and b, the first leaves {1}{1} and the second fills both,
  // giving bb.
  const Case cases[] = {
      {"{0} {1}/{2} ({3};{4})", {"Zentrik", "Harbrix", "1.0", "mac", "x"}, "Zentrik Harbrix/1.0 (mac;x)"},
      {"{0} and {0}", {"a"}, "a and a"},
      {"{1}{0}", {"a", "b"}, "ba"},
      {"{0}", {"{0}"}, "{0}"},         // never formatted again
      {"{0}{1}", {"{1}", "b"}, "bb"},  // but a later argument fills it
      {"{0,nosuch}.", {"a"}, "."},
      {"{x} {0}", {"a"}, "{x} a"},
      {"{0} {0", {"a"}, "a {0"},  // unterminated: the rest stays
      {"{0 {0}", {"a"}, "{0 {0}"},
      {"{0} {1", {"a"}, "a {1"},
      {"{0,simple,a,b}", {"z"}, "zb}"},  // a fourth part stays in the text
      {"{ 0 , simple }", {"z"}, "z"},
      {"{0,}", {"z"}, "z"},
      {"{1,{0}}", {"a"}, "{1,a}"},  // sections nested in another's part
      {"{2}", {"a", "b"}, "{2}"},
      {"plain", {"a", "b"}, "plain"},
      {"{0,choice,0#none|1<some}", {"5"}, "some"},
      {"{0,choice,0#none|1<some}", {"0"}, "none"},
      {"{0,choice,0#|0#zero}", {"0"}, "zero"},  // an empty match does not end the search
      {"{0,choice,1>less|1#one|1\xE2\x89\xA4"
       "same}",
       {"0"},
       "less"},
      {"{0,choice,1\xE2\x89\xA4"
       "same}",
       {"1"},
       "same"},
      {"{0,choice,2#two}", {"3"}, ""},
      {"{0,choice,1#a b|2#c}", {"1"}, "a b"},
      {"{0,choice,1#x\xEF\xA0\x80|y\xEF\xA0\x80|2#z}", {"1"}, "x|y"},  // U+F800 quotes
      {"{0,choice,#empty}", {""}, "empty"},                            // both empty: the largest number
      {"{0,bytesize,1}", {"1536"}, "1.5 KB"},
      {"{0,bytesize,2}", {"512"}, "512 Bytes"},
      {"{0,bytesize,2}", {"1048576"}, "1.00 MB"},
      {"{0,bytesize,1}", {"1099511627776"}, "1.0 TB"},
      {"{0,bytesize,1}", {"1125899906842624"}, "1024.0 TB"},
      {"{0,bytesize}", {"1536"}, "1 KB"},
      {"{0,currency,2}", {"3.14159"}, "3.14"},
      {"{0,currency,2}", {"314"}, "314"},
      {"{0,currency,9}", {"3.14"}, "3.14"},
      {"{0,currency,0}", {"3.14159"}, "3.14159"},
  };
  // Bytesize and currency look up the decimal point of the current locale; under one with a comma,
  // 3.14159 would hold no point to cut at.
  std::setlocale(LC_NUMERIC, "C");
  for (const Case& c : cases) EXPECT_EQ(Format(c.pattern, c.arguments), c.expected) << c.pattern;
}

TEST(FormatMessage, NumbersAndUtf16Arguments) {
  Dader::FormatMessage message(W("{0}_{1}_{2}").c_str());
  message << 30 << 2 << 42902;
  EXPECT_EQ(U8(message), "30_2_42902");
  Dader::FormatMessage certificate(GetTextFromMessageFile(TEXT_ERROR_SSL_X509_OPEN_FAILED));
  // The -1 finds no section numbered 1 and leaves no trace in the text.
  certificate << W("/tmp/c\xC3\xA9.pem").c_str() << -1;
  EXPECT_EQ(U8(certificate), "Failed to open certificate file: /tmp/c\xC3\xA9.pem.");
}

// Counts destructions in an int owned by the test, which makes deletion by FormatMessage visible;
// that int must outlive the message.
class Upper : public Dader::SubformatBase {
 public:
  explicit Upper(int* destroyed) : destroyed_(destroyed) {}
  ~Upper() override { ++*destroyed_; }
  int DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) override {
    result = argument;
    Common::ConvertToUpperCase(result);
    // The parameters are appended to show that they arrive: {0,up,!} with ab gives AB!.
    result += parameters;
    return 0;
  }

 private:
  int* destroyed_;
};

TEST(FormatMessage, RegisteredSubformatsAreOwned) {
  int destroyed = 0;
  {
    Dader::FormatMessage message(W("{0,up,!} {1,simple}").c_str());
    message.Register(W("up").c_str(), new Upper(&destroyed));
    message.Register(W("up").c_str(), new Upper(&destroyed));  // replaces and deletes the first
    EXPECT_EQ(destroyed, 1);
    // Replaces a built-in sub-format, so {1,simple} now gives CD for cd.
    message.Register(W("simple").c_str(), new Upper(&destroyed));
    message << W("ab") << W("cd");
    EXPECT_EQ(U8(message), "AB! CD");
  }
  // The one replaced earlier plus the two still registered, up and simple, makes 3.
  EXPECT_EQ(destroyed, 3);
}

TEST(FormatMessage, Helpers) {
  Common::String text = W("  a b  ");
  Dader::TrimString(text);
  EXPECT_EQ(U8(text), "a b");
  // A tab is not a blank here, so trimming stops at it on the left, while the space at the right
  // end goes.
  text = W("\t x ");
  Dader::TrimString(text);
  EXPECT_EQ(U8(text), "\t x");
  char bytes[] = "\xE9z";
  EXPECT_EQ(Dader::ToWString<char*>(bytes), (Common::String{0xE9, 'z'}));
  EXPECT_EQ(U8(Dader::SetCurrency(W("12.3456"), 1)), "12.3");
  // The largest digit count must leave the text whole and not wrap to a small size.
  EXPECT_EQ(U8(Dader::SetCurrency(W("12.3456"), ~0ull)), "12.3456");
}

}  // namespace
