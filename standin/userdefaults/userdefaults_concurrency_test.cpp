/*
 * Lets several threads change one defaults file at once and checks that each key ends with its
 * writer's last value.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/temp_folder.h"
#include "standin/userdefaults/userdefaults.h"

namespace {

// Writers of different keys take turns on the file: none loses another's change.
TEST(UserDefaultsConcurrency, WritersOfDifferentKeysAllKeepTheirValues) {
  CommonTesting::TempFolder dir;
  ::setenv(UserDefaults::kFolderVariable, dir.Path().c_str(), 1);
  // Makes 120 changes to the same file.
  constexpr int kWriters = 6, kRounds = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The environment is set before the threads start and cleared after they are joined, because
    // setenv must not run beside their getenv.
    writers.emplace_back([w] {
      UserDefaults::Defaults d("com.example.helper");
      for (int r = 0; r < kRounds; ++r) EXPECT_TRUE(d.SetString("key" + std::to_string(w), std::to_string(r)));
    });
  }
  for (auto& t : writers) t.join();
  UserDefaults::Defaults d("com.example.helper");
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(d.StringForKey("key" + std::to_string(w)), std::to_string(kRounds - 1));
  ::unsetenv(UserDefaults::kFolderVariable);
}

}  // namespace
