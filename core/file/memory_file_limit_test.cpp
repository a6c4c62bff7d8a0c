// The 1 GiB limit of the memory file: each case allocates the whole gibibyte.
#include <gtest/gtest.h>

#include <memory>

#include "core/file/file_errors.h"
#include "core/file/memory_file.h"

namespace {

TEST(MemoryFileLimit, WriteIsCutAtOneGibibyteAndExactWriteReportsDiskFull) {
  std::unique_ptr<Common::MemoryFile> f(CreateMemoryFile());
  f->Seek(0x3FFFFFF8);
  size_t written = 0;
  f->Write("0123456789abcdef", 16, written);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(f->Size(), Common::kMemoryFileLimit);
  EXPECT_TRUE(f->GetError().IsSuccess());

  f->Seek(0x3FFFFFF8);
  f->Write("0123456789abcdef", 16);
  EXPECT_EQ(f->GetError().Code(), FileErrors::kDiskFull);

  f->Write("x", 1, written);  // position now at the limit
  EXPECT_EQ(written, 0u);
}

TEST(MemoryFileLimit, TruncateToTheLimitIsAccepted) {
  std::unique_ptr<Common::MemoryFile> f(CreateMemoryFile());
  f->Truncate(Common::kMemoryFileLimit);
  EXPECT_TRUE(f->GetError().IsSuccess());
  EXPECT_EQ(f->Size(), Common::kMemoryFileLimit);
}

}  // namespace
