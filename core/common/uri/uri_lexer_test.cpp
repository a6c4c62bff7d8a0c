// The lexer generated from URIParser.g and the parse around it against the reference lexer and
// the parse they replaced (testing/reference_uri.h): the same parts, the same stopping point, the same errors
// with the same descriptions, for a table of texts, for every short text over the characters the
// grammar treats apart, and for many random ones; and each rule run alone against the reference's.
#include "core/common/uri/uri_lexer.h"

#include <gtest/gtest.h>

#include <antlr/ANTLRException.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/common/uri/URIParser.hpp"
#include "core/common/uri/testing/ReferenceURIParser.hpp"
#include "core/common/uri/testing/reference_uri.h"
#include "core/common/uri/uri.h"
#include "core/common/uri/uri_lexer_input.h"

namespace {

using Common::String;

String Wide(const std::string& utf8) {
  String text;
  Common::ConvertFromUtf8(text, utf8.data(), utf8.size());
  return text;
}

std::string ParsedByUs(const String& text) {
  Mutex mutex;
  return UriTesting::ParseOutcome([&] { return UriImpl::ParseUri(mutex, text); });
}

std::string ParsedByReference(const String& text) {
  return UriTesting::ParseOutcome([&] { return UriTesting::ReferenceParseUri(text); });
}

std::string LexedByUs(const std::string& bytes) {
  return UriTesting::LexOutcome([&](UriImpl::UriParts& parts) {
    return UriImpl::LexUri(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), parts);
  });
}

// The same bytes as 16-bit units, the form ParseUri hands over for ASCII texts.
std::string LexedByUsAsUnits(const std::string& bytes) {
  const String units(reinterpret_cast<const unsigned char*>(bytes.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size());
  return UriTesting::LexOutcome(
      [&](UriImpl::UriParts& parts) { return UriImpl::LexUri(units.data(), units.size(), parts); });
}

std::string LexedByReference(const std::string& bytes) {
  return UriTesting::LexOutcome([&](UriImpl::UriParts& parts) { return UriTesting::ReferenceLexUri(bytes, parts); });
}

bool IsAscii(const std::string& bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == 0) return false;
  }
  return true;
}

// Both levels for one text: the whole parse on its UTF-8 reading, the lexer alone on its bytes.
void ExpectAgreement(const std::string& bytes) {
  const String text = Wide(bytes);
  EXPECT_EQ(ParsedByUs(text), ParsedByReference(text)) << "parse of \"" << bytes << '"';
  const std::string reference = LexedByReference(bytes);
  EXPECT_EQ(LexedByUs(bytes), reference) << "lexer on \"" << bytes << '"';
  if (IsAscii(bytes)) {
    EXPECT_EQ(LexedByUsAsUnits(bytes), reference) << "lexer on the units of \"" << bytes << '"';
  }
}

class Agreement : public testing::TestWithParam<std::string> {};

TEST_P(Agreement, SameAsTheGeneratedLexer) { ExpectAgreement(GetParam()); }

// Each choice of the grammar and of the forms in front of it, and each error the generated
// lexer gave, with the character it names at the start, inside and at the end of the input.
INSTANTIATE_TEST_SUITE_P(
    Uri, Agreement,
    testing::Values(
        // the forms: paths, escaped addresses, texts as they are
        "", "/", "/Users/me/a b.txt", "//server/share/x", "\\\\server\\share", "C:\\dir\\f.txt", "x", "ab", "dir/file",
        "dir_a:b", "SMB://Host/Share/a&b", "ftp://h/100%25 done", "nfs://h/a b", "Ftp://u@h/%zz", "smb://h/\xC3\xA9",
        "\xC3\xA9x:y", std::string("ab:x\0y", 6), std::string("ab://h/\0x", 9),
        // scheme
        "a:", "1ab:", "ab", "ab;", "\xC3\xA9_b:x", "AB+.-_9:x", "ab//h", "_a:b",
        // hierarchical part
        "ab:", "ab:x", "ab:/", "ab:/x/y", "ab:\\x", "ab:x/y\\z", "ab://", "ab:///p", "ab:\\\\h\\p", "ab:/\\h",
        "ab:\\/h/p",
        // user information
        "ab://u@h", "ab://@h", "ab://u:p@h:80/", "ab://u:p:q@h", "ab://u%3Ax@h", "ab://u%3@h", "ab://u%zz@h",
        "ab://u^@h", "ab://u@h@i", "ab://U%41@H", "ab://u%ff@h", "ab://%ff:pw@h",
        // host
        "ab://h", "ab://H%41/x", "ab://1.2.3.4", "ab://01.2.3.004", "ab://1.2.3.400", "ab://1.2.3.4x", "ab://1.2.3.4.5",
        "ab://1.2.3", "ab://1.2.3.", "ab://1.2.3.25", "ab://299.", "ab://255.255.255.255", "ab://1.2.3.255x",
        "ab://1.2.3.256x", "ab://256.1.1.1x", "ab://256.1.1.1", "ab://1234.1.1.1", "ab://1..2.3", "ab://[]", "ab://[]x",
        "ab://[::1]/", "ab://[", "ab://h%zz/", "ab://h%4", "ab://%", "ab://%ff", "ab://h%41", "ab://\xC3\xA9",
        "ab://h\x01",
        // port
        "ab://h:", "ab://h:80", "ab://h:x", "ab://host:8a", "ab://h:99999999999/", "ab://h:0080/p", "ab://h:2147483647",
        "ab://h:2147483648",
        // path, query, fragment
        "ab:/a b|c", "ab:/%2f", "ab:/%g1", "ab:/%", "ab:/%4", "ab:/%ff", "ab:/x%c3%a9", "ab:/p?x/y?z#f/g?h",
        "ab:/p#a#b", "ab:?", "ab:#", "ab:?%", "ab:#%0g", "ab:?q%zz", "ab:/h/x^y", "ab:/x\x7F", "ab:?\xC3\xA9#\xC3\xA9",
        "ab:/p?a=1&b=2", "ab:x@y:z", "ab:/a/%00b", "ab:?%00#%00"));

// Every text of up to three characters over the characters that the grammar treats apart,
// behind prefixes that bring the lexer to each of its rules.
std::vector<std::string> ShortTexts() {
  const std::string alphabet = std::string("aZ019.:/\\@%fG[]?# ^_") + "\xC3";
  const std::vector<std::string> prefixes = {"",          "ab:",       "ab:/",        "ab://",
                                             "ab://u:p@", "ab://1.2.", "ab://1.2.3.", "ab://1.2.3.25",
                                             "ab://299.", "ab://h:",   "ab://h/p?",   "ftp://"};
  std::vector<std::string> suffixes = {""};
  for (size_t length = 1, from = 0; length <= 3; ++length) {
    const size_t to = suffixes.size();
    for (size_t i = from; i < to; ++i) {
      for (const char c : alphabet) suffixes.push_back(suffixes[i] + c);
    }
    from = to;
  }
  std::vector<std::string> texts;
  for (const std::string& prefix : prefixes) {
    for (const std::string& suffix : suffixes) texts.push_back(prefix + suffix);
  }
  return texts;
}

TEST(AgreementEverywhere, EveryShortTextAfterEachRule) {
  for (const std::string& text : ShortTexts()) {
    ExpectAgreement(text);
    if (HasFailure()) return;  // the first difference says enough
  }
}

// One rule run alone from character skip of a text, asking for its token: where it stopped and
// the type of its token, or the lexer's error description; then the parts it recorded, or the
// error a recorded part raised. The token's text and the end are passed out as well.
struct RuleRun {
  std::string outcome;
  size_t end = 0;
  std::string token_text;
};

template <typename Lexer>
RuleRun RunRule(void (Lexer::*rule)(bool), int type, const std::string& bytes, size_t skip) {
  UriLexerInput input(bytes);
  Lexer lexer(input);
  if constexpr (requires { lexer.SetBytes(&input); }) lexer.SetBytes(&input);
  lexer.Init();
  for (size_t i = 0; i < skip; ++i) lexer.consume();
  RuleRun run;
  std::string status;
  const std::string parts = UriTesting::ParseOutcome([&] {
    try {
      (lexer.*rule)(true);
      const antlr::RefToken token = lexer.getTokenObject();
      run.end = input.Position();
      status = "end=" + std::to_string(run.end) +
               (token && token->getType() == type ? " token of its type" : " no token of its type");
      if (token) run.token_text = token->getText();
    } catch (const antlr::ANTLRException& e) {
      status = "refused: " + e.toString();
    }
    return UriImpl::UriParts{lexer.scheme, lexer.username, lexer.host,    lexer.port,
                             lexer.path,   lexer.query,    lexer.fragment};
  });
  run.outcome = status + " " + parts;
  return run;
}

struct Rule {
  const char* name;
  void (URIParser::*ours)(bool);
  void (ReferenceURIParser::*reference)(bool);
  int type;
};

// The rule's name where a test names its parameter.
void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.name; }

class RuleAgreement : public testing::TestWithParam<Rule> {};

// Each rule is an entry of its own: run alone, the production rule matches, stops, records and
// fails as the reference rule does, and its token carries the text it matched.
TEST_P(RuleAgreement, SameAsTheReferenceRule) {
  const Rule& rule = GetParam();
  auto expect_agreement = [&](const std::string& text, size_t skip) {
    const RuleRun ours = RunRule(rule.ours, rule.type, text, skip);
    EXPECT_EQ(ours.outcome, RunRule(rule.reference, rule.type, text, skip).outcome)
        << rule.name << " from " << skip << " on \"" << text << '"';
    if (ours.outcome.starts_with("end=")) {
      EXPECT_EQ(ours.token_text, text.substr(skip, ours.end - skip))
          << rule.name << " from " << skip << " on \"" << text << '"';
    }
  };
  for (const std::string& text : ShortTexts()) {
    expect_agreement(text, 0);
    // From inside a text too: positions in errors and parts count from the start of the input.
    if (text.size() <= 3 && !text.empty()) expect_agreement(text, 1);
    if (HasFailure()) return;  // the first difference says enough
  }
}

// The rules of the grammar, top down.
// clang-format off
#define URI_RULES(X)                                                                                            \
  X(URI) X(SCHEME) X(HIER_PART) X(AUTHORITY) X(USERINFO) X(USERNAME) X(USERPASSWORD) X(AUTHORITY_HOST) X(HOST)   \
  X(IPV4_ADDRESS) X(DEC_OCTET) X(DIGIT3) X(DIGIT2) X(IP_LITERAL) X(REG_NAME) X(PORT) X(PATH_ABEMPTY)            \
  X(PATH_ABSOLUTE) X(PATH_ROOTLESS) X(SEGMENT) X(SEGMENT_NZ) X(PCHAR) X(QUERY) X(FRAGMENT) X(PCT_ENCODED)      \
  X(SUB_DELIMS) X(UNRESERVED) X(SYMBOL) X(SLASH) X(ALPHA) X(HEXDIGIT)
// clang-format on

// The tool makes the entries of rules that are not tokens protected: opened here for the table.
template <typename Lexer>
struct OpenRules : Lexer {
#define URI_OPEN_RULE(name) using Lexer::m##name;
  URI_RULES(URI_OPEN_RULE)
#undef URI_OPEN_RULE
};

#define URI_RULE(name) \
  Rule{#name, &OpenRules<URIParser>::m##name, &OpenRules<ReferenceURIParser>::m##name, URIParserTokenTypes::name},

INSTANTIATE_TEST_SUITE_P(EveryRule, RuleAgreement, testing::ValuesIn(std::vector<Rule>{URI_RULES(URI_RULE)}),
                         [](const testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

// Longer random texts, weighted towards the characters that matter; the same every run.
TEST(AgreementEverywhere, RandomTexts) {
  const std::string alphabet =
      std::string("aAzZ0123456789.....:::///\\@@%%%%%fFcC[]??##  ^_~|&=+;!$") + "\x01\x7F\x80\xC3\xA9\xFF";
  const std::vector<std::string> prefixes = {"ab://", "ab:", "HTTP://", "ftp://", "/", "", "ab://u@"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = prefixes[next() % prefixes.size()];
    const size_t length = next() % 24;
    for (size_t j = 0; j < length; ++j) text.push_back(alphabet[next() % alphabet.size()]);
    ExpectAgreement(text);
    if (HasFailure()) return;
  }
}

// The value callers hold takes the production parse's parts and errors.
TEST(AgreementEverywhere, UriValueCarriesTheParts) {
  const String text = Wide("HTTP://User:pw@Host%41:8443/a%20b?q=%2F#frag");
  const UriImpl::UriParts reference = UriTesting::ReferenceParseUri(text);
  const Common::Uri uri(text);
  EXPECT_EQ(uri.Host(), reference.host);
  EXPECT_EQ(uri.Port(), reference.port);
  EXPECT_EQ(uri.Path(), reference.path);
  EXPECT_EQ(uri.Query(), reference.query);
  EXPECT_EQ(Common::ToStdString(uri.AsString()), "http://User@hostA:8443/a%20b?q%3d/#frag");
}

}  // namespace
