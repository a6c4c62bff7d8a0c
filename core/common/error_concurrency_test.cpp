/*
 * Stresses the reference counts and the name interning of Common::Error with eight threads working
 * on one error or one serialized form. The checks after the joins compare exact counts and
 * pointers, so a lost or surplus reference shows up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"

namespace {

using Common::Error;

// Values sharing one chain are copied, changed (copy-on-write) and released on several threads
// at once; the counts must come back exactly.
TEST(ErrorThreads, SharedChainsAcrossThreads) {
  Error shared({1, "a.cpp", "F", 1}, 0x10, "shared");
  shared.AddPosixError(2);
  const Error::ErrorData* head = shared.Data();
  // The temporary from Cause() gives its reference back at once; the chain's own reference keeps
  // this pointer valid.
  const Error::ErrorData* cause = shared.Cause().Data();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 2000; ++i) {
        Error mine = shared;
        // The head is shared here, so mine gets its own copy and the platform cause under shared
        // stays untouched.
        mine.AddSuberror(Error({2, nullptr, nullptr, 0}, 0x20 + t));
        Error again = mine;
        again = shared;
        EXPECT_EQ(mine.Cause().Code(), 0x20u + t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(head->count.load(), 1u);
  EXPECT_EQ(cause->count.load(), 1u);
  EXPECT_EQ(shared.Cause().GetNumber("code"), 2u);
}

TEST(ErrorThreads, RebuildingOnSeveralThreadsInternsOnce) {
  Error original({7, "same_file.cpp", "G", 3}, 0x30, "x");
  unsigned int size = 0;
  std::unique_ptr<char[]> bytes(original.Serialize(size));
  std::vector<const char*> files(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const Error e = Error::Deserialize(bytes.get(), size);
        files[t] = e.Tag().file;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Compares addresses, not characters: rebuilt tags must share one stored name.
  for (const char* file : files) EXPECT_EQ(file, files[0]);
}

}  // namespace
