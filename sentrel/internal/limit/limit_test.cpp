/*
 * Runs Parse over a table of accepted and refused texts with a default of 100, which only the
 * empty text may return.
 */
#include "sentrel/internal/limit/limit.h"

#include <gtest/gtest.h>

namespace sentrel::limit {
namespace {

TEST(Limit, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  };
  // Both ends of the 64-bit range pass, and one past the upper end fails.
  const Case cases[] = {
      {"", true, 100},
      {"0", true, 0},
      {"-1", true, -1},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"x", false, 0},
      {"1;DROP TABLE x", false, 0},
      {" 1", false, 0},
      {"-", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text, 100);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The value is read only when there is one; a wrong outcome is already reported above.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(Parse("x", 1).error().Text(), "parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace sentrel::limit
