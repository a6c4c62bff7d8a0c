#include "core/common/error.h"

#include <gtest/gtest.h>

TEST(ErrorSmoke, CodeZeroIsSuccess) {
  Common::Error e(COMMON_LINE_TAG, 0, "text");
  EXPECT_TRUE(e.IsSuccess());
}
