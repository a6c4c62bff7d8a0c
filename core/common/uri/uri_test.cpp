/*
 * Checks the URI value from text to parts and back to text, and the generated lexer beneath it by
 * itself. Table tests build a Common::Uri from each input and compare either its parts and printed
 * form or the error it throws. A second table calls the grammar's URI rule directly, so the
 * handling of plain paths and the check for leftover symbols play no part there. The remaining
 * tests cover token numbers, changing a path, moving from a value and the fields of a parse error.
 */
#include "core/common/uri/uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/common/error_text.h"
#include "core/common/uri/URIParser.hpp"
#include "core/common/uri/uri_errors.h"

namespace {

using Common::String;

String U(const std::string& utf8) { return Common::ToString(utf8); }
std::string N(const String& text) { return Common::ToStdString(text); }
// A null pointer turns into the text "(null)", so a test can compare a missing error field like
// any other string.
std::string N(const unsigned short* text) { return text == nullptr ? "(null)" : Common::ToStdString(text); }

struct Parsed {
  // Expected in lower case, but escapes are decoded after the lowering: "SRV" gives "srv", while
  // "%41" gives "A".
  std::string host;
  // -1 when the address has no port, 0 when a ":" has no digits after it, and 0x7FFFFFFF when the
  // number is too large for an int.
  int port;
  std::string path;
  std::string query;
  std::string printed;
};

struct Failure {
  unsigned int code;
  std::string text;
  std::string field;  // "string" of 0x260002, empty: not checked
};

// Each case sets exactly one of the two optionals. The test reads failure without checking it
// whenever parsed is empty, so a case with neither would be undefined behaviour.
struct UriCase {
  std::string input;
  std::optional<Parsed> parsed;
  std::optional<Failure> failure;
};

const char* kInvalid = "URI is invalid.";
const char* kLeftover = "URI is invalid: Incorrect symbol encountered.";

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UriCase for a failing case to be shown by its input.
std::ostream& operator<<(std::ostream& os, const UriCase& c) { return os << '"' << c.input << '"'; }

class UriTable : public testing::TestWithParam<UriCase> {};

TEST_P(UriTable, ParsesAndPrints) {
  const UriCase& c = GetParam();
  if (c.parsed) {
    const Common::Uri uri(U(c.input));
    EXPECT_EQ(N(uri.Host()), c.parsed->host);
    EXPECT_EQ(uri.Port(), c.parsed->port);
    EXPECT_EQ(N(uri.Path()), c.parsed->path);
    EXPECT_EQ(N(uri.Query()), c.parsed->query);
    EXPECT_EQ(N(uri.AsString()), c.parsed->printed);
    return;
  }
  try {
    const Common::Uri uri(U(c.input));
    // FAIL returns from the test instead of throwing, so the handler below does not see it.
    FAIL() << "parsed, printed as " << N(uri.AsString());
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), c.failure->code) << N(e.Text());
    EXPECT_EQ(N(e.Text()), c.failure->text);
    if (!c.failure->field.empty()) {
      EXPECT_EQ(N(e.GetWString("string")), c.failure->field);
    }
  }
}

// Paths become "file:" URIs; ftp, smb and nfs addresses are escaped first; everything else
// that starts with a scheme goes to the lexer as it is.
INSTANTIATE_TEST_SUITE_P(
    Uri, UriTable,
    testing::Values(
        UriCase{"", {}, Failure{0x260001, "URI is empty.", ""}},
        UriCase{"/Users/me/a b.txt", Parsed{"", -1, "/Users/me/a b.txt", "", "file:/Users/me/a%20b.txt"}, {}},
        UriCase{"/", Parsed{"", -1, "/", "", "file:/"}, {}},
        UriCase{"/a:b", Parsed{"", -1, "/a:b", "", "file:/a%3ab"}, {}},
        UriCase{"//server/share/x", Parsed{"server", -1, "/share/x", "", "file://server/share/x"}, {}},
        UriCase{"\\\\server\\share", Parsed{"server", -1, "\\share", "", "file://server\\share"}, {}},
        UriCase{"C:\\dir\\f.txt", Parsed{"", -1, "C:\\dir\\f.txt", "", "file:C:\\dir\\f.txt"}, {}},
        UriCase{"x", Parsed{"", -1, "x", "", "file:x"}, {}}, UriCase{"ab", Parsed{"", -1, "ab", "", "file:ab"}, {}},
        UriCase{"dir/file", Parsed{"", -1, "dir/file", "", "file:dir/file"}, {}},
        UriCase{"dir_a:b", Parsed{"", -1, "dir_a:b", "", "file:dir_a:b"}, {}},
        UriCase{"SMB://Host/Share/a&b", Parsed{"host", -1, "/Share/a&b", "", "smb://host/Share/a%26b"}, {}},
        UriCase{"ftp://h/100%25 done", Parsed{"h", -1, "/100% done", "", "ftp://h/100%25%20done"}, {}},
        UriCase{"AB://SRV:8080/p?q=1#f", Parsed{"srv", 8080, "/p", "q=1", "ab://srv:8080/p?q%3d1#f"}, {}},
        UriCase{"ab://u@h:80/", Parsed{"h", 80, "/", "", "ab://u@h:80/"}, {}},
        UriCase{"ab://user:secret@h/", Parsed{"h", -1, "/", "", "ab://user@h/"}, {}},
        UriCase{"ab://h", Parsed{"h", -1, "", "", "ab://h"}, {}},
        UriCase{"ab://host:/x", Parsed{"host", 0, "/x", "", "ab://host:0/x"}, {}},
        UriCase{"ab://h:99999999999/", Parsed{"h", 0x7FFFFFFF, "/", "", "ab://h:2147483647/"}, {}},
        UriCase{"ab:\\\\h\\p", Parsed{"h", -1, "\\p", "", "ab://h\\p"}, {}},
        UriCase{"ab://1.2.3.4", Parsed{"1.2.3.4", -1, "", "", "ab://1.2.3.4"}, {}},
        UriCase{"ab://01.2.3.004", Parsed{"01.2.3.004", -1, "", "", "ab://01.2.3.004"}, {}},
        UriCase{"ab://1.2.3.400", Parsed{"1.2.3.400", -1, "", "", "ab://1.2.3.400"}, {}},
        UriCase{"ab://1.2.3.4x", {}, Failure{0x260002, kLeftover, "x"}},
        UriCase{"ab://1.2.3.4.5", {}, Failure{0x260002, kLeftover, "."}},
        UriCase{"ab://[]", Parsed{"[]", -1, "", "", "ab://%5b%5d"}, {}},
        UriCase{"ab://[::1]/", {}, Failure{0x260002, kInvalid, ""}},
        UriCase{"ab://h:x", {}, Failure{0x260002, kLeftover, "x"}},
        UriCase{"ab://host:8a", {}, Failure{0x260002, kLeftover, "a"}},
        UriCase{"ab://h/x^y", {}, Failure{0x260002, kLeftover, "^"}},
        UriCase{"ab:/p#a#b", {}, Failure{0x260002, kLeftover, "#"}},
        UriCase{"ab:/a b|c", Parsed{"", -1, "/a b|c", "", "ab:/a%20b|c"}, {}},
        UriCase{"ab:/%g1", {}, Failure{0x260002, kInvalid, ""}},
        UriCase{"ab://h%zz/", {}, Failure{0x260002, kInvalid, ""}},
        UriCase{"ab:/%ff", {}, Failure{0x260003, "Cannot convert the string while parsing URI.", ""}},
        UriCase{"ab://%41", Parsed{"A", -1, "", "", "ab://A"}, {}}, UriCase{"ab:", Parsed{"", -1, "", "", "ab:"}, {}},
        UriCase{"ab:///p", Parsed{"", -1, "/p", "", "ab:/p"}, {}},
        UriCase{"ab:/p?x/y?z#f/g?h", Parsed{"", -1, "/p", "x/y?z", "ab:/p?x/y?z#f/g?h"}, {}},
        UriCase{"ab://h/\xC3\xA9", Parsed{"h", -1, "/\xC3\xA9", "", "ab://h/%c3%a9"}, {}},
        UriCase{"\xC3\xA9x:y", Parsed{"", -1, "\xC3\xA9x:y", "", "file:%c3%a9x:y"}, {}}));

// The grammar on its own, without the path rules in front of it.
struct LexerCase {
  std::string input;
  bool matches;
  // In a case with matches false, these and the fields below are fillers that are not compared.
  std::string scheme, username, host;
  int port;
  std::string path;
};

class LexerTable : public testing::TestWithParam<LexerCase> {};

TEST_P(LexerTable, RecordsParts) {
  const LexerCase& c = GetParam();
  // The lexer reads the bytes from a stream here, not through UriLexerInput, and it is given no
  // 16-bit units.
  std::istringstream in(c.input);
  URIParser lexer(in);
  lexer.Init();
  if (!c.matches) {
    EXPECT_THROW(lexer.mURI(false), antlr::ANTLRException) << c.input;
    return;
  }
  // Returning without an exception means only that a prefix matched; this test does not look at
  // where the rule stopped.
  lexer.mURI(false);
  EXPECT_EQ(N(lexer.scheme), c.scheme);
  EXPECT_EQ(N(lexer.username), c.username);
  EXPECT_EQ(N(lexer.host), c.host);
  EXPECT_EQ(lexer.port, c.port);
  EXPECT_EQ(N(lexer.path), c.path);
}

INSTANTIATE_TEST_SUITE_P(Grammar, LexerTable,
                         testing::Values(LexerCase{"ab:", true, "ab", "", "", -1, ""},
                                         LexerCase{"a:", false, "", "", "", -1, ""},
                                         LexerCase{"1ab:", false, "", "", "", -1, ""},
                                         LexerCase{"\xC3\xA9_b:x", true, "\xC3\xA9_b", "", "", -1, "x"},
                                         LexerCase{"ab//h", false, "", "", "", -1, ""},
                                         LexerCase{"AB://SRV/P", true, "ab", "", "srv", -1, "/P"},
                                         LexerCase{"ab://u:pw@h:80/", true, "ab", "u", "h", 80, "/"},
                                         LexerCase{"ab://u%3Ax@h", true, "ab", "u:x", "h", -1, ""},
                                         LexerCase{"ab://h:80", true, "ab", "", "h", 80, ""},
                                         LexerCase{"ab:/%2f", true, "ab", "", "", -1, "//"}));

TEST(UriLexer, TokenTypesAreFixed) {
  // 4 is the first number the ANTLR runtime leaves to a grammar's own tokens.
  EXPECT_EQ(URIParserTokenTypes::URI, 4);
  EXPECT_EQ(URIParserTokenTypes::PCHAR, 33);
  EXPECT_EQ(URIParserTokenTypes::HOST, 63);
}

TEST(UriLexer, NextTokenRunsTheUriRule) {
  std::istringstream in("ab:x");
  URIParser lexer(in);
  lexer.Init();
  const antlr::RefToken uri = lexer.nextToken();
  EXPECT_EQ(uri->getType(), URIParserTokenTypes::URI);
  EXPECT_EQ(uri->getText(), "ab:x");
  // Once the input is used up, a further call gives the end-of-file token instead of an error.
  EXPECT_EQ(lexer.nextToken()->getType(), antlr::Token::EOF_TYPE);
}

// The error that printing throws, returned as a copy because the caught object ends with the
// handler; Success when printing works.
Common::Error ErrorOf(const Common::Uri& uri) {
  try {
    uri.AsString();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Success;
}

TEST(UriSetPath, RevalidatesThePrintedForm) {
  Common::Uri no_host(U("ab:x"));
  no_host.SetPath(U("//x"));
  const Common::Error e = ErrorOf(no_host);
  EXPECT_EQ(e.Code(), 0x260004u);
  EXPECT_EQ(N(e.Text()), "Incorrect URI component has been specified.");
  EXPECT_EQ(N(e.GetWString("string")), "//x");
  EXPECT_STREQ(e.Tag().function, "UnparseUri");

  Common::Uri with_host(U("ab://h/old"));
  with_host.SetPath(U("x y"));
  // With a host in front, a "/" is put before the path in print only; Path still returns "x y"
  // afterwards.
  EXPECT_EQ(N(with_host.AsString()), "ab://h/x%20y");
  EXPECT_EQ(N(with_host.Path()), "x y");
}

TEST(UriMove, SourceIsEmptyAndFailsToPrint) {
  Common::Uri target(U("ab://t"));
  Common::Uri source(U("ab://s/p?q"));
  target = std::move(source);
  EXPECT_EQ(N(target.AsString()), "ab://s/p?q");
  EXPECT_EQ(source.Port(), -1);
  // The flag stays set after the failed re-parse: the next call fails the same way.
  EXPECT_EQ(ErrorOf(source).Code(), 0x260001u);
  EXPECT_EQ(ErrorOf(source).Code(), 0x260001u);
  // A copy keeps the flag.
  const Common::Uri copy(source);
  EXPECT_EQ(ErrorOf(copy).Code(), 0x260001u);
}

TEST(UriErrors, ParseErrorCarriesTheLexerDescription) {
  try {
    Common::Uri uri(U("ab://[::1]/"));
    FAIL();
  } catch (const Common::Error& e) {
    // Only the presence of the lexer's description is checked, not its wording, which is why the
    // table leaves this field empty for such errors.
    EXPECT_NE(N(e.GetWString("string")), "(null)");
    EXPECT_STREQ(e.GetFieldList(), "string,$module");
    EXPECT_NE(N(Common::FormatErrorMessage(e)).find("URI is invalid."), std::string::npos);
  }
}

}  // namespace
