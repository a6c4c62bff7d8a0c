/*
 * Decodes a one-field struct from JSON bodies to check which time texts the reader accepts.
 * Accepted ones are formatted again and compared as text, so one table covers both outcomes, with
 * a null rfc marking a refusal.
 */
#include "sentrel/internal/jsonx/time.h"

#include <gtest/gtest.h>

namespace sentrel::jsonx {
namespace {

struct Stamped {
  clock::Time at;
};

}  // namespace

template <>
struct Fields<Stamped> {
  static constexpr auto list = std::make_tuple(F("at", &Stamped::at));
};

namespace {

TEST(JsonTime, RFC3339TextsWithTheirZoneAndNothingElse) {
  struct Case {
    const char* body;
    const char* rfc;  // nullptr: refused
  };
  const Case cases[] = {
      {R"({"at":"2024-05-01T10:00:00Z"})", "2024-05-01T10:00:00Z"},
      {R"({"at":"2024-05-01T10:00:00.5Z"})", "2024-05-01T10:00:00.5Z"},
      {R"({"at":"2024-05-01T12:00:00+02:00"})", "2024-05-01T12:00:00+02:00"},
      {R"({"at":"2024-05-01t10:00:00z"})", "2024-05-01T10:00:00Z"},
      {R"({"at":"2024-05-01T10:00:00"})", nullptr},   // no zone
      {R"({"at":"2024-05-01 10:00:00Z"})", nullptr},  // a blank for the T
      {R"({"at":"2024-01-01"})", nullptr},
      {R"({"at":5})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Decode<Stamped>(c.body);
    if (!c.rfc) {
      EXPECT_FALSE(r.ok());
      // A refused body has no value, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Comparing text also checks the offset: 12:00:00+02:00 must come back as written, not as the
    // equal instant 10:00:00Z.
    EXPECT_EQ(clock::FormatRFC3339(r->at), c.rfc);
  }
  // A missing key or null leaves the zero time.
  auto none = Decode<Stamped>(R"({"at":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->at.IsZero());
}

}  // namespace
}  // namespace sentrel::jsonx
