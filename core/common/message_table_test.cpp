/*
 * Samples the compiled-in message table through its accessors. Wide entries are converted to UTF-8
 * and compared with literals, narrow ones are compared as they are.
 */
#include "core/common/message_table.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/string.h"

namespace {

// Only for the wide entries: a narrow text read as UTF-16 units would pair up its bytes.
std::string U8(const TextFromMessageFile& entry) { return Common::ToStdString(GetTextFromMessageFile(entry)); }

TEST(MessageTable, Entries) {
  // Compares the pointers, not the characters: the address must stay the same between calls.
  EXPECT_EQ(GetTextFromMessageFile(TEXT_FILE_EOF), GetTextFromMessageFile(TEXT_FILE_EOF));
  EXPECT_EQ(U8(TEXT_FILE_EOF), "The end of the file has been reached.");
  EXPECT_EQ(U8(TEXT_COMMON_EVENT_MESSAGE_LEVEL), "trace level");
  EXPECT_EQ(U8(TEXT_RESERR_UnsupportedImageVersion),
            "The backup archive was created by a newer version of Zentrik Harbrix.");
  EXPECT_EQ(U8(TEXT_ERR_CERTIFICATES_LIMIT_EXCEEDED),
            "You have exceeded the limit of registered computers.\nTo register a new computer, "
            "remove one of the registered computers from Zentrik Cloud.");
  EXPECT_STREQ(GetNarrowTextFromMessageFile(TEXT_SYSTEM_LOCALE), "en_US");
  // The general accessor returns a narrow text under the UTF-16 pointer type, so the cast back
  // must give the original bytes.
  EXPECT_STREQ(reinterpret_cast<const char*>(GetTextFromMessageFile(TEXT_DEFAULT_DOS_CODE_PAGE)), "windows-850");
}

// Pins the older names, such as Swaziland, so that an update of the country list shows up here.
TEST(MessageTable, CountryNamesOfTheOlderRelease) {
  struct Case {
    const TextFromMessageFile& entry;
    const char* name;
  };
  const Case cases[] = {
      {TEXT_CLDR_AC, "Ascension Island"},
      {TEXT_CLDR_AN, "Netherlands Antilles"},
      {TEXT_CLDR_CZ, "Czech Republic"},
      {TEXT_CLDR_MK, "Macedonia"},
      {TEXT_CLDR_SZ, "Swaziland"},
      {TEXT_CLDR_EU, "European Union"},
      {TEXT_CLDR_HK, "Hong Kong SAR China"},
      {TEXT_CLDR_QO, "Outlying Oceania"},
      {TEXT_CLDR_XK, "Kosovo"},
      {TEXT_CLDR_EA, "Ceuta and Melilla"},
      {TEXT_CLDR_ZZ, "Unknown Region"},
      {TEXT_CLDR_CI, "C\xC3\xB4te d\xE2\x80\x99Ivoire"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(c.entry), c.name);
}

}  // namespace
