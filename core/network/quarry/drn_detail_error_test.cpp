/*
 * Checks both places the detail block can take, with storage errors that Strata3::CreateError
 * makes from negative results. Each test walks the resulting chain through Cause() and reads codes
 * and fields at each step.
 */
#include "core/network/quarry/drn_detail_error.h"

#include <gtest/gtest.h>

#include "core/common/message_table.h"
#include "core/resizer/strata3/error_conversion.h"

namespace {

const unsigned short* ReadDirText() { return GetTextFromMessageFile(TEXT_ARCHIVE_IO_ERR_FAILED_TO_READ_DIR); }

TEST(DrnDetailError, AFileLayerErrorStaysFirstWithTheDetailBehindIt) {
  // Result -8 gives a two-block chain, 0x40011 over 0x29B0008, so there is a gap for the detail to
  // go into.
  const Common::Error storage = Strata3::CreateError(COMMON_LINE_TAG, "quarry_dirlist_start", -8, "/a", nullptr);
  ASSERT_EQ(storage.Code(), 0x40011u);
  const Common::Error shared = storage;  // the storage error's own chain must not change
  Common::Error e =
      Quarry::File::CreateErrorWithDrnDetail(COMMON_LINE_TAG, 0x030003E8, ReadDirText(), storage, "st1:44445");
  EXPECT_EQ(e.Code(), 0x40011u);
  EXPECT_EQ(e.Cause().Code(), 0x030003E8u);
  EXPECT_STREQ(e.Cause().GetAString("drnAddress"), "st1:44445");
  EXPECT_STREQ(e.Cause().GetFieldList(), "drnAddress,$module");
  EXPECT_EQ(e.Cause().Text(), Common::String(ReadDirText()));
  EXPECT_EQ(e.Cause().Cause().Code(), 0x29B0008u);
  EXPECT_STREQ(e.Cause().Cause().GetAString("function"), "quarry_dirlist_start");
  // The copy still leads straight to the storage block, so the splice did not reach the shared
  // chain.
  EXPECT_EQ(shared.Cause().Code(), 0x29B0008u);
}

TEST(DrnDetailError, AnyOtherErrorComesAfterTheDetail) {
  // Result -2 gets no file-layer block; its chain starts at 0x29B0002.
  const Common::Error storage = Strata3::CreateError(COMMON_LINE_TAG, "quarry_dirlist_start", -2, "/a", nullptr);
  Common::Error e =
      Quarry::File::CreateErrorWithDrnDetail(COMMON_LINE_TAG, 0x030003E8, ReadDirText(), storage, "st1:44445");
  EXPECT_EQ(e.Code(), 0x030003E8u);
  EXPECT_EQ(e.Cause().Code(), 0x29B0002u);
  EXPECT_EQ(e.GetNumber("anything"), 0u);
  // The address is kept as narrow text, so asking for it as wide text finds nothing.
  EXPECT_EQ(e.GetWString("drnAddress"), nullptr);
  EXPECT_NE(e.GetAString("$module"), nullptr);
}

}  // namespace
