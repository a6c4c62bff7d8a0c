/*
 * Checks the message texts from the built-in block through loaded files to rejected ones, then the
 * wide module path and the joined error text. The file tests write blocks into a temporary
 * resource folder and afterwards set the language, which makes the new texts current. The block in
 * use is shared by the whole process, so that order matters in each of them.
 */
#include "logging/helper/message_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "logging/helper/format_event_message.h"
#include "logging/testing/temp_folder.h"

namespace HelperMessages {
namespace {

// Keeps the low byte of each unit, enough for the ASCII texts compared here; a null text gives an
// empty string.
std::string Narrow(const unsigned short* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// Decodes by hand, so that the layout is checked independently of the decoder in the tested code.
// The top byte is cast before its shift to keep it out of the sign bit of an int.
std::uint32_t U32(const unsigned char* block, std::size_t at) {
  return block[at] | block[at + 1] << 8 | block[at + 2] << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
}

// A message block like the built-in one with one entry's text replaced.
std::vector<unsigned char> BlockWith(TextFromMessageFile record, const std::string& text,
                                     std::uint32_t count = kEntryCount) {
  // The new text is appended and the slot redirected to it, leaving the old text unused in place.
  // For entry 5 and "Fine" the text starts at 12250, the slot at 28 gets 12222 and the size grows
  // by 10 to 12260. Another count yields a block that is wrong in that word alone.
  std::vector<unsigned char> block(DefaultTexts(), DefaultTexts() + kDefaultTextsSize);
  const std::size_t at = block.size();
  for (char c : text) {
    block.push_back(static_cast<unsigned char>(c));
    block.push_back(0);
  }
  block.push_back(0);
  block.push_back(0);
  const auto distance = static_cast<std::uint32_t>(at - record.offset);
  for (int i = 0; i < 4; ++i) block[record.offset + i] = static_cast<unsigned char>(distance >> (8 * i));
  const auto size = static_cast<std::uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(size >> (8 * i));
  for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<unsigned char>(count >> (8 * i));
  return block;
}

class ResourceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    setenv("FOLIO_RESOURCE_DIR", folder_.c_str(), 1);
    setenv("FOLIO_LANGUAGE", "en", 1);
  }

  // The folder may already exist, so the result of mkdir is not looked at.
  void Write(const std::string& language, const std::vector<unsigned char>& block) {
    const std::string dir = folder_ + "/" + language + ".lproj";
    mkdir(dir.c_str(), 0700);
    std::ofstream out(dir + "/" + MsgFileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  Logging::Testing::TempFolder temp_;
  std::string folder_;
};

TEST(DefaultTexts, LayoutAndTexts) {
  const unsigned char* block = DefaultTexts();
  EXPECT_EQ(U32(block, 0), kDefaultTextsSize);
  EXPECT_EQ(U32(block, 4), kEntryCount);
  EXPECT_TRUE(VerifyBlock(block, kDefaultTextsSize));
  EXPECT_EQ(TEXT_FILE_WRITE_ERROR.offset, 8u + 4 * 41);
}

TEST_F(ResourceFolder, BuiltInTextsWithoutAFile) {
  Folio_SetLanguage("en");
  EXPECT_EQ(Narrow(GetText(TEXT_COMMON_ERROR_MESSAGE_SUCCESS)), "Success");
  EXPECT_EQ(Narrow(GetText(TEXT_FILE_EOF)), "The end of the file has been reached.");
  // This entry is stored with one byte per character, so it is read as char and not through
  // GetText.
  EXPECT_EQ(std::string(static_cast<const char*>(GetTextFromMessageFile(TEXT_PRODUCT_BUNDLE_NAME_MAC))), "Harbrix.app");
  // An attempt without a file counts as loaded too.
  EXPECT_TRUE(TextsLoaded());
  EXPECT_EQ(TextsFromMessageFileBase(), DefaultTexts());
}

TEST_F(ResourceFolder, LoadedFileAndLanguageChange) {
  Write("en", BlockWith(TEXT_COMMON_ERROR_MESSAGE_SUCCESS, "Fine"));
  Write("de", BlockWith(TEXT_COMMON_ERROR_MESSAGE_SUCCESS, "Erfolg"));
  Folio_SetLanguage("en");
  // Held across the language change on purpose, to show that the replaced block is not freed.
  const unsigned short* english = GetText(TEXT_COMMON_ERROR_MESSAGE_SUCCESS);
  EXPECT_EQ(Narrow(english), "Fine");
  Folio_SetLanguage("de");
  EXPECT_EQ(Narrow(GetText(TEXT_COMMON_ERROR_MESSAGE_SUCCESS)), "Erfolg");
  EXPECT_EQ(Narrow(english), "Fine");  // earlier texts stay valid
  EXPECT_EQ(Narrow(GetText(TEXT_FILE_EOF)), "The end of the file has been reached.");
}

TEST_F(ResourceFolder, FileWithWrongEntryCountIsIgnored) {
  // Size and slots are correct here, so only the entry count can cause the rejection.
  Write("en", BlockWith(TEXT_COMMON_ERROR_MESSAGE_SUCCESS, "Fine", 206));
  Folio_SetLanguage("en");
  EXPECT_EQ(Narrow(GetText(TEXT_COMMON_ERROR_MESSAGE_SUCCESS)), "Success");
  EXPECT_EQ(TextsFromMessageFileBase(), DefaultTexts());
}

// A slot pointing past the end of the file would send every reader of the entry outside it.
TEST_F(ResourceFolder, FileWithSlotOutsideTheBlockIsIgnored) {
  std::vector<unsigned char> block = BlockWith(TEXT_COMMON_ERROR_MESSAGE_SUCCESS, "Fine");
  // Distances count from the slot, so this one leads to 108 + 12260 = 12368, well past the end at
  // 12260.
  const std::uint32_t beyond = static_cast<std::uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) block[TEXT_FILE_EOF.offset + i] = static_cast<unsigned char>(beyond >> (8 * i));
  Write("en", block);
  Folio_SetLanguage("en");
  // The replaced entry is itself valid, yet its text is not used: one bad slot rejects the whole
  // block.
  EXPECT_EQ(Narrow(GetText(TEXT_COMMON_ERROR_MESSAGE_SUCCESS)), "Success");
}

TEST(ModulePath, ReachesTheResourceLibraryInItsWideForm) {
  const auto wide = Common::GetModulePath();
  ASSERT_FALSE(wide.empty());
  EXPECT_EQ(wide[0], '/');
  ModuleHandle module = OpenModule(wide.c_str());
  ASSERT_NE(module, nullptr);
  const std::string narrow = Folio_ModulePath(module);
  // The expected name is that of the test executable, so renaming the build target breaks this
  // line.
  EXPECT_EQ(narrow.substr(narrow.rfind('/') + 1), "logging_helper_test");
  CloseModule(module);
  // The units 0xF8C3 and 0xF8A9 stand for the bytes C3 and A9, which the library must turn back
  // into the same UTF-8 path.
  const unsigned short accented[] = {'/', 'c', 0xF8C3, 0xF8A9, 0};
  module = OpenModule(accented);
  EXPECT_EQ(std::string(Folio_ModulePath(module)), "/c\xc3\xa9");
  CloseModule(module);
  EXPECT_EQ(OpenModule(nullptr), nullptr);
}

TEST(FormatEventMessage, CausesFollowInChainOrder) {
  Common::Error error(COMMON_LINE_TAG, 0x40005, "outer");
  error.AddSuberror(Common::Error(COMMON_LINE_TAG, 0x40006, "inner"));
  const Common::String text = Common::FormatEventMessage("chan", Common::EventLevelError, error);
  std::string narrow;
  for (const auto unit : text) narrow += static_cast<char>(unit);
  const std::size_t outer = narrow.find("outer");
  // The line break with the bar is what separates an error from its cause, so it must lie between
  // the two texts.
  const std::size_t bar = narrow.find("\n|");
  const std::size_t inner = narrow.find("inner");
  ASSERT_NE(outer, std::string::npos);
  ASSERT_NE(bar, std::string::npos);
  ASSERT_NE(inner, std::string::npos);
  EXPECT_LT(outer, bar);
  EXPECT_LT(bar, inner);
  EXPECT_NE(narrow.find("chan"), std::string::npos);
}

}  // namespace
}  // namespace HelperMessages
