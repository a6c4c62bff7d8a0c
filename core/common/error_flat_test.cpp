/*
 * Pins the byte form that Error::Serialize writes and Error::Deserialize reads, mostly by
 * comparing whole strings of golden bytes. Flat and Rebuild wrap the two calls, so a test can turn
 * an error into bytes, cut or alter them, and read them back. A full form is the byte 1 followed
 * by the blocks from the head to its last cause, and kNarrowBlock and kPlatformBlock are two such
 * blocks. Damaged input is expected to give the blocks before the damage, or success if there are
 * none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/error_text.h"

namespace {

using Common::Error;
using namespace std::string_literals;

// The caller owns the array that Serialize returns, hence the unique_ptr. The length has to come
// from size, because the bytes hold zeros and a search for the terminator would stop at the first
// one.
std::string Flat(const Error& error) {
  unsigned int size = 0;
  std::unique_ptr<char[]> bytes(error.Serialize(size));
  return std::string(bytes.get(), size);
}

Error Rebuild(const std::string& bytes) {
  return Error::Deserialize(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

std::string U8(const Common::String& text) { return Common::ToStdString(text); }

// Pieces of the golden bytes.
const std::string kModule = "$module\0A"s + "nuv_tool_macia64_42902\0"s;

// The eight bytes of the id all differ, so the golden bytes show that numbers are written lowest
// byte first.
const Common::LineTag kTag{0x1122334455667788ull, "a.cpp", "F", 7};

// Narrow error 0x40002 "hi" at a.cpp:7 in F.
const std::string kNarrowBlock =
    "\x02\x00\x04\x00"s                  // code
    "\x88\x77\x66\x55\x44\x33\x22\x11"s  // site id
    "hi\0"s +
    kModule +                            // text, fields
    "$file\0A"s + "a.cpp\0"s +           //
    "$func\0A"s + "F\0"s +               //
    "$line\0N"s + "\x07\0\0\0\0\0\0\0"s  //
    + "\0"s;                             // end of block

// Platform error 2 with the tag {5, no file, no function, line 0}.
const std::string kPlatformBlock =
    "\xF1\xFF\x00\x00"s
    "\x05\x00\x00\x00\x00\x00\x00\x00"s
    "No such file or directory\0"s
    "code\0N"s +
    "\x02\0\0\0\0\0\0\0"s + kModule + "\0"s;

TEST(ErrorFlatForm, GoldenBytes) {
  EXPECT_EQ(Flat(Common::Success), "\x01"s);
  EXPECT_EQ(Flat(Error(kTag, 0x40002, "hi")), "\x01"s + kNarrowBlock);
  Error chained(kTag, 0x40002, "hi");
  // The tag is passed in so that the golden bytes do not depend on where AddPosixError stands in
  // its own source.
  chained.AddPosixError({5, nullptr, nullptr, 0}, 2);
  EXPECT_EQ(Flat(chained), "\x01"s + kNarrowBlock + kPlatformBlock);
}

TEST(ErrorFlatForm, InputsThatHoldNoError) {
  // In order: no bytes, the leading byte without a block, two wrong leading bytes, and a block
  // whose code is 0. For the last one substr(4) drops the four code bytes and zeros take their
  // place.
  for (const std::string& bytes : {""s, "\x01"s, "\x02"s + kNarrowBlock, "\x00"s + kNarrowBlock,
                                   "\x01\x00\x00\x00\x00"s + kNarrowBlock.substr(4)}) {
    EXPECT_TRUE(Rebuild(bytes).IsSuccess());
    EXPECT_EQ(Rebuild(bytes).Data(), nullptr);
  }
  // A null pointer reads as success even when the length is not 0.
  EXPECT_EQ(Error::Deserialize(nullptr, 5).Data(), nullptr);
}

TEST(ErrorFlatForm, RebuildsBlocksTagsAndFields) {
  const Error e = Rebuild("\x01"s + kNarrowBlock + kPlatformBlock);
  EXPECT_EQ(e.Code(), 0x40002u);
  EXPECT_EQ(U8(e.Text()), "hi");
  EXPECT_EQ(e.Tag().id, 0x1122334455667788ull);
  EXPECT_STREQ(e.Tag().file, "a.cpp");
  EXPECT_STREQ(e.Tag().function, "F");
  EXPECT_EQ(e.Tag().line, 7u);
  // The $file, $func and $line records went into the tag, so the field list no longer shows them.
  EXPECT_STREQ(e.GetFieldList(), "$module");
  EXPECT_STREQ(e.GetAString("$module"), "nuv_tool_macia64_42902");
  const Error cause = e.Cause();
  EXPECT_EQ(cause.Code(), 0xFFF1u);
  EXPECT_EQ(cause.GetNumber("code"), 2u);
  EXPECT_EQ(cause.GetAString("code"), nullptr);  // a getter of another type answers nothing
  EXPECT_STREQ(cause.GetAString("$module"), "nuv_tool_macia64_42902");
  EXPECT_STREQ(cause.GetFieldList(), "code,$module");
  EXPECT_EQ(cause.Tag().file, nullptr);
  EXPECT_EQ(cause.Tag().function, nullptr);
  EXPECT_EQ(cause.Tag().line, 0u);
  EXPECT_EQ(cause.Cause().Data(), nullptr);
}

TEST(ErrorFlatForm, RoundTripsGiveIdenticalBytesAndText) {
  Error original(kTag, 0x40002, "hi");
  // A three-byte UTF-8 character, a line feed and a surrogate pair check that wide text survives
  // the way to UTF-8 and back.
  const unsigned short text[] = {0x20AC, '\n', 0xD83D, 0xDE00, 0};
  original.AddSuberror(Error({9, "b.cpp", "G", 1}, 0x30001, text).AddPosixError(13));
  const std::string first = Flat(original);
  const Error rebuilt = Rebuild(first);
  EXPECT_EQ(Flat(rebuilt), first);
  EXPECT_EQ(Common::FormatErrorMessage(rebuilt), Common::FormatErrorMessage(original));
  // a copy of a rebuilt block (copy-on-write) keeps every field
  Error shared = rebuilt;
  // Success as the cause cuts off everything behind the head. The head is still shared with
  // rebuilt, so the change is made on a copy, and one block is left to write.
  shared.AddSuberror(Common::Success);
  EXPECT_EQ(Flat(shared), "\x01"s + kNarrowBlock);
}

TEST(ErrorFlatForm, DamagedInputKeepsTheGoodBlocksBeforeIt) {
  const std::string whole = "\x01"s + kNarrowBlock + kPlatformBlock;
  // cut at every point inside the second block: the first block alone survives
  for (size_t cut = 1 + kNarrowBlock.size() + 1; cut < whole.size(); ++cut) {
    const Error e = Rebuild(whole.substr(0, cut));
    ASSERT_EQ(e.Code(), 0x40002u) << cut;
    EXPECT_EQ(e.Cause().Data(), nullptr) << cut;
  }
  // cut inside the first block: success
  for (size_t cut = 1; cut < 1 + kNarrowBlock.size(); ++cut) {
    EXPECT_EQ(Rebuild(whole.substr(0, cut)).Data(), nullptr) << cut;
  }
  // up to eleven trailing bytes are ignored
  EXPECT_EQ(Flat(Rebuild("\x01"s + kNarrowBlock + std::string(11, 'x'))), "\x01"s + kNarrowBlock);
}

// Each bad block follows a good one, so the fault must cost the cause and leave the head readable.
// The blocks share code 3 and id 5 and differ in one fault each. A comma is refused in a name
// because the field list joins its names with commas.
TEST(ErrorFlatForm, BadBlocksStopTheReading) {
  const std::string head = "\x01"s + kNarrowBlock;
  const std::string id = "\x05\0\0\0\0\0\0\0"s;
  struct Case {
    const char* name;
    std::string block;
  };
  const Case cases[] = {
      {"bad type byte", "\x03\0\0\0"s + id + "t\0"s + "f\0X"s + "\0\0"s},
      {"invalid UTF-8 text", "\x03\0\0\0"s + id + "\xC3\x28\0"s + "\0"s},
      {"invalid UTF-8 in a W value", "\x03\0\0\0"s + id + "t\0"s + "f\0W\xFF\0"s + "\0"s},
      {"short number", "\x03\0\0\0"s + id + "t\0"s + "f\0N\x01\x02"s},
      {"no end byte", "\x03\0\0\0"s + id + "t\0"s + "f\0Aab\0"s},
      {"comma in a field name", "\x03\0\0\0"s + id + "t\0"s + "f,g\0Aab\0"s + "\0"s},
  };
  // the same shape, well formed, is read as a second block
  EXPECT_EQ(Rebuild(head + "\x03\0\0\0"s + id + "t\0"s + "f\0Aab\0"s + "\0"s).Cause().Code(), 3u);
  for (const Case& c : cases) {
    const Error e = Rebuild(head + c.block);
    EXPECT_EQ(e.Code(), 0x40002u) << c.name;
    EXPECT_EQ(e.Cause().Data(), nullptr) << c.name;
  }
}

TEST(ErrorFlatForm, OrdinaryAndSiteRecords) {
  // "$line" with type A is an ordinary field; a W field after an odd-length record reads back.
  const std::string bytes = "\x01"s + "\x03\0\0\0"s + "\x05\0\0\0\0\0\0\0"s + "t\0"s + "$line\0Aabc\0"s + "odd\0Ax\0"s +
                            "w\0W\xE2\x82\xAC\x41\0"s + "n\0N\x2A\0\0\0\0\0\0\0"s + "\0"s;
  const Error e = Rebuild(bytes);
  ASSERT_EQ(e.Code(), 3u);
  EXPECT_EQ(e.Tag().line, 0u);
  EXPECT_STREQ(e.GetFieldList(), "$line,odd,w,n");
  EXPECT_STREQ(e.GetAString("$line"), "abc");
  const unsigned short* w = e.GetWString("w");
  ASSERT_NE(w, nullptr);
  // The value is read as unsigned short and needs an even address, whatever the length of the
  // record before it.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % 2, 0u);
  // The literal is split because "\xACA" would be read as one hex escape.
  EXPECT_EQ(U8(w),
            "\xE2\x82\xAC"
            "A");
  EXPECT_EQ(e.GetNumber("n"), 0x2Au);
  EXPECT_EQ(e.GetNumber("w"), 0u);
  EXPECT_EQ(e.GetWString("nothing"), nullptr);
  EXPECT_EQ(U8(Common::FormatErrorMessage(e)),
            "Error 0x3: t\n| line: 0x5\n| $line: abc\n| odd: x\n| w: \xE2\x82\xAC"
            "A\n| n: 0x2a");
  EXPECT_EQ(Flat(e), bytes);
}

// No string getter answers for "x", so it is written as the number 0, while the empty name between
// the commas leaves no trace.
TEST(ErrorFlatForm, EmptyFieldNamesWriteNoRecord) {
  static const auto fieldList = [](const Error::ErrorData*) -> const char* { return "x,,$module"; };
  static const ErrorMetaclass kind = {_ErrorDefaultDestructor,
                                      _ErrorDefaultMakeCopy,
                                      _ErrorDefaultGetText_NoMessage,
                                      _ErrorDefaultGetNumber,
                                      _ErrorDefaultGetAString,
                                      _ErrorDefaultGetWString,
                                      fieldList};
  Error::ErrorData* block = _ErrorAllocateBlock(sizeof(ErrorTextBlock), 3, &kind, {1, nullptr, nullptr, 0});
  reinterpret_cast<ErrorTextBlock*>(block)->size = sizeof(ErrorTextBlock);
  reinterpret_cast<ErrorTextBlock*>(block)->text = 0;
  // Error(block) takes over this one reference and adds none.
  block->count = 1;
  // After the leading 1 come the code 3 in four bytes, the id 1 in eight, and one zero that ends
  // the empty text.
  EXPECT_EQ(Flat(Error(block)),
            "\x01\x03\0\0\0\x01\0\0\0\0\0\0\0\0"s + "x\0N"s + std::string(8, '\0') + kModule + "\0"s);
}

// EXPECT_EQ compares the pointers here, not the characters. Two rebuilt errors share one stored
// name, which is not the literal in kTag.
TEST(ErrorFlatForm, RebuiltTagsShareInternedNames) {
  const std::string bytes = "\x01"s + kNarrowBlock;
  const Error a = Rebuild(bytes);
  const Error b = Rebuild(bytes);
  EXPECT_EQ(a.Tag().file, b.Tag().file);
  EXPECT_EQ(a.Tag().function, b.Tag().function);
  EXPECT_NE(a.Tag().file, kTag.file);
}

}  // namespace
