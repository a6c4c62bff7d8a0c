/*
 * Feeds JSON texts to Decode and checks which are accepted, what the fields then hold, and which
 * make the whole call fail. The structs cover one field of each kind, and the Fields
 * specializations pair JSON keys with their members. Those stand outside the unnamed namespace
 * because a template can only be specialized in a namespace that encloses it.
 */
#include "sentrel/internal/jsonx/decode.h"

#include <gtest/gtest.h>

namespace sentrel::jsonx {
namespace {

struct Inner {
  std::string role;
};
struct Outer {
  std::string name;
  int count = 0;
  bool on = false;
  double ratio = 0;
  std::vector<Inner> scope;
  std::optional<int64_t> maybe;
  std::map<std::string, int> tags;
  std::string untouched = "keep";
};

}  // namespace

template <>
struct Fields<Inner> {
  static constexpr auto list = std::make_tuple(F("role", &Inner::role));
};
template <>
struct Fields<Outer> {
  static constexpr auto list = std::make_tuple(
      F("name", &Outer::name), F("count", &Outer::count), F("on", &Outer::on), F("ratio", &Outer::ratio),
      F("scope", &Outer::scope), F("maybe", &Outer::maybe), F("tags", &Outer::tags), F("untouched", &Outer::untouched));
};

namespace {

TEST(Decode, RulesOfTheService) {
  auto o = Decode<Outer>(R"({"NAME":"a","name":"b","Count":3,"on":true,"ratio":1,
      "scope":[{"ROLE":"admin"},{}],"maybe":null,"tags":{"x":1},"unknown":[1,2],"untouched":null})");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->name, "b");  // the exact key wins over the folded one
  EXPECT_EQ(o->count, 3);
  EXPECT_TRUE(o->on);
  EXPECT_EQ(o->ratio, 1.0);
  ASSERT_EQ(o->scope.size(), 2u);
  EXPECT_EQ(o->scope[0].role, "admin");
  EXPECT_FALSE(o->maybe);
  EXPECT_EQ(o->tags.at("x"), 1);
  EXPECT_EQ(o->untouched, "keep");  // null leaves the field as it is

  // A top-level null succeeds too and leaves a default-built Outer.
  auto n = Decode<Outer>("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "");
}

TEST(Decode, FailuresFailTheWholeDecode) {
  // Each text breaks one rule: empty or cut-off input, a wrong type at the top, in a nested
  // element or in a map value, a fraction for an int, or 2^32, which a 32-bit int cannot hold.
  const char* bad[] = {
      "",
      "{",
      R"({"count":"3"})",
      R"({"count":1.5})",
      R"({"count":4294967296})",
      R"({"name":5})",
      R"({"on":1})",
      R"({"scope":{}})",
      R"({"scope":[{"role":1}]})",
      R"([])",
      R"("text")",
      R"({"tags":{"x":"y"}})",
  };
  for (const char* b : bad) EXPECT_FALSE(Decode<Outer>(b)) << b;
  auto units = Decode<std::vector<Inner>>(R"([{"role":"a"},{"role":"b"}])");
  ASSERT_TRUE(units);
  EXPECT_EQ(units->size(), 2u);
  EXPECT_EQ(Decode<Outer>(R"({"count":"3"})").error().Text(),
            "json: cannot unmarshal string into field count of type integer");
}

}  // namespace
}  // namespace sentrel::jsonx
