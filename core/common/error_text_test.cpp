/*
 * Compares the text form of errors with expected strings, most of them complete, so that a change
 * in wording, indentation or line order shows up. The errors come from the constructors, from a
 * real request to a file object, or from CustomError, which takes any code and kind. FieldNumber,
 * FieldNarrow, FieldWide and FieldList together form a kind with fixed fields for the field lines.
 * Results pass through U8, so the expected strings are plain UTF-8.
 */
#include "core/common/error_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/common/file_object.h"
#include "core/common/message_table.h"

namespace {

using Common::Error;
using Common::String;

std::string U8(const String& text) { return Common::ToStdString(text); }

// Prints ids in the same lower-case form as the formatter, for expected strings that cannot hold a
// fixed id.
std::string Hex(unsigned long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", value);
  return buffer;
}

const Common::LineTag kTag{0xABC, "src/x.cpp", "Do", 9};

// A block of the kind given, with code 0 allowed: how a damaged chain can look.
Error CustomError(unsigned int code, const ErrorMetaclass* kind, Common::LineTag tag) {
  // The constructors of Error turn code 0 into success without a block, so the block is allocated
  // directly here.
  Error::ErrorData* block = _ErrorAllocateBlock(sizeof(ErrorTextBlock), code, kind, tag);
  auto* b = reinterpret_cast<ErrorTextBlock*>(block);
  b->size = sizeof(ErrorTextBlock);
  b->text = 0;
  // The Error returned below takes over this reference, and its release then frees the block.
  block->count = 1;
  return Error(block);
}

TEST(ErrorTextForm, TheTwelveLineExample) {
  // The default control request of a file object, with the platform error 2 as its cause.
  struct Probe : file_object {};
  Probe probe;
  // The request leaves its error in the object, and GetError fetches it from there.
  probe.IOCTL(*reinterpret_cast<ioctl_argument*>(&probe));
  Error error = probe.GetError();
  error.AddPosixError(2);
  // Ids and line numbers change whenever the sources do, so the expected text takes them from the
  // tags.
  const Common::LineTag head = error.Tag();
  const Common::LineTag cause = error.Cause().Tag();
  const std::string expected =
      "Error 0x4000e: The operation is not supported.\n"
      "| line: " +
      Hex(head.id) +
      "\n"
      "| file: " +
      head.file + ":" + std::to_string(head.line) +
      "\n"
      "| function: IOCTL\n"
      "| $module: nuv_tool_macia64_42902\n"
      "|\n"
      "| error 0xfff1: No such file or directory\n"
      "| line: " +
      Hex(cause.id) +
      "\n"
      "| file: " +
      cause.file + ":" + std::to_string(cause.line) +
      "\n"
      "| function: AddPosixError\n"
      "| code: 0x2\n"
      "| $module: nuv_tool_macia64_42902";
  EXPECT_EQ(U8(Common::FormatErrorMessage(error)), expected);
  EXPECT_EQ(Common::ToStdString(error), expected);
  // The expected text copies the file names from the same tags and would agree with any name, so
  // they are checked separately here.
  EXPECT_NE(std::strstr(head.file, "file_object.cpp"), nullptr);
  EXPECT_NE(std::strstr(cause.file, "error.cpp"), nullptr);
}

TEST(ErrorTextForm, SuccessAndCodeZero) {
  EXPECT_EQ(U8(Common::FormatErrorMessage(Common::Success)), "Success");
  // This error does have a block, but its code 0 still makes it read as success.
  EXPECT_EQ(U8(Common::FormatErrorMessage(CustomError(0, &_ErrorMetaclass_ErrorNoMessage, kTag))), "Success");
}

TEST(ErrorTextForm, HeadLines) {
  struct Case {
    const char* name;
    Error error;
    std::string expected;
  };
  // The carriage return must stay at the end of its line and start no new one.
  const unsigned short twoLines[] = {'o', 'n', 'e', '\n', 't', 'w', 'o', '\r', 0};
  // A null file drops the file line together with the line number, and a null function drops its
  // line. The id line stays, even for 0.
  const Common::LineTag bare{0, nullptr, nullptr, 0};
  const Case cases[] = {
      {"no text", Error(kTag, 0x10),
       "Error 0x10\n| line: 0xabc\n| file: src/x.cpp:9\n| function: Do\n| $module: "
       "nuv_tool_macia64_42902"},
      {"two lines", Error(kTag, 0x10, twoLines),
       "Error 0x10: one\n| two\r\n| line: 0xabc\n| file: src/x.cpp:9\n| function: Do\n| $module: "
       "nuv_tool_macia64_42902"},
      {"no file and function", Error(bare, 0x10), "Error 0x10\n| line: 0x0\n| $module: nuv_tool_macia64_42902"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(Common::FormatErrorMessage(c.error)), c.expected) << c.name;
}

TEST(ErrorTextForm, OutOfMemoryBlockShowsAnAllZeroTag) {
  Error::ErrorData* oom = _ErrorOutOfMemory();
  // The Error below gives up one reference when it is destroyed. Adding one first keeps the count
  // of the shared block balanced for the rest of the program.
  oom->count.fetch_add(1);
  const Error error(oom);
  EXPECT_EQ(U8(Common::FormatErrorMessage(error)), "Error 0xfff2\n| line: 0x0\n| $module: nuv_tool_macia64_42902");
}

TEST(ErrorTextForm, MessageTableTextsWithALineFeedAreIndented) {
  const Error error(kTag, 7, GetTextFromMessageFile(TEXT_ERROR_SERVER_STATUS_WRONG_CREDENTIALS));
  const std::string text = U8(Common::FormatErrorMessage(error));
  // Cuts the text before its id line, so only the message is compared. Its own second line also
  // starts with "| " and is kept.
  EXPECT_EQ(text.substr(0, text.find("\n| line")),
            "Error 0x7: You have entered an incorrect email or password.\n"
            "| Please ensure that you type an email and password for your Zentrik account.");
}

TEST(ErrorTextForm, ACauseWithCodeZeroEndsTheWalk) {
  Error error(kTag, 1);
  Error zero = CustomError(0, &_ErrorMetaclass_ErrorNoMessage, kTag);
  // Puts an ordinary cause behind the one with code 0, to show that the walk does not step over
  // it.
  zero.AddSuberror(Error(kTag, 3));
  error.AddSuberror(zero);
  const std::string text = U8(Common::FormatErrorMessage(error));
  // The search is case-sensitive: the head begins with "Error", so lower-case "error 0x" could
  // come only from a cause.
  EXPECT_EQ(text.find("error 0x"), std::string::npos);
  EXPECT_EQ(text.find("0x3"), std::string::npos);
}

// A kind with fields of every sort, to pin the field lines.
const unsigned short kWide[] = {'w', 'i', 'd', 'e', '\n', '2', 0};
// Gives 0 for names it does not know, which is why those lines end in 0x0.
unsigned long long FieldNumber(const Error::ErrorData*, const char* name) {
  return std::strcmp(name, "n") == 0 ? 0x2A : 0;
}
// "both" has a narrow and a wide value, so the output shows which getter is asked first.
const char* FieldNarrow(const Error::ErrorData*, const char* name) {
  if (std::strcmp(name, "a") == 0) return "\xC3\xA9t\xC3\xA9";
  if (std::strcmp(name, "both") == 0) return "narrow";
  return nullptr;
}
const unsigned short* FieldWide(const Error::ErrorData*, const char* name) {
  if (std::strcmp(name, "w") == 0 || std::strcmp(name, "both") == 0) return kWide;
  return nullptr;
}
// The empty piece and "unknown" have no value of any type, yet each must still get a line.
const char* FieldList(const Error::ErrorData*) { return "n,a,w,both,,unknown"; }
const ErrorMetaclass kFieldKind = {_ErrorDefaultDestructor,
                                   _ErrorDefaultMakeCopy,
                                   _ErrorDefaultGetText_NoMessage,
                                   FieldNumber,
                                   FieldNarrow,
                                   FieldWide,
                                   FieldList};

// The narrow bytes C3 A9 come back unchanged, so they were decoded rather than widened. The line
// feed in the wide value puts its "2" on an indented line of its own.
TEST(ErrorTextForm, FieldLines) {
  const Error error = CustomError(0x20, &kFieldKind, {0x1, nullptr, nullptr, 0});
  EXPECT_EQ(U8(Common::FormatErrorMessage(error)),
            "Error 0x20\n| line: 0x1\n"
            "| n: 0x2a\n"
            "| a: \xC3\xA9t\xC3\xA9\n"
            "| w: wide\n| 2\n"
            "| both: wide\n| 2\n"
            "| : 0x0\n"
            "| unknown: 0x0");
}

TEST(ErrorTextForm, DetailsWithLevelAndChannel) {
  const Error error(kTag, 0x10);
  // These lines are the same in each case; the level and channel lines belong between them and the
  // head line.
  const std::string tail =
      "\n| line: 0xabc\n| file: src/x.cpp:9\n| function: Do\n| $module: "
      "nuv_tool_macia64_42902";
  struct Case {
    bool top;
    unsigned char level;
    const char* channel;
    std::string expected;
  };
  // Level 255 and a null or empty channel add no line. Level 6 lies outside the named levels and
  // appears as a number.
  const Case cases[] = {
      {true, 255, nullptr, "Error 0x10" + tail},
      {true, 255, "", "Error 0x10" + tail},
      {false, 255, nullptr, "\n| error 0x10" + tail},
      {true, 1, nullptr, "Error 0x10\n| trace level: debug" + tail},
      {true, 5, "net", "Error 0x10\n| trace level: critical error\n| channel: net" + tail},
      {true, 6, nullptr, "Error 0x10\n| trace level: 6" + tail},
  };
  for (const Case& c : cases) {
    // Without the cast to int the level would be printed as a character.
    EXPECT_EQ(U8(FormatErrorDetails(error, c.top, c.level, c.channel)), c.expected) << int(c.level);
  }
}

TEST(ErrorTextForm, Utf8OfNonAsciiTexts) {
  const unsigned short text[] = {0x20AC, 0xD83D, 0xDE00, 0};
  const std::string utf8 = Common::ToStdString(Error(kTag, 1, text));
  // 18 bytes are the 11 of "Error 0x1: ", 3 for 0x20AC and 4 for the surrogate pair, which must
  // become one character and not two.
  EXPECT_EQ(utf8.substr(0, 18),
            "Error 0x1: \xE2\x82\xAC\xF0\x9F\x98\x80"
            "");
}

}  // namespace
