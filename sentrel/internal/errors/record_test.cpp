/*
 * Pins the exact JSON text of error records, how they are read back, and how Err values chain.
 * Records are built by MakeError or field by field, then compared as whole strings, so key order
 * and omitted empty fields are part of what is checked. Reading goes through FromJSON, whose
 * failures come back as a false Result.
 */
#include "sentrel/internal/errors/record.h"

#include <gtest/gtest.h>

#include <climits>

namespace sentrel::errors {
namespace {

TEST(ErrorRecord, MakeErrorJSON) {
  EXPECT_EQ(MakeError("NoScanReports", "no reports").ToJSON(),
            R"({"domain":"Monitoring","code":"NoScanReports","reason":"NoScanReports","debug":{"msg":"no reports"}})");
  Err cause = Err::Wrap("query failed", Err::New("disk I/O error"));
  EXPECT_EQ(MakeError("DBError", "cannot read", cause).GetMessage(),
            "cannot read, error: query failed: disk I/O error");
  EXPECT_EQ(MakeError("X", "m").Text(), "Monitoring:X");
}

TEST(ErrorRecord, FieldOrderSortedMapsAndMessageMirror) {
  Error e;
  e.Domain = "D";
  e.Code = "C";
  e.Reason = "R";
  // Added as z then a, but written a first, because std::map iterates in key order; the mirrored
  // "msg" likewise lands before "trace".
  e.AddContext("z", 1);
  e.AddContext("a", "x");
  e.AddDebugInfo("trace", true);
  e.Message = "hello";
  e.KbLink = KBLinkInfo{"tag", "", "", 7, "", ""};
  EXPECT_EQ(
      e.ToJSON(),
      R"({"domain":"D","code":"C","reason":"R","context":{"a":"x","z":1},"kbLink":{"build":7,"lineTag":"tag"},"debug":{"msg":"hello","trace":true},"message":"hello"})");
}

TEST(ErrorRecord, ReadBack) {
  auto e = Error::FromJSON(R"({"domain":"X","code":"Y","debug":{"msg":"Z"},"extra":1})");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Message, "Z");
  EXPECT_EQ(e->Reason, "");
  // Not the input again: the unknown "extra" is dropped, the empty reason is written as the code,
  // and the Message filled from debug "msg" now appears too.
  EXPECT_EQ(e->ToJSON(), R"({"domain":"X","code":"Y","reason":"Y","debug":{"msg":"Z"},"message":"Z"})");
  auto n = Error::FromJSON(R"({"domain":"X","code":"Y","debug":{"msg":5}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->GetMessage(), "");
  EXPECT_EQ(n->Message, "");
  EXPECT_FALSE(Error::FromJSON(R"({"domain":5})"));
  EXPECT_FALSE(Error::FromJSON("not json"));
}

// A record's build number is read only when it is a whole number that fits; anything else
// fails the record, as a text there does.
TEST(ErrorRecord, BuildNumberMustBeAnIntegerInRange) {
  struct Case {
    const char* build;
    bool ok;
    long long want;
  };
  // 9223372036854775808 is one past LLONG_MAX, and 18446744073709551615 would turn into -1 if
  // merely cast to a signed 64-bit type. 12.0 is whole but parses as a floating-point value, so it
  // fails; null leaves Build at its default 0.
  const Case cases[] = {
      {"12", true, 12},
      {"-5", true, -5},
      {"9223372036854775807", true, LLONG_MAX},
      {"-9223372036854775808", true, LLONG_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"377777777777777777777777777777777777777777", false, 0},
      {"1.5", false, 0},
      {"12.0", false, 0},
      {"3e41", false, 0},
      {"\"7\"", false, 0},
      {"null", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    auto e =
        Error::FromJSON(std::string(R"({"domain":"D","code":"C","kbLink":{"lineTag":"t","build":)") + c.build + "}}");
    ASSERT_EQ(bool(e), c.ok);
    if (c.ok) {
      ASSERT_TRUE(e->KbLink);
      EXPECT_EQ(e->KbLink->Build, c.want);
      EXPECT_EQ(e->KbLink->LineTag, "t");
    }
  }
}

TEST(ErrorRecord, InvalidUTF8FailsToEncode) {
  // The space after \xff ends the hex escape; a "b" directly behind it would be read as another
  // hex digit.
  Error e = MakeError("C", "bad \xff byte");
  EXPECT_THROW(e.ToJSON(), nlohmann::json::exception);
}

TEST(ErrValue, WrapUnwrapIsAndRecord) {
  Err base = Err::New("no such file");
  Err wrapped = Wrapf(Err::Wrap("unable to load config", base), "failed to init {}", "config");
  EXPECT_EQ(wrapped.Text(), "failed to init config: unable to load config: no such file");
  EXPECT_TRUE(wrapped.Is(base));
  // Equal text is not enough for Is: this error was made separately from base.
  EXPECT_FALSE(wrapped.Is(Err::New("no such file")));
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), base);
  EXPECT_EQ(Err::Wrap("outer", Err()).Text(), "outer");
  Err rec = Err::Wrap("agent said", Err::FromRecord(MakeError("Denied", "no")));
  ASSERT_NE(rec.AsRecord(), nullptr);
  EXPECT_EQ(rec.AsRecord()->Code, "Denied");
  EXPECT_EQ(rec.Text(), "agent said: Monitoring:Denied");
  EXPECT_TRUE(Err().ok());
}

}  // namespace
}  // namespace sentrel::errors
