#include "core/common/std_converters.h"

#include <gtest/gtest.h>

#include "core/common/message_table.h"

namespace {

TEST(StdConverters, SetUpAndTearDownAnyNumberOfTimes) {
  DeleteStdConverters();  // safe when there are none
  InitStdConverters(GetNarrowTextFromMessageFile(TEXT_SYSTEM_LOCALE),
                    GetNarrowTextFromMessageFile(TEXT_DEFAULT_DOS_CODE_PAGE));
  InitStdConverters(nullptr, nullptr);  // replaces the holder
  DeleteStdConverters();
  DeleteStdConverters();
  SUCCEED();
}

}  // namespace
