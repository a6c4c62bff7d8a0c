/*
 * Checks the channel manager by sending events and looking at where they arrive. A test makes
 * channels whose events land in recorders, changes levels, links, redirections or the default
 * channel through the C functions or GetLogger(), logs a few lines and compares counts, texts and
 * return codes. The manager is shared by all tests, so the fixture empties its table before and
 * after each one. Access counts are not reset by that, which is why some tests compare against a
 * copy taken earlier. Many steps build on the channels left by the step before, so their order
 * matters.
 */
#include "logging/manager.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "logging/assert.h"
#include "logging/channel_records.h"
#include "logging/testing/captured_streams.h"
#include "logging/testing/recording_tracer.h"

namespace Logging {
namespace {

using Testing::RecordingTracer;

// Declared apart from the definition because GCC does not take the attribute on a definition in
// this position. The compiler then checks the arguments from the fourth on against the format,
// which is the third.
void Log(const char* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(const char* channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The tag is the same for all lines, so a test cannot depend on file, function or line number.
  Logging_LogWithTag(channel, level, _log_line_tag{"f.cpp", "void f()", 1}, format, args);
  va_end(args);
}

// Every test starts from an empty channel table with "debugger" as the default channel.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // The channels must go before the fixture is destroyed, since they hold tables that point into
  // recorders_.
  void TearDown() override { Reset(); }
  // The default is only named, not created, so the table is empty afterwards and the first event
  // without a channel has to make "debugger".
  static void Reset() {
    GetLogger().RemoveAllChannels();
    GetLogger().SetDefaultChannelName("debugger");
    GetLogger().ClearStoppingMarkForTesting();
  }

  // A custom channel whose events land in its own recorder; the level threshold is 1.
  RecordingTracer& Custom(const char* name, std::uint32_t level = 1) {
    // Held by pointer so that the recorder keeps its address when the vector grows; the channel
    // and the returned reference both rely on it.
    recorders_.push_back(std::make_unique<RecordingTracer>());
    _log_custom_channel_config record{};
    record.Head = {40, CT_CUSTOM, 1, level, OF_NOLF, nullptr};
    record.TracerIf = recorders_.back()->Table();
    // An ASSERT would need a function that returns void, so a failure is recorded here and the
    // test goes on.
    EXPECT_EQ(Logging_TuneChannel(name, &record.Head), 0) << name;
    return *recorders_.back();
  }
  // Returns the code unchecked, so that a test can decide what it expects.
  static int Console(const char* name, std::uint32_t level = 2) {
    _log_console_channel_config record{};
    record.Head = {32, CT_CONSOLE, 1, level, kDefaultConsoleFlags, nullptr};
    return Logging_TuneChannel(name, &record.Head);
  }

  // Recorders stay here after their channel was removed or replaced. A test can thus show that the
  // old one gets nothing more.
  std::vector<std::unique_ptr<RecordingTracer>> recorders_;
};

TEST_F(Manager, TuneChannelCodes) {
  _log_console_channel_config console{};
  console.Head = {32, CT_CONSOLE, 1, 2, 0, nullptr};
  _log_logscope_config scope{};
  scope.Head = {72, CT_LOGSCOPE, 1, 2, 0, nullptr};
  _log_file_channel_config wrongSize{};
  // The size field does not fit a file record, so no configuration is made from it.
  wrongSize.Head = {56, CT_FILE, 1, 2, 0, nullptr};
  _log_channel_config type3{32, 3, 1, 2, 0, nullptr};
  // The record itself is well formed but its tracer is null, so it is the back end that refuses it
  // and the code differs from that of a malformed record.
  _log_custom_channel_config noTracer{};
  noTracer.Head = {40, CT_CUSTOM, 1, 2, 0, nullptr};
  const struct {
    const char* name;
    const _log_channel_config* record;
    int code;
  } cases[] = {
      {"a b", &console.Head, LOGGING_RC_INVALID_PARAM},
      {"a\tb", &console.Head, LOGGING_RC_INVALID_PARAM},
      {"a#b", &console.Head, LOGGING_RC_INVALID_PARAM},
      {"re:a.*", &console.Head, LOGGING_RC_INVALID_PARAM},
      {NoChannel, &console.Head, LOGGING_RC_INVALID_PARAM},
      {"panic", &scope.Head, LOGGING_RC_INVALID_PARAM},
      {"panic", &console.Head, LOGGING_RC_NOERROR},
      {"ok", &console.Head, LOGGING_RC_NOERROR},
      {"ok", nullptr, LOGGING_RC_INVALID_CONFIG},
      {"ok", &wrongSize.Head, LOGGING_RC_INVALID_CONFIG},
      {"ok", &type3, LOGGING_RC_INVALID_CONFIG},
      {"custom", &noTracer.Head, LOGGING_RC_INVALID_PARAM},
  };
  // The cases share one table and run in order: "ok" exists by the time its three bad records are
  // tried.
  for (const auto& c : cases) {
    EXPECT_EQ(Logging_TuneChannel(c.name, c.record), c.code) << (c.name == NoChannel ? "<none>" : c.name);
  }
  // A refused configuration leaves no channel behind.
  EXPECT_FALSE(GetLogger().ChannelExists("custom", true));
  // The refused records did not harm the channel made before them.
  EXPECT_TRUE(GetLogger().ChannelExists("ok", true));
}

TEST_F(Manager, DefaultChannelCodes) {
  EXPECT_EQ(Logging_SetDefaultChannel(nullptr), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(Logging_SetDefaultChannel(""), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(Logging_SetDefaultChannel("re:x"), LOGGING_RC_INVALID_PARAM);
  // No channel has this name and it is not a predefined one, so nothing can be made on demand.
  EXPECT_EQ(Logging_SetDefaultChannel("never"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  // "null" is predefined, so choosing it as default also creates it.
  EXPECT_EQ(Logging_SetDefaultChannel("null"), LOGGING_RC_NOERROR);
  EXPECT_TRUE(GetLogger().ChannelExists("null", true));
  EXPECT_EQ(GetLogger().GetDefaultChannel(), "null");
}

TEST_F(Manager, EventsWithoutChannelReachTheDefault) {
  Log(nullptr, 2, "first");
  EXPECT_TRUE(GetLogger().ChannelExists("debugger", true));  // made on first use
  RecordingTracer& main = Custom("main");
  ASSERT_EQ(Logging_SetDefaultChannel("main"), 0);
  Log(nullptr, 2, "to default");
  // The empty name goes the same way as the null name.
  Log("", 2, "empty");
  EXPECT_EQ(main.Texts(), (std::vector<std::string>{"to default", "empty"}));
}

TEST_F(Manager, RemovedDefaultFallsBack) {
  Custom("main");
  ASSERT_EQ(Logging_SetDefaultChannel("main"), 0);
  ASSERT_EQ(GetLogger().RemoveChannel("main"), 0);
  // "main" cannot be made on demand, so the default falls back to "debugger".
  EXPECT_EQ(GetLogger().GetDefaultChannel(), "debugger");
  ASSERT_EQ(Logging_SetDefaultChannel("null"), 0);
  ASSERT_EQ(GetLogger().RemoveChannel("null"), 0);
  // A removed predefined channel stays the default by name; the next event without a channel makes
  // it again.
  EXPECT_EQ(GetLogger().GetDefaultChannel(), "null");
  Log(nullptr, 2, "again");
  EXPECT_TRUE(GetLogger().ChannelExists("null", true));
}

// The source takes level 4 and up, the listener level 1 and up. The listener decides by its own
// threshold, so it gets both lines while the source records one.
TEST_F(Manager, LevelsFilterButLinksStillSeeTheEvent) {
  RecordingTracer& source = Custom("src", 4);
  RecordingTracer& listener = Custom("lst", 1);
  ASSERT_EQ(Logging_LinkChannel("lst", "src"), 0);
  Log("src", 2, "info");
  Log("src", 4, "error");
  EXPECT_EQ(source.Texts(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(listener.Count(), 2u);
  // With the listener's threshold at 3, the line of level 2 passes neither channel and the count
  // stays at 2.
  ASSERT_EQ(GetLogger().SetLevel("lst", 3), 0);
  Log("src", 2, "info");
  EXPECT_EQ(listener.Count(), 2u);
  int level = 0;
  EXPECT_EQ(Logging_GetLevel("lst", &level), 0);
  EXPECT_EQ(level, 3);
  // Set to a known value first, to show that the failed call leaves the variable alone.
  level = 2;
  EXPECT_NE(Logging_GetLevel("missing", &level), 0);
  EXPECT_EQ(level, 2);
}

// Filtered events are answered from a per-thread summary of what a name reaches; every change
// of levels, links, redirections or configurations must show in the next event.
TEST_F(Manager, FilterFollowsEveryChange) {
  RecordingTracer& main = Custom("main", 3);
  // Sent before the level is lowered so that a summary saying "dropped" exists; the next line
  // would be lost if that summary were kept.
  Log("main", 2, "dropped");
  EXPECT_EQ(main.Count(), 0u);
  ASSERT_EQ(GetLogger().SetLevel("main", 2), 0);
  Log("main", 2, "after level");
  EXPECT_EQ(main.Count(), 1u);
  RecordingTracer& low = Custom("low", 5);
  Log("low", 2, "dropped");
  ASSERT_EQ(Logging_LinkChannel("main", "low"), 0);
  // "low" itself still drops this line at its threshold of 5; it reaches "main" through the link
  // alone.
  Log("low", 2, "through link");
  EXPECT_EQ(main.Count(), 2u);
  ASSERT_EQ(GetLogger().UnlinkChannel("main", "low"), 0);
  Log("low", 2, "dropped again");
  EXPECT_EQ(main.Count(), 2u);
  ASSERT_EQ(GetLogger().RedirectChannel("low", "main"), 0);
  Log("low", 2, "redirected");
  EXPECT_EQ(main.Count(), 3u);
  ASSERT_EQ(GetLogger().RedirectChannel("low", NoChannel), 0);
  // The default is still "debugger" here, so the count of "main" must not move until the default
  // is changed.
  Log(nullptr, 2, "to debugger");
  ASSERT_EQ(Logging_SetDefaultChannel("main"), 0);
  Log(nullptr, 2, "to default");
  EXPECT_EQ(main.Count(), 4u);
  EXPECT_EQ(low.Count(), 0u);
  const auto access = GetLogger().GetAccessMap();
  // Four lines were sent to this name: one dropped, one through the link, one dropped again and
  // one redirected. Linking and redirecting mark the name as accessed but do not add to the count.
  EXPECT_EQ(access.at("low"), 4u);
}

// Lines that pass the level, logged to the same name before and after each change of what the
// name reaches: each line goes where the table sends it at the time of the call.
TEST_F(Manager, PassingLinesFollowEveryChange) {
  // Not const, because operator[] is used on it below and gives 0 for a name without an entry.
  auto before = GetLogger().GetAccessMap();
  RecordingTracer& main = Custom("main");
  RecordingTracer& listener = Custom("listener");
  Log("main", 2, "one");
  Log("main", 2, "two");
  EXPECT_EQ(main.Count(), 2u);
  ASSERT_EQ(Logging_LinkChannel("listener", "main"), 0);
  Log("main", 2, "linked");
  EXPECT_EQ(main.Count(), 3u);
  EXPECT_EQ(listener.Count(), 1u);
  ASSERT_EQ(GetLogger().UnlinkChannel("listener", "main"), 0);
  ASSERT_EQ(GetLogger().RedirectChannel("main", "listener"), 0);
  Log("main", 2, "redirected");
  EXPECT_EQ(main.Count(), 3u);
  EXPECT_EQ(listener.Count(), 2u);
  ASSERT_EQ(GetLogger().RedirectChannel("main", NoChannel), 0);
  Log("main", 2, "back");
  EXPECT_EQ(main.Count(), 4u);
  ASSERT_EQ(GetLogger().RemoveChannel("main"), 0);
  // Finds no channel and is recorded nowhere, yet counts as an access to the name.
  Log("main", 2, "nobody");
  // The same name with a second recorder. The first reference stays valid and must not count any
  // further.
  RecordingTracer& replaced = Custom("main");
  Log("main", 2, "to the new channel");
  EXPECT_EQ(main.Count(), 4u);
  EXPECT_EQ(replaced.Count(), 1u);
  ASSERT_EQ(GetLogger().SetLevel("main", 3), 0);
  Log("main", 2, "below the new level");
  EXPECT_EQ(replaced.Count(), 1u);
  ASSERT_EQ(GetLogger().SetLevel("main", 1), 0);
  ASSERT_EQ(Logging_SetDefaultChannel("listener"), 0);
  Log(nullptr, 2, "to the default");
  ASSERT_EQ(Logging_SetDefaultChannel("main"), 0);
  Log(nullptr, 2, "to the new default");
  Log("", 2, "to the new default again");
  EXPECT_EQ(listener.Count(), 3u);
  EXPECT_EQ(replaced.Count(), 3u);
  EXPECT_EQ(main.Count(), 4u);
  const auto access = GetLogger().GetAccessMap();
  // Eight lines named "main" directly, from "one" to "below the new level", and two more reached
  // it as the default channel.
  EXPECT_EQ(access.at("main") - before["main"], 10u);
  EXPECT_EQ(access.at("listener") - before["listener"], 3u);  // through the link, the redirection, as default
  std::uint64_t usage = 0;
  ASSERT_TRUE(GetLogger().GetUsageCount("main", usage));
  // The count belongs to the back end, so it began again with the new channel: one line by name
  // and two as default. The line below the level is not in it.
  EXPECT_EQ(usage, 3u);
}

// The last name a thread logged to is answered first; a caller that reuses its buffer for
// another name gets that name's answer, not the one cached for the buffer's address.
TEST_F(Manager, FilterComparesTheNameNotItsAddress) {
  RecordingTracer& quiet = Custom("quiet", 4);
  RecordingTracer& loud = Custom("loud", 1);
  char name[8];
  std::strcpy(name, "quiet");
  Log(name, 2, "filtered");
  Log(name, 2, "filtered again");
  std::strcpy(name, "loud");
  Log(name, 2, "taken");
  // "quie" takes the place of "loud" in the same buffer and is the start of a name that was
  // answered before. Neither the address nor a comparison of the first bytes may lead to an old
  // answer.
  std::strcpy(name, "quie");
  Log(name, 2, "a prefix names no channel");
  EXPECT_EQ(quiet.Count(), 0u);
  EXPECT_EQ(loud.Count(), 1u);
  const auto access = GetLogger().GetAccessMap();
  EXPECT_EQ(access.at("quiet"), 2u);
  EXPECT_EQ(access.at("loud"), 1u);
  // The prefix is counted under its own spelling although it has no channel.
  EXPECT_EQ(access.at("quie"), 1u);
}

// Names that share their start, up to the longest that the last-name answer holds and past it:
// each gets its own channel's answer, and every filtered call is counted on its own name.
TEST_F(Manager, FilterTellsNamesWithTheSameStartApart) {
  const char* const quiet15 = "quiet-quiet-qui";  // 15 bytes
  const char* const loud16 = "quiet-quiet-quie";  // 16 bytes
  const char* const quiet17 = "quiet-quiet-quiet";
  // Thresholds alternate between 4 and 1 as the names get longer. A line answered with the
  // neighbour's result would therefore show in one of the counts.
  RecordingTracer& a = Custom("quiet", 4);
  RecordingTracer& b = Custom("quiet-", 1);
  RecordingTracer& c = Custom(quiet15, 4);
  RecordingTracer& d = Custom(loud16, 1);
  RecordingTracer& e = Custom(quiet17, 4);
  // Counts stay from earlier tests in this process.
  auto before = GetLogger().GetAccessMap();
  for (int round = 0; round < 3; ++round) {
    // "quiet" stands at both ends of the list, so the last call of one round and the first of the
    // next use the same name and the last-name answer is used too.
    for (const char* name : {"quiet", "quiet-", quiet15, loud16, quiet17, "quiet"}) Log(name, 2, "line");
  }
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_EQ(b.Count(), 3u);
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_EQ(d.Count(), 3u);
  EXPECT_EQ(e.Count(), 0u);
  const auto access = GetLogger().GetAccessMap();
  // Two calls in each of three rounds.
  EXPECT_EQ(access.at("quiet") - before["quiet"], 6u);
  EXPECT_EQ(access.at(quiet15) - before[quiet15], 3u);
  EXPECT_EQ(access.at(quiet17) - before[quiet17], 3u);
}

// A name that ends just before memory the process may not read: the filter reads none of it,
// whether the call is answered from the last name or not.
TEST_F(Manager, FilterReadsNothingPastTheName) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  void* pages =
      mmap(nullptr, 2 * static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  char* const second = static_cast<char*>(pages) + page;
  // Any access to the second page now ends the process with a fault, so reading one byte too far
  // cannot go unnoticed.
  ASSERT_EQ(mprotect(second, static_cast<std::size_t>(page), PROT_NONE), 0);
  RecordingTracer& quiet = Custom("quiet", 4);
  RecordingTracer& loud = Custom("loud", 1);
  // sizeof counts the closing zero, so the six bytes of the name fill the readable page to its
  // last byte.
  char* const atEnd = second - sizeof "quiet";
  std::memcpy(atEnd, "quiet", sizeof "quiet");
  auto before = GetLogger().GetAccessMap();
  // The same name at a place where the bytes behind it can be read, to switch between the two
  // addresses.
  char* const early = second - 64;
  std::memcpy(early, "quiet", sizeof "quiet");
  for (int round = 0; round < 3; ++round) {
    Log(early, 2, "answered from the last name");
    Log(early, 2, "answered from the last name");
    Log(atEnd, 2, "its bytes end the page");
    Log(atEnd, 2, "its bytes end the page");
    // Replaces the last name, so the next round starts with a call that cannot be answered from
    // it.
    Log("loud", 2, "taken");
  }
  std::memcpy(atEnd, "loud", sizeof "loud");
  Log(atEnd, 2, "taken at the page end");
  EXPECT_EQ(quiet.Count(), 0u);
  // One line in each of the three rounds, plus the one from the page end.
  EXPECT_EQ(loud.Count(), 4u);
  // Four calls in each of three rounds, no matter which of the two addresses was used.
  EXPECT_EQ(GetLogger().GetAccessMap().at("quiet") - before["quiet"], 12u);
  munmap(pages, 2 * static_cast<std::size_t>(page));
}

// A channel replaced by one whose back end refuses its configuration (a gate without address)
// is gone, while links naming it stay: delivery passes over such a link with an assertion,
// filtered or not.
TEST_F(Manager, DanglingLinkIsPassedOver) {
  Custom("A");
  RecordingTracer& b = Custom("B", 4);
  ASSERT_EQ(Logging_LinkChannel("A", "B"), 0);
  _log_gate_channel_config gate{};
  gate.Head = {static_cast<std::uint32_t>(RecordSize(CT_GATE)), CT_GATE, 1, 2, 0, nullptr};
  // The type changes from custom to gate, so the old back end is taken out before the new one is
  // tried. When that one is refused, the name is left without a channel.
  EXPECT_EQ(Logging_TuneChannel("A", &gate.Head), LOGGING_RC_INVALID_PARAM);
  EXPECT_FALSE(GetLogger().ChannelExists("A", true));
  EXPECT_EQ(GetLogger().GetLinks("B"), (std::vector<std::string>{"A"}));
  const auto before = AssertControl::FailureCount();
  Log("B", 2, "filtered by B");
  Log("B", 4, "taken by B");
  // One assertion for each line: the link is looked at even when B's own level filters the line.
  EXPECT_EQ(AssertControl::FailureCount(), before + 2);
  EXPECT_EQ(b.Count(), 1u);
  // The entry exists because tuning and linking mark the name. A link that is passed over does not
  // count as a delivery.
  EXPECT_EQ(GetLogger().GetAccessMap().at("A"), 0u);
}

TEST_F(Manager, DisabledChannelPassesEventsToLinks) {
  // Built by hand because Custom() makes enabled channels; the third field of the head is 0 here.
  recorders_.push_back(std::make_unique<RecordingTracer>());
  _log_custom_channel_config record{};
  record.Head = {40, CT_CUSTOM, 0, 1, OF_NOLF, nullptr};
  record.TracerIf = recorders_.back()->Table();
  ASSERT_EQ(Logging_TuneChannel("off", &record.Head), 0);
  RecordingTracer& listener = Custom("on");
  ASSERT_EQ(Logging_LinkChannel("on", "off"), 0);
  Log("off", 2, "x");
  // The front recorder is the one of "off", as the listener's was added after it.
  EXPECT_EQ(recorders_.front()->Count(), 0u);
  EXPECT_EQ(listener.Count(), 1u);
}

TEST_F(Manager, RedirectedChannelPassesOnlyToItsTarget) {
  RecordingTracer& from = Custom("from");
  RecordingTracer& to = Custom("to");
  RecordingTracer& linked = Custom("linked");
  ASSERT_EQ(Logging_LinkChannel("linked", "from"), 0);
  ASSERT_EQ(GetLogger().RedirectChannel("from", "to"), 0);
  Log("from", 2, "x");
  // A redirected channel neither takes the event nor passes it to its links.
  EXPECT_EQ(from.Count(), 0u);
  EXPECT_EQ(linked.Count(), 0u);
  EXPECT_EQ(to.Count(), 1u);
  EXPECT_EQ(GetLogger().GetRedirect("from"), "to");
  // Removing the target clears the redirection: events reach the channel itself again.
  ASSERT_EQ(GetLogger().RemoveChannel("to"), 0);
  Log("from", 2, "y");
  EXPECT_EQ(from.Count(), 1u);
  EXPECT_EQ(linked.Count(), 1u);
  // The linked channel would be reached twice from "from": refused like a diamond.
  EXPECT_EQ(GetLogger().RedirectChannel("from", "linked"), LOGGING_RC_ENDLESS_LOOP);
  // Nothing leads from "from" to this channel yet, so redirecting there reaches no name twice.
  Custom("fresh");
  ASSERT_EQ(GetLogger().RedirectChannel("from", "fresh"), 0);
  ASSERT_EQ(GetLogger().RedirectChannel("from", NoChannel), 0);
  EXPECT_EQ(GetLogger().GetRedirect("from"), "");
}

TEST_F(Manager, PatternsMatchWholeNames) {
  RecordingTracer& mod = Custom("mod");
  RecordingTracer& module = Custom("module");
  RecordingTracer& amodule = Custom("amodule");
  // The manager writes its own trace to this channel name, so a recorder here shows what it
  // reported.
  RecordingTracer& trace = Custom("logging-trace");
  // "mod.*" has to cover the whole name: it fits "mod" with nothing after it and "module", but not
  // "amodule", where it fits the end only.
  Log("re:mod.*", 2, "p");
  EXPECT_EQ(mod.Count(), 1u);
  EXPECT_EQ(module.Count(), 1u);
  EXPECT_EQ(amodule.Count(), 0u);
  // A broken pattern matches no channel, so the line is lost and the sum stays at 2.
  Log("re:(", 2, "bad");
  EXPECT_EQ(mod.Count() + module.Count() + amodule.Count(), 2u);
  bool reported = false;
  for (const auto& text : trace.Texts()) reported |= text.find("regex_error caught: ") != std::string::npos;
  EXPECT_TRUE(reported);
  // A pattern listener links every match.
  RecordingTracer& source = Custom("src");
  ASSERT_EQ(Logging_LinkChannel("re:mod.*", "src"), 0);
  // One call made both links, in the order of the table.
  EXPECT_EQ(GetLogger().GetLinks("src"), (std::vector<std::string>{"mod", "module"}));
  Log("src", 2, "s");
  EXPECT_EQ(source.Count(), 1u);
  EXPECT_EQ(mod.Count(), 2u);
  EXPECT_EQ(module.Count(), 2u);
  EXPECT_EQ(GetLogger().SetLevel("re:mod.*", 5), 0);
  EXPECT_EQ(GetLogger().SetLevel("re:zzz", 5), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
}

// Matching "(a+)+b" against many 'a's backtracks for seconds without a bound; bounded, the
// pattern is refused at once for every operation, with a self-trace line.
TEST_F(Manager, PatternTooComplexForANameIsRefusedAtOnce) {
  // A name of 28 letters without a 'b': the match must fail, and the nested repeats offer a huge
  // number of ways to try first.
  RecordingTracer& many = Custom(std::string(28, 'a').c_str());
  RecordingTracer& ab = Custom("ab");
  RecordingTracer& trace = Custom("logging-trace");
  const auto start = std::chrono::steady_clock::now();
  Log("re:(a+)+b", 2, "p");
  EXPECT_EQ(GetLogger().SetLevel("re:(a+)+b", 3), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  EXPECT_EQ(Logging_LinkChannel("re:(a+)+b", "ab"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // "ab" fits the pattern taken alone. It gets nothing because one name that is too costly refuses
  // the pattern for all names.
  EXPECT_EQ(many.Count() + ab.Count(), 0u);
  std::size_t refusals = 0;
  for (const auto& text : trace.Texts()) {
    refusals += text == "regex_error caught: pattern too complex, refused: (a+)+b" ? 1 : 0;
  }
  // One refusal each for the event, the level and the link.
  EXPECT_EQ(refusals, 3u);
  Log("re:a+b", 2, "q");
  EXPECT_EQ(ab.Count(), 1u) << "a pattern within the bound still matches";
}

TEST_F(Manager, LinkCodes) {
  Custom("A");
  Custom("B");
  Custom("C");
  Custom("D");
  Custom("E");
  const struct {
    const char* listener;
    const char* source;
    int code;
  } cases[] = {
      {"A", "B", LOGGING_RC_NOERROR},
      {"A", "B", LOGGING_RC_CHANNEL_DOES_NOT_EXIST},  // exists already
      {"B", "A", LOGGING_RC_ENDLESS_LOOP},            // cycle
      {"A", "re:B", LOGGING_RC_INVALID_PARAM},
      {NoChannel, "A", LOGGING_RC_INVALID_PARAM},
      {"A", NoChannel, LOGGING_RC_INVALID_PARAM},
      {"nobody", "A", LOGGING_RC_CHANNEL_DOES_NOT_EXIST},
      {"A", "nobody", LOGGING_RC_CHANNEL_DOES_NOT_EXIST},
      {"re:nothing.*", "A", LOGGING_RC_CHANNEL_DOES_NOT_EXIST},
      {"E", "C", LOGGING_RC_NOERROR},
      {"E", "D", LOGGING_RC_NOERROR},
      {"C", "B", LOGGING_RC_NOERROR},
      {"D", "B", LOGGING_RC_ENDLESS_LOOP},    // diamond: B would reach E twice
      {"debugger", "A", LOGGING_RC_NOERROR},  // predefined listener made on demand
  };
  // The links build up from case to case, so the expected codes hold only in this order.
  for (const auto& c : cases) {
    EXPECT_EQ(Logging_LinkChannel(c.listener, c.source), c.code)
        << (c.listener == NoChannel ? "<none>" : c.listener) << " <- " << (c.source == NoChannel ? "<none>" : c.source);
  }
  // "D" is not in the list: the refused link was taken out again, while the two accepted before it
  // stayed.
  EXPECT_EQ(GetLogger().GetLinks("B"), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(GetLogger().RedirectChannel("A", "A"), LOGGING_RC_ENDLESS_LOOP);
  EXPECT_EQ(GetLogger().GetRedirect("A"), "");
  EXPECT_EQ(GetLogger().UnlinkChannel("A", "B"), 0);
  // The first call removed the link, so there is nothing left to remove although both channels
  // exist.
  EXPECT_EQ(GetLogger().UnlinkChannel("A", "B"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  EXPECT_EQ(GetLogger().UnlinkChannel("A", "nobody"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
}

TEST_F(Manager, LinkedListenerStillReceivesAfterRefusedCycle) {
  Custom("A");
  RecordingTracer& a = *recorders_.back();
  Custom("B");
  ASSERT_EQ(Logging_LinkChannel("A", "B"), 0);
  ASSERT_EQ(Logging_LinkChannel("B", "A"), LOGGING_RC_ENDLESS_LOOP);
  Log("B", 2, "x");
  EXPECT_EQ(a.Count(), 1u);
  // The refused link was undone in A, and the line sent to B arrived once and did not go round.
  EXPECT_TRUE(GetLogger().GetLinks("A").empty());
}

TEST_F(Manager, RetuningKeepsOrReplacesTheBackend) {
  ASSERT_EQ(Console("con", 2), 0);
  Custom("other");
  ASSERT_EQ(Logging_LinkChannel("other", "con"), 0);
  // "con" already reaches "other" through its link, so a redirection there would reach it a second
  // time.
  ASSERT_EQ(GetLogger().RedirectChannel("con", "other"), LOGGING_RC_ENDLESS_LOOP);
  // Same type: in place, links kept, the new level applies at once.
  ASSERT_EQ(Console("con", 4), 0);
  EXPECT_EQ(GetLogger().GetLinks("con"), (std::vector<std::string>{"other"}));
  int level = 0;
  ASSERT_EQ(Logging_GetLevel("con", &level), 0);
  // The threshold was changed without making a new back end, which the kept link shows.
  EXPECT_EQ(level, 4);
  // Another type: a new back end without links.
  Custom("con");
  EXPECT_TRUE(GetLogger().GetLinks("con").empty());
  ChannelConfig* config = nullptr;
  ASSERT_EQ(GetLogger().GetChannel("con", config), 0);
  EXPECT_EQ(config->GetType(), CT_CUSTOM);
  // GetChannel hands out a copy that belongs to the caller.
  delete config;
}

TEST_F(Manager, RemovingAChannelRemovesItsLinks) {
  Custom("a");
  Custom("b");
  ASSERT_EQ(Logging_LinkChannel("a", "b"), 0);
  ASSERT_EQ(GetLogger().RemoveChannel("a"), 0);
  EXPECT_TRUE(GetLogger().GetLinks("b").empty());
  EXPECT_EQ(GetLogger().RemoveChannel("a"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  EXPECT_EQ(GetLogger().RemoveChannel(NoChannel), LOGGING_RC_INVALID_PARAM);
  Custom("x1");
  Custom("x2");
  // The pattern covers both channels, and removing the first must not keep the second from being
  // found.
  EXPECT_EQ(GetLogger().RemoveChannel("re:x.*"), 0);
  EXPECT_EQ(GetLogger().GetChannels(), (std::vector<std::string>{"b"}));
}

TEST_F(Manager, AccessMapCountsDeliveriesEvenWithoutChannel) {
  Log("ghost", 2, "lost");
  Log("ghost", 2, "lost");
  Custom("real", 5);
  Log("real", 2, "filtered");
  const auto access = GetLogger().GetAccessMap();
  ASSERT_EQ(access.count("ghost"), 1u);
  EXPECT_EQ(access.at("ghost"), 2u);
  EXPECT_EQ(access.at("real"), 1u);
  // Starts at 9 so that the 0 below is known to have been written by the call.
  std::uint64_t usage = 9;
  ASSERT_TRUE(GetLogger().GetUsageCount("real", usage));
  EXPECT_EQ(usage, 0u);  // filtered by level: never handed to the back end
  EXPECT_FALSE(GetLogger().GetUsageCount("ghost", usage));
}

TEST_F(Manager, PanicChannelBecomesThePanicTracer) {
  RecordingTracer program;
  _log_init_config_t init{};
  const int cookie = Logging_InitializeEx(&init, program.Table());
  ASSERT_NE(cookie, 0);
  // The library is already initialised, so a second call gets no cookie.
  EXPECT_EQ(Logging_InitializeEx(&init, nullptr), 0);
  GetLogger().PanicMessage("disk %s", "gone");
  ASSERT_EQ(program.Count(), 1u);
  const std::string text = program.Events()[0].text;
  // The text starts with a time stamp and thread that differ from run to run, so just the last ten
  // characters are compared: nine of "disk gone" and the line feed.
  EXPECT_EQ(text.substr(text.size() - 10), "disk gone\n");
  EXPECT_EQ(program.Events()[0].level, 4);
  EXPECT_EQ(program.References(), 1);
  // A panic channel replaces (and releases) the program's tracer.
  ASSERT_EQ(Console("panic", 2), 0);
  EXPECT_EQ(program.References(), 0);
  EXPECT_NE(GetLogger().PanicTracer(), program.Table());
  // A wrong cookie and 0 are refused; the library stays up until its own cookie is given.
  EXPECT_EQ(Logging_Deinitialize(cookie + 1), 0);
  EXPECT_EQ(Logging_Deinitialize(0), 0);
  EXPECT_EQ(Logging_Deinitialize(cookie), 1);
  EXPECT_EQ(GetLogger().PanicTracer(), nullptr);
  EXPECT_TRUE(GetLogger().GetChannels().empty());
  // After the shutdown it can be started again, here without a tracer from the program.
  const int again = Logging_InitializeEx(&init, nullptr);
  EXPECT_NE(again, 0);
  EXPECT_EQ(Logging_Deinitialize(again), 1);
}

// A console panic channel writes the library's failures: the text already carries the zoned
// time stamp and thread of the panic form, and the console adds its own fields once more.
TEST_F(Manager, PanicMessagesThroughAConsolePanicChannel) {
  _log_console_channel_config record{};
  record.Head = {32, CT_CONSOLE, 1, 2, OF_SIGNATURE | OF_NOSTDERR, nullptr};
  ASSERT_EQ(Logging_TuneChannel("panic", &record.Head), 0);
  // Capturing starts after the channel was tuned, so its output is all the message's.
  Testing::CapturedStreams streams;
  GetLogger().PanicMessage("cannot rename %s", "a.log");
  const std::string out = streams.Out();
  // Asserted, not just expected, because the lines below index into the text. Searching backwards
  // from position 0 tests whether the text starts with the prefix.
  ASSERT_EQ(out.rfind("E00000000: ", 0), 0u) << out;
  ASSERT_GT(out.size(), 60u);
  // The prefix is 11 characters long, and a date such as 2001-02-03 takes 10 more before the 'T'.
  EXPECT_EQ(out[11 + 10], 'T');  // the panic form's own zoned time stamp follows
  // Nineteen characters of message and two line feeds: one ends the panic text itself, the other
  // is added by the console.
  EXPECT_EQ(out.substr(out.size() - 21), "cannot rename a.log\n\n");
}

// At namespace scope because the hooks set below are lambdas without captures.
int g_reads = 0;
std::vector<std::string> g_commands;

TEST_F(Manager, ConfigurationIsReadOnceBeforeTheFirstOrdinaryEventAndOnEveryRequest) {
  g_reads = 0;
  g_commands.clear();
  LoggingManager::SetConfigurationReader(
      [](LoggingManager&, std::uint32_t type) { g_reads += static_cast<int>(type); });
  LoggingManager::SetCommandRunner([](LoggingManager&, const char* variable) { g_commands.emplace_back(variable); });
  _log_init_config_t init{};
  // The reader adds this value to g_reads, so one reading counts 2.
  init.XmlConfig = 2;
  const int cookie = Logging_InitializeEx(&init, nullptr);
  ASSERT_NE(cookie, 0);
  EXPECT_EQ(g_commands, (std::vector<std::string>{"LOGGING_INIT_CMD"}));
  Log("logging-trace", 2, "self");
  EXPECT_EQ(g_reads, 0);  // the self-trace never starts the reading
  Log("anything", 1, "first");
  Log("anything", 1, "second");
  // Two ordinary lines but a single reading: 2, not 4.
  EXPECT_EQ(g_reads, 2);
  Logging_ReadConfiguration();
  Logging_ReadConfiguration();
  // Both requests read again, 2 each, on top of the first 2.
  EXPECT_EQ(g_reads, 6);
  // The first command runs at initialisation, the second after each of the three readings.
  EXPECT_EQ(g_commands, (std::vector<std::string>{"LOGGING_INIT_CMD", "LOGGING_POST_INIT_CMD", "LOGGING_POST_INIT_CMD",
                                                  "LOGGING_POST_INIT_CMD"}));
  EXPECT_EQ(Logging_Deinitialize(cookie), 1);
  init.XmlConfig = 0;
  g_commands.clear();
  const int again = Logging_InitializeEx(&init, nullptr);
  // With no configuration to read, the second command does not wait for an event and runs during
  // initialisation.
  EXPECT_EQ(g_commands, (std::vector<std::string>{"LOGGING_INIT_CMD", "LOGGING_POST_INIT_CMD"}));
  Logging_Deinitialize(again);
  // The hooks are shared by the whole process and would otherwise fire in later tests.
  LoggingManager::SetConfigurationReader(nullptr);
  LoggingManager::SetCommandRunner(nullptr);
}

TEST_F(Manager, PortRangeAssertions) {
  const auto before = AssertControl::FailureCount();
  _log_init_config_t init{};
  // A range of one port is accepted without a listener and asserted with one; initialisation is
  // tried both ways.
  init.MinPort = 30000;
  init.MaxPort = 30000;
  init.Listener = 0;
  int cookie = Logging_InitializeEx(&init, nullptr);
  EXPECT_EQ(AssertControl::FailureCount(), before);
  EXPECT_EQ(GetLogger().LowestPort(), 30000);
  Logging_Deinitialize(cookie);
  init.Listener = 1;
  cookie = Logging_InitializeEx(&init, nullptr);
  EXPECT_EQ(AssertControl::FailureCount(), before + 1);
  Logging_Deinitialize(cookie);
  // Without an initialisation record there is no cookie.
  EXPECT_EQ(Logging_InitializeEx(nullptr, nullptr), 0);
}

TEST_F(Manager, TracerTableDeliversTextEvents) {
  RecordingTracer& main = Custom("main");
  _log_tracer_t* tracer = Logging_GetTracer();
  tracer->AddRef(tracer);
  // The pair leaves the count at 1, where it stood before.
  EXPECT_EQ(tracer->Release(tracer), 1);
  // The table takes text in 16-bit units ended by a zero; the recorder gets it as ordinary bytes.
  const unsigned short text[] = {'h', 'i', 0};
  // The part from '#' on does not belong to the channel's name, so the event goes to "main".
  tracer->Trace(tracer, "main#sub", 3, 1, 2, text);
  ASSERT_EQ(main.Count(), 1u);
  EXPECT_EQ(main.Events()[0].text, "hi");
  EXPECT_EQ(main.Events()[0].channel, "main");
  EXPECT_EQ(main.Events()[0].module, 1u);
}

// Every message of a printf call carries exactly the bytes vsnprintf makes of it, whether the
// library formats it itself or leaves it to vsnprintf: common conversions at their limits, the
// forms it leaves to vsnprintf, and texts around the message's cut.
TEST_F(Manager, PrintfMessagesAsVsnprintfWritesThem) {
  RecordingTracer& main = Custom("main");
  std::vector<std::string> expected;
  // Sends the line and formats it with snprintf from the same arguments, so the expected text does
  // not have to be written out by hand.
  auto both = [&](const char* format, auto... args) {
    Log("main", 2, format, args...);
    std::vector<char> text(LogEvent::kMaxPrintf);
    const int written = std::snprintf(text.data(), text.size(), format, args...);
    // snprintf returns the length the full text would have had. Where that exceeds the buffer, the
    // text is cut to one byte less than its size.
    expected.emplace_back(text.data(), std::min<std::size_t>(static_cast<std::size_t>(written), text.size() - 1));
  };
  both("copied %d files", 3);
  // The smallest int has no positive counterpart of its type, so a formatter that simply negates
  // it would go wrong.
  both("%d %i %d", INT_MIN, INT_MAX, 0);
  both("%u %x %X %x", UINT_MAX, 0xdeadbeefu, 0xabcdefu, 0u);
  both("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  both("%lx %llX %zu %zd %zx", 0xfedcba9876543210ul, 0x1234abcdull, SIZE_MAX, static_cast<ssize_t>(-5),
       static_cast<std::size_t>(255));
  both("%c%c 100%% %s and %s.", 'a', 'z', "one", "");
  both("%s%%", "no conversion but the last");
  both("%5d|%-4s|%.2f|%03u|%+d", 42, "ab", 2.5, 7u, 9);
  // The values are larger than the types named in the format: 70000 as a short gives 4464, and 300
  // as an unsigned char gives 44.
  both("%hd %hhu %jd %p", 70000, 300, static_cast<intmax_t>(-1), static_cast<void*>(nullptr));
  both("%s then %d", static_cast<const char*>(nullptr), 1);
  both("%lc %ls", static_cast<wint_t>('w'), L"wide");
  // One character less than the longest text that fits, as the closing zero takes a place too.
  const std::string fits(LogEvent::kMaxPrintf - 2, 'f');
  both("%s", fits.c_str());
  both("%s%d", fits.substr(3).c_str(), 123);
  // Two characters shorter than the filler plus six digits makes three too many: the cut falls
  // inside the number and leaves "123".
  both("%s%d", fits.substr(2).c_str(), 123456);
  // One digit plus the filler fills the message exactly, with nothing cut.
  both("%d%s", 5, fits.c_str());
  EXPECT_EQ(main.Texts(), expected);
}

// Both threads send at level 5 to the same channel. Just the sum is checked, since the order in
// which their lines mix is open.
TEST_F(Manager, CriticalEventsFromTwoThreadsBothArrive) {
  RecordingTracer& main = Custom("main");
  std::thread other([] {
    for (int i = 0; i < 200; ++i) Log("main", 5, "t%d", i);
  });
  for (int i = 0; i < 200; ++i) Log("main", 5, "m%d", i);
  // Joined before counting, so that all 200 lines of the other thread have been sent.
  other.join();
  EXPECT_EQ(main.Count(), 400u);
}

}  // namespace
}  // namespace Logging
