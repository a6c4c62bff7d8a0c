/*
 * Checks the codec from both sides: written XML is compared with exact expected text, and literal
 * documents are parsed and read through the typed accessors. Round trips tie the two directions
 * together. Tables of malformed documents and base64 texts pin down what is refused and with which
 * fault code. The tests share no state, only the helper that wraps a value into a response.
 */
#include "xml_rpc/value/value.h"

#include <gtest/gtest.h>

namespace XmlRpc {
namespace {

// The indentation and line breaks are deliberate: whitespace is kept while reading, so each use
// also proves that blanks around single elements are tolerated. The newline at the end exercises
// the trimming after the root.
std::string Response(const std::string& value) {
  return "<?xml version=\"1.0\"?>\n<methodResponse>\n <params>\n  <param>\n   " + value +
         "\n  </param>\n </params>\n</methodResponse>\n";
}

TEST(XmlRpcValue, CallIsWrittenWithoutIndentationAndPreEncodedBase64Verbatim) {
  MethodCall call("CreateAccountCertificate");
  // Not canonical base64 on purpose: pre-encoded text is never decoded and encoded again.
  call.addParam(Value::Base64Encoded("QUJD\nRA=="));
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end. The 0xFF byte covers sign extension in the encoder.
  call.addParam(Value::Base64(std::string("\x00\xff\x10", 3)));
  call.addParam(Value::String("a<b&c"));
  // Given in reverse order; the expected text has alpha first because the struct sorts its names.
  call.addParam(Value::MakeStruct({{"zeta", Value::Int(-5)}, {"alpha", Value::Boolean(true)}}));
  EXPECT_EQ(call.getXml(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<methodCall><methodName>"
            "CreateAccountCertificate</methodName><params>"
            "<param><value><base64>QUJD\nRA==</base64></value></param>"
            "<param><value><base64>AP8Q</base64></value></param>"
            "<param><value><string>a&lt;b&amp;c</string></value></param>"
            "<param><value><struct><member><name>alpha</name><value><boolean>1</boolean></value>"
            "</member><member><name>zeta</name><value><i4>-5</i4></value></member></struct>"
            "</value></param></params></methodCall>");
}

TEST(XmlRpcValue, ResponseValuesOfEveryType) {
  const MethodResponse r =
      ParseMethodResponse(Response("<value><struct>"
                                   "<member><name>s</name><value><string>  two  blanks </string></value></member>"
                                   "<member><name>bare</name><value>untyped text</value></member>"
                                   "<member><name>i</name><value><int> -2147483648 </int></value></member>"
                                   "<member><name>i4</name><value><i4>2147483647</i4></value></member>"
                                   "<member><name>b</name><value><boolean>0</boolean></value></member>"
                                   "<member><name>d</name><value><double>1.5</double></value></member>"
                                   "<member><name>t</name><value><dateTime.iso8601>20240101T00:00:00</dateTime.iso8601>"
                                   "</value></member>"
                                   "<member><name>bin</name><value><base64>AP8Q\n</base64></value></member>"
                                   "<member><name>list</name><value><array><data><value><i4>1</i4></value>"
                                   "<value><string>x</string></value></data></array></value></member>"
                                   "<member><name>amp</name><value><string>&lt;&amp;&#x41;</string></value></member>"
                                   "</struct></value>"));
  ASSERT_TRUE(r.isOK());
  const Value& v = r.getResult();
  // Blanks inside a string are data and must survive, whereas those around the int below are
  // dropped.
  EXPECT_EQ(v.member("s").asString(), "  two  blanks ");
  EXPECT_EQ(v.member("bare").asString(), "untyped text");
  // The lowest int is the edge case of ParseInt: its digits exceed the largest int32 until the
  // minus is applied.
  EXPECT_EQ(v.member("i").asInt(), INT32_MIN);
  EXPECT_EQ(v.member("i4").asInt(), INT32_MAX);
  EXPECT_FALSE(v.member("b").asBoolean());
  EXPECT_EQ(v.member("d").asDouble(), 1.5);
  EXPECT_EQ(v.member("t").asDateTime(), "20240101T00:00:00");
  // The line break inside the element is skipped by the decoder.
  EXPECT_EQ(v.member("bin").asBytes(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(v.member("list").asArray().size(), 2u);
  // Entities and the character reference for A arrive resolved.
  EXPECT_EQ(v.member("amp").asString(), "<&A");
  // Members come in byte order of their names.
  std::string order;
  for (const auto& [name, member] : v.asStruct()) order += name + ",";
  // A name that is a prefix of another sorts before it: b before bare, i before i4.
  EXPECT_EQ(order, "amp,b,bare,bin,d,i,i4,list,s,t,");
}

TEST(XmlRpcValue, FaultIsAStruct) {
  // Has no XML declaration, so the very first tag must be recognized as the root.
  const MethodResponse r = ParseMethodResponse(
      "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>22</int>"
      "</value></member><member><name>faultString</name><value><string>limit</string></value>"
      "</member></struct></value></fault></methodResponse>");
  EXPECT_FALSE(r.isOK());
  EXPECT_EQ(r.getResult().member("faultCode").asInt(), 22);
  EXPECT_EQ(r.getResult().member("faultString").asString(), "limit");
  // Written and read back alike.
  const MethodResponse again = ParseMethodResponse(MethodResponse::Fault(7, "x&y").getXml());
  EXPECT_FALSE(again.isOK());
  // The ampersand is escaped in writing and resolved in reading.
  EXPECT_EQ(again.getResult().member("faultString").asString(), "x&y");
}

TEST(XmlRpcValue, TypeMismatchThrowsTypeException) {
  const Value v = Value::Int(3);
  EXPECT_THROW((void)v.asString(), TypeException);
  EXPECT_THROW((void)v.asStruct(), TypeException);
  // The type is right here but the member is missing, which raises the same exception.
  EXPECT_THROW((void)Value::MakeStruct().member("x"), TypeException);
  // One symbol cannot complete a group of four, so decoding fails although the type matches.
  EXPECT_THROW((void)Value::Base64Encoded("A").asBytes(), TypeException);
  try {
    (void)Value::String("s").asArray();
    // Reached only when nothing was thrown. The explicit try block is there because the fault code
    // is examined too.
    FAIL();
  } catch (const TypeException& e) {
    EXPECT_EQ(e.getFaultCode(), TypeMismatchError);
  }
}

TEST(XmlRpcValue, CallRoundTripKeepsEveryValue) {
  MethodCall call("M");
  call.addParam(Value::Base64Encoded("Y2xpZW50"));
  // Nests a struct in an array and includes an empty string, which must come back as a string.
  // -0.25 is exact in binary, so its text is short and stable.
  call.addParam(Value::MakeArray(
      {Value::Double(-0.25), Value::DateTime("19980717T14:08:55"), Value::MakeStruct({{"k", Value::String("")}})}));
  const MethodCall read = ParseMethodCall(call.getXml());
  EXPECT_EQ(read.getMethodName(), "M");
  // Fatal on mismatch, since the next lines index into the list.
  ASSERT_EQ(read.params().size(), 2u);
  EXPECT_EQ(read.params()[0].asBase64Text(), "Y2xpZW50");
  // Value has no equality operator, so the written forms are compared instead.
  EXPECT_EQ(read.params()[1].toXml(), call.params()[1].toXml());
}

// One malformed text and the fault code its exception must carry.
struct BadDocument {
  const char* text;
  int fault;
};

TEST(XmlRpcValue, MalformedDocumentsThrowTheirFaultCode) {
  // The first three fail while the text is turned into a tree; the rest are well-formed and fail
  // on structure or content. 2147483648 is one above the int range and passes the check inside the
  // digit loop, so it tests the final one.
  const BadDocument cases[] = {
      {"", NotWellformedError},
      {"not xml at all", NotWellformedError},
      {"<methodResponse><params>", NotWellformedError},
      {"<methodCall/>", InvalidXmlRpcError},
      {"<methodResponse/>", InvalidXmlRpcError},
      {"<methodResponse><params><param><value><i4>12x</i4></value></param></params>"
       "</methodResponse>",
       InvalidXmlRpcError},
      {"<methodResponse><params><param><value><i4>2147483648</i4></value></param></params>"
       "</methodResponse>",
       InvalidXmlRpcError},
      {"<methodResponse><params><param><value><boolean>2</boolean></value></param></params>"
       "</methodResponse>",
       InvalidXmlRpcError},
      {"<methodResponse><params><param><value><nil/></value></param></params>"
       "</methodResponse>",
       InvalidXmlRpcError},
      {"<methodResponse><params><param><value><i4>1</i4><i4>2</i4></value></param></params>"
       "</methodResponse>",
       InvalidXmlRpcError},
      {"<methodResponse><fault><value><string>no struct</string></value></fault>"
       "</methodResponse>",
       InvalidXmlRpcError},
      {"<methodResponse><params><param><value><struct><member><value>1</value></member>"
       "</struct></value></param></params></methodResponse>",
       InvalidXmlRpcError},
  };
  for (const BadDocument& c : cases) {
    // TypeException derives from Exception, so its handler must stand first. A reading error may
    // not surface as a type error, and the general handler alone would hide the difference.
    try {
      (void)ParseMethodResponse(c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const TypeException&) {
      ADD_FAILURE() << "type exception for " << c.text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.getFaultCode(), c.fault) << c.text;
    }
  }
}

TEST(XmlRpcValue, DeepNestingIsRefusedNotOverflowed) {
  std::string deep;
  // Each round opens three elements and none is closed, which leaves 15000 open. The test accepts
  // any Exception and does not pin the code; running out of stack would end the whole test
  // program.
  for (int i = 0; i < 5000; ++i) deep += "<value><array><data>";
  EXPECT_THROW((void)ParseMethodResponse(Response(deep)), Exception);
}

// The bytes are compared only when decoding is expected to succeed.
struct Base64Case {
  const char* text;
  bool ok;
  const char* bytes;
};

TEST(XmlRpcValue, Base64Decoding) {
  // The refused texts cover an incomplete group, padding in the second place, data after a padded
  // group, a symbol after padding and a character outside the alphabet.
  const Base64Case cases[] = {
      {"", true, ""},        {"QQ==", true, "A"},        {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"}, {"QU\r\nJD ", true, "ABC"}, {"QUJ", false, ""},
      {"Q===", false, ""},   {"QQ==QUJD", false, ""},    {"QU=D", false, ""},
      {"QU*D", false, ""},
  };
  for (const Base64Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(DecodeBase64(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  // Lengths zero to four cover every remainder of the encoder: none, one and two bytes, then a
  // full group alone and a full group followed by one byte.
  for (const std::string raw : {"", "a", "ab", "abc", "abcd"}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(raw), back));
    EXPECT_EQ(back, raw);
  }
}

}  // namespace
}  // namespace XmlRpc
