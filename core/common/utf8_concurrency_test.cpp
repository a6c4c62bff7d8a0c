#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/string.h"

namespace {

// The length scan reads whole aligned blocks, past the NUL; another thread writing the units
// after the NUL in the same block must neither change the result nor count as a race.
TEST(Utf8Concurrency, LengthIgnoresWritesAfterTheNul) {
  alignas(16) static unsigned short block[16] = {'a', 'b', 0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned short n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      for (int i = 3; i < 16; ++i) block[i] = static_cast<unsigned short>(n | 1);
    }
  });
  bool right = true;
  for (int i = 0; i < 20000; ++i) right = right && Common::StringLength(block) == 2;
  stop = true;
  writer.join();
  EXPECT_TRUE(right);
}

}  // namespace
