/*
 * Checks the request text: digest format, parameter order, escaping, versions and the signature.
 * Most tests build a MethodCall and render it with a known secret passed in directly, then cut out
 * the elements they compare. The last one goes through CallAsXml, which reads the secret by
 * itself, and compares the whole text with a stored file.
 */
#include "xml_rpc/method_call.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "xml_rpc/testing/secret_file.h"

namespace {

using Ostro::Rpc::MethodCall;
using Ostro::Rpc::MethodCallParam;
using Ostro::Rpc::SendMd5Hash;
using Ostro::Rpc::SendPlain;

const std::string kSecret = XmlRpcTesting::kTestSecret;

// Passes the secret as an argument, so these tests do not depend on ReadSignSecret.
std::string Text(const MethodCall& call, Ostro::Rpc::EmptyParamsBehavior behavior = Ostro::Rpc::AlwaysWriteData) {
  return Ostro::Rpc::PrepareRpcRequestUtf8(call.GetAction(), call.GetParams(), call.GetVersion(), behavior, kSecret);
}

// The closing text is searched from the opening one onwards, so an earlier match is ignored. If
// the opening text is missing, the second search starts at npos and fails too, and the "<absent>"
// result shows up as a plain mismatch instead of an exception from substr.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t a = text.find(open);
  const size_t b = text.find(close, a);
  return a == std::string::npos || b == std::string::npos ? "<absent>"
                                                          : text.substr(a + open.size(), b - a - open.size());
}

TEST(RequestMessage, Md5DigestIsLowerCaseHexWithLeadingZeros) {
  EXPECT_EQ(Ostro::Rpc::GetMD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Ostro::Rpc::GetMD5Hash("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // A digest whose first byte is below 16 keeps its zero.
  EXPECT_EQ(Ostro::Rpc::GetMD5Hash("363"), "00411460f7c92d2124a67ea0f4cb5f85");
}

TEST(RequestMessage, ParametersGoInByteOrderOfNamesAndSignInThatOrder) {
  MethodCall call("GetAccountInfo", Ostro::Rpc::Version11);
  call.AddParam(MethodCallParam("ProductId", std::string("7"), SendPlain));
  call.AddParam(MethodCallParam("EmailAddress", std::string("u@example.org"), SendPlain));
  call.AddParam(MethodCallParam("DeviceId", std::string("dev"), SendPlain));
  call.AddParam(MethodCallParam("Password", std::string("pw"), SendMd5Hash));
  call.AddParam(MethodCallParam("ProductLocale", std::string("en"), SendPlain));
  call.AddParam(MethodCallParam("lower", std::string("l"), SendPlain));
  call.AddParam(MethodCallParam("Product", std::string("p"), SendPlain));
  const std::string text = Text(call);
  const std::string data = Between(text, "<Data>", "</Data>");
  const std::string hashed = Ostro::Rpc::GetMD5Hash("pw");
  EXPECT_EQ(data, "<DeviceId>dev</DeviceId>\n<EmailAddress>u@example.org</EmailAddress>\n<Password>" + hashed +
                      "</Password>\n<Product>p</Product>\n<ProductId>7</ProductId>\n"
                      "<ProductLocale>en</ProductLocale>\n<lower>l</lower>\n");
  // The password enters the signature as its digest, the same value that Data carries, and never
  // as "pw".
  EXPECT_EQ(Between(text, "<Sign>", "</Sign>"),
            Ostro::Rpc::GetMD5Hash(kSecret + "#GetAccountInfo#dev#u@example.org#" + hashed + "#p#7#en#l"));
}

TEST(RequestMessage, EmptyPlainValuesAreDroppedAndFirstOfANameWins) {
  MethodCall call("A", Ostro::Rpc::Version11);
  // Both values are empty, but only the plain one is dropped: the other is already the digest of
  // no bytes when AddParam looks at it.
  call.AddParam(MethodCallParam("DeviceId", std::string(), SendPlain));
  call.AddParam(MethodCallParam("Password", std::string(), SendMd5Hash));
  call.AddParam(MethodCallParam("X", std::string("first"), SendPlain));
  // The set compares names only, so this insert finds X present and leaves "first" in place.
  call.AddParam(MethodCallParam("X", std::string("second"), SendPlain));
  const std::string text = Text(call);
  EXPECT_EQ(text.find("DeviceId"), std::string::npos);
  EXPECT_NE(text.find("<Password>d41d8cd98f00b204e9800998ecf8427e</Password>"), std::string::npos);
  EXPECT_NE(text.find("<X>first</X>"), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
}

TEST(RequestMessage, ValuesAreEscapedInTextButSignedAsTheyAre) {
  MethodCall call("Do&Go", Ostro::Rpc::Version11);
  call.AddParam(MethodCallParam("V", std::string("a<b&c\"d>e'f"), SendPlain));
  const std::string text = Text(call);
  EXPECT_NE(text.find("<Action>Do&amp;Go</Action>\n"), std::string::npos);
  EXPECT_NE(text.find("<V>a&lt;b&amp;c&quot;d>e'f</V>\n"), std::string::npos);
  // The signature covers the action and the value before escaping; signing the escaped text would
  // give another digest for any value with &, < or a quote.
  EXPECT_EQ(Between(text, "<Sign>", "</Sign>"), Ostro::Rpc::GetMD5Hash(kSecret + "#Do&Go#a<b&c\"d>e'f"));
}

TEST(RequestMessage, UtfSixteenValuesGoOutAsUtfEight) {
  MethodCall call("A", Ostro::Rpc::Version11);
  // 0xF6 is above 0x7F, so it takes two bytes in UTF-8: the upper bits give 0xC3 and the lower six
  // give 0xB6. The final 0 ends the string.
  const unsigned short name[] = {'J', 0xF6, 'r', 'g', 0};
  call.AddParam(MethodCallParam("N", Common::String(name), SendPlain));
  EXPECT_NE(Text(call).find("<N>J\xC3\xB6rg</N>"), std::string::npos);
}

TEST(RequestMessage, VersionsAndEmptyData) {
  // The version is an int so that 7, which has no enumerator, can be tried; it falls back to the
  // 1.1 root. The enum has a fixed underlying type, so the cast is well defined.
  struct Case {
    int version;
    Ostro::Rpc::EmptyParamsBehavior behavior;
    const char* root;
    bool data;
  } cases[] = {
      {0, Ostro::Rpc::AlwaysWriteData, "<RequestRPC version=\"1.1\">\n", true},
      {1, Ostro::Rpc::AlwaysWriteData, "<RequestRPC version=\"3.0\">\n", true},
      {7, Ostro::Rpc::OmitEmptyData, "<RequestRPC version=\"1.1\">\n", false},
  };
  for (const Case& c : cases) {
    MethodCall call("Ping", static_cast<Ostro::Rpc::XmlRpcVersion>(c.version));
    const std::string text = Text(call, c.behavior);
    EXPECT_NE(text.find(c.root), std::string::npos) << c.version;
    // The search includes the footer, so it matches only an empty Data element that comes last.
    // With OmitEmptyData there must be no match.
    EXPECT_EQ(text.find("<Data></Data>\n</RequestRPC>\n") != std::string::npos, c.data) << c.version;
    // The same signature is expected in every case, since neither the version nor the behavior is
    // signed. With no parameters the signed text ends after the action.
    EXPECT_EQ(Between(text, "<Sign>", "</Sign>"), Ostro::Rpc::GetMD5Hash(kSecret + "#Ping"));
  }
}

// The whole text of one account action, byte for byte, as the service expects it.
TEST(RequestMessage, GoldenRequestTextOfAccountInfo) {
  // Must stay alive until CallAsXml has run, because the secret is read at that call and not when
  // the MethodCall is built.
  XmlRpcTesting::SecretFile secret;
  MethodCall call("GetAccountInfo", Ostro::Rpc::Version11);
  call.AddParam(MethodCallParam("EmailAddress", std::string("user@example.org"), SendPlain));
  call.AddParam(MethodCallParam("Password", std::string("correct horse"), SendMd5Hash));
  call.AddParam(MethodCallParam("ProductId", std::string("42"), SendPlain));
  call.AddParam(MethodCallParam("DeviceId", std::string("device-1"), SendPlain));
  call.AddParam(MethodCallParam("ProductLocale", std::string("en_US"), SendPlain));
  // Binary mode keeps line endings as stored; a translation would hide a difference in a
  // byte-for-byte comparison.
  std::ifstream golden(std::string(XML_RPC_TESTDATA) + "/get_account_info.request.xml", std::ios::binary);
  // Stops here if the file cannot be opened, rather than comparing with an empty text.
  ASSERT_TRUE(golden.good());
  std::stringstream expected;
  expected << golden.rdbuf();
  const Common::String wide = call.CallAsXml(Ostro::Rpc::AlwaysWriteData);
  EXPECT_EQ(Common::ToStdString(wide), expected.str());
  // Only the digest may show that the secret was used; the secret itself must not appear in the
  // request.
  EXPECT_EQ(Common::ToStdString(wide).find(XmlRpcTesting::kTestSecret), std::string::npos);
}

}  // namespace
