/*
 * Sends events through the process-wide dispatcher and records what arrives. Two callback sets and
 * two Logic objects append a Seen record to g_seen per delivery; the test checks that list and
 * clears it before the next event. The steps depend on their order: the cases with nobody
 * registered come first, since later registrations stay in force, and each event relies on the
 * sinks and the level set before it.
 */
#include "core/common/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Common::EventLevel;

// One delivery. The label tells the sink and the kind of callback apart; values that a callback
// does not receive or ignores are stored as 0 or empty.
struct Seen {
  std::string what;
  int level;
  unsigned int module;
  unsigned int code;
  Common::String text;
  std::string channel;
};

std::vector<Seen> g_seen;

// A null text is recorded as empty, because a string must not be built from a null pointer.
void TextA(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) {
  g_seen.push_back({"A", level, module, code, text ? Common::String(text) : Common::String(), ""});
}
void TextB(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) {
  g_seen.push_back({"B", level, module, code, text ? Common::String(text) : Common::String(), ""});
}
// The field count becomes part of the label, so two fields show up as B-fields2.
void FieldsB(EventLevel level, unsigned int module, unsigned int code, const unsigned short*, const EventField*,
             int count) {
  g_seen.push_back({"B-fields" + std::to_string(count), level, module, code, {}, ""});
}
// The code is stored whole with module 0, so 0x50007 can be told from the split 5 and 7 that a
// text callback gets.
void ErrorB(EventLevel level, const Common::Error& error) {
  g_seen.push_back({"B-error", level, 0, error.Code(), error.Text(), ""});
}

class Logic : public Common::TraceLogic {
 public:
  explicit Logic(bool filters) : filters_(filters) {}
  void Trace(const char* channel, EventLevel level, unsigned int module, unsigned int code,
             const unsigned short* text) override {
    g_seen.push_back(
        {filters_ ? "L" : "l", level, module, code, text ? text : Common::String(), channel ? channel : "(none)"});
  }
  void TraceWithFields(const char* channel, EventLevel level, unsigned int, unsigned int, const unsigned short*,
                       const EventField*, int count) override {
    g_seen.push_back({"L-fields" + std::to_string(count), level, 0, 0, {}, channel ? channel : ""});
  }
  void TraceError(const char* channel, EventLevel level, const Common::Error& error) override {
    g_seen.push_back({"L-error", level, 0, error.Code(), {}, channel ? channel : "(none)"});
  }
  // With true the logic also receives events below the global level and has to filter for itself;
  // with false the dispatcher holds them back.
  bool SupportsLevelFiltering() override { return filters_; }

 private:
  bool filters_;
};

std::string Order() {
  std::string out;
  for (const Seen& s : g_seen) out += s.what + " ";
  return out;
}

// One test walks the process-wide registration in order: it lives for the whole process.
TEST(Events, RegistrationLevelsAndDelivery) {
  const unsigned short text[] = {'t', 0};
  Common::Event(Common::EventLevelError, 1, 2, text);  // nobody registered: dropped
  EXPECT_TRUE(g_seen.empty());

  Common::AddEventFunc(nullptr, FieldsB, ErrorB);  // changes nothing
  Common::Event(Common::EventLevelError, 1, 2, text);
  EXPECT_TRUE(g_seen.empty());

  Logic filtering(true);
  Logic plain(false);
  Common::AddEventFunc(TextA, nullptr, nullptr);
  Common::AddEventFunc(TextB, nullptr, nullptr);
  Common::AddEventFunc(TextB, FieldsB, ErrorB);  // same key: one sink, new callbacks
  Common::AddTraceLogic(filtering);
  Common::AddTraceLogic(plain);
  Common::AddTraceLogic(plain);
  Common::SetTraceLevel(Common::EventLevelInformation);

  // Debug lies below the Information level just set, so TextA, TextB and plain are skipped while
  // the self-filtering logic still gets the event.
  Common::Event(Common::EventLevelDebug, 1, 2, text);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].what, "L");
  g_seen.clear();

  Common::Event("net", Common::EventLevelWarning, 3, 4, text);
  EXPECT_EQ(g_seen.size(), 4u);  // two logics, two callback sinks, once each
  for (const Seen& s : g_seen) {
    EXPECT_EQ(s.module, 3u);
    EXPECT_EQ(s.code, 4u);
    EXPECT_EQ(s.text, (Common::String{'t'}));
    if (s.what == "L" || s.what == "l") {
      EXPECT_EQ(s.channel, "net");
    }
  }
  // logics in address order first, then callbacks in the order of their addresses
  const bool filteringFirst = &filtering < &plain;
  const bool aFirst = reinterpret_cast<void*>(&TextA) < reinterpret_cast<void*>(&TextB);
  EXPECT_EQ(Order(), std::string(filteringFirst ? "L l " : "l L ") + (aFirst ? "A B " : "B A "));
  g_seen.clear();

  // narrow texts are widened byte by byte
  Common::Event(Common::EventLevelError, 0, 0, "\xE9");
  // A sign-extended char would give 0xFFE9 here instead of 0xE9.
  for (const Seen& s : g_seen) EXPECT_EQ(s.text, (Common::String{0xE9}));
  g_seen.clear();

  // an error event: the sink without an error callback gets the head as a text event
  const Common::Error error({1, nullptr, nullptr, 0}, 0x50007, "failed");
  Common::Event(Common::EventLevelError, error);
  ASSERT_EQ(g_seen.size(), 4u);
  for (const Seen& s : g_seen) {
    if (s.what == "A") {
      // The high 16 bits of 0x50007 are the module, 5, and the low 16 bits the code, 7.
      EXPECT_EQ(s.module, 5u);
      EXPECT_EQ(s.code, 7u);
      EXPECT_EQ(Common::ToStdString(s.text), "failed");
    } else if (s.what == "B-error") {
      EXPECT_EQ(s.code, 0x50007u);
    } else {
      EXPECT_EQ(s.what, "L-error");
      EXPECT_EQ(s.channel, "(none)");
    }
  }
  g_seen.clear();
  Common::Event(Common::EventLevelError, Common::Success);
  for (const Seen& s : g_seen) {
    if (s.what == "A") {
      EXPECT_TRUE(s.module == 0 && s.code == 0 && s.text.empty());
    }
  }
  g_seen.clear();

  // fields: the callback sink without a fields callback gets a text event
  EventField fields[2] = {};
  Common::EventWithFields("c", Common::EventLevelWarning, 1, 1, text, fields, 2);
  std::string kinds;
  for (const Seen& s : g_seen) kinds += s.what + " ";
  EXPECT_NE(kinds.find("A "), std::string::npos);
  EXPECT_NE(kinds.find("B-fields2"), std::string::npos);
  // Both logics use the label L-fields2 here and no callback label contains an L, so one delivery
  // to each counts as 2.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'L'), 2);
  g_seen.clear();

  // Both logics are locals of this test while the registration outlives it, so they must be
  // removed before the test returns.
  Common::RemoveTraceLogic(filtering);
  Common::RemoveTraceLogic(plain);
  // Debug now passes the level, so the callbacks get the event, and the missing L and l show that
  // the removal worked.
  Common::SetTraceLevel(Common::EventLevelDebug);
  Common::Event(Common::EventLevelDebug, 0, 0, text);
  EXPECT_EQ(Order(), aFirst ? "A B " : "B A ");
  g_seen.clear();
  Common::DisableDefaultEventFunc(true);
  Common::SetTraceLevel(Common::EventLevelInformation);
}

}  // namespace
