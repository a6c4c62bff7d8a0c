/*
 * Runs tables of lines through ParseCommand: the first test compares the verb and arguments of
 * accepted lines, the second the exact reason for refused ones. Each row gets a fresh error
 * string, so no reason carries over from an earlier row.
 */
#include "standin/fileprovider/host/command.h"

#include <gtest/gtest.h>

namespace {

using FileProviderHost::ParseCommand;
using FileProviderHost::Verb;

// Spelled out instead of taken from item.h, so a changed constant there makes these tests fail.
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kTrash = "NSFileProviderTrashContainerItemIdentifier";

// Unquoted, a\b keeps its backslash; in the quoted row, each \" becomes a plain quote and the
// spaces stay inside one word.
TEST(HostCommand, ParsesEveryVerbWithItsWords) {
  struct Case {
    const char* line;
    Verb verb;
    std::vector<std::string> args;
  } cases[] = {
      {"list", Verb::List, {kRoot}},
      {"list a/b", Verb::List, {"a/b"}},
      {"list @trash", Verb::List, {kTrash}},
      {"list @workingset", Verb::List, {"NSFileProviderWorkingSetContainerItemIdentifier"}},
      {"anchor", Verb::Anchor, {kRoot}},
      {"changes @root v1", Verb::Changes, {kRoot, "v1"}},
      {"changes a @root", Verb::Changes, {"a", "@root"}},  // an anchor is bytes, never a short form
      {"item \"my folder/a \\\"b\\\".txt\"", Verb::Item, {"my folder/a \"b\".txt"}},
      {"fetch a\\b", Verb::Fetch, {"a\\b"}},
      {"  cancel\t a  ", Verb::Cancel, {"a"}},
      {"create x", Verb::Create, {"x"}},
      {"delete x", Verb::Delete, {"x"}},
      {"modify x", Verb::Modify, {"x"}},
      {"invalidate\r", Verb::Invalidate, {}},
      {"quit", Verb::Quit, {}},
      {"item \"\"", Verb::Item, {""}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto command = ParseCommand(c.line, error);
    ASSERT_TRUE(command) << c.line << ": " << error;
    EXPECT_EQ(command->verb, c.verb) << c.line;
    EXPECT_EQ(command->args, c.args) << c.line;
  }
}

TEST(HostCommand, RefusesWhatIsNotACommand) {
  struct Case {
    // A std::string, because the row with a NUL needs its length of 8 given; read as a C string it
    // would end after "item a" and be accepted.
    std::string line;
    const char* why;
  } cases[] = {
      {"", "empty line"},
      {"   ", "empty line"},
      {"lsit a", "unknown command lsit"},
      {"item", "item takes 1 words"},
      {"item a b", "item takes 1 words"},
      {"changes", "changes takes 1 to 2 words"},
      {"quit now", "quit takes 0 words"},
      {"item \"open", "unterminated quote"},
      {"item \"a\"b", "text right after a closing quote"},
      {"item a b c d e", "too many words"},
      {std::string("item a\0b", 8), "control character in the line"},
      {"item " + std::string(FileProviderHost::kMaxLine, 'x'), "line too long"},
  };
  // The reason shows which check fired: "item a b" has three words and fails the verb's own count,
  // while "item a b c d e" is stopped at its fourth word, before the verb is looked up.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseCommand(c.line, error)) << c.line;
    EXPECT_EQ(error, c.why) << c.line;
  }
}

}  // namespace
