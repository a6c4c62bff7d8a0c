/*
 * Runs four threads over the same list of texts, each building its own Uri objects, and checks the
 * totals of successes and errors after the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/common/uri/uri.h"
#include "core/common/uri/uri_encoding.h"

namespace {

// Distinct URI values parse on many threads at once: the lexer and its runtime keep no state
// shared between lexer objects.
TEST(UriConcurrency, DistinctObjectsParseInParallel) {
  const std::vector<std::string> inputs = {
      "ab://u:p@h:80/p?q=1#f", "//server/share", "ab://1.2.3.400/x", "ab://host:8a",
      "SMB://Host/a&b",        "ab:/%ff",        "C:\\dir",          "ab://[::1]/"};
  std::atomic<int> parsed{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (const std::string& input : inputs) {
          try {
            Common::Uri uri(Common::ToString(input));
            uri.SetPath(Common::ToString("/x y"));
            uri.AsString();
            // Reached only if the constructor, SetPath and AsString all return, so one input adds
            // to just one of the two counters.
            ++parsed;
          } catch (const Common::Error&) {
            ++failed;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads times 200 rounds over 8 inputs make 6400 attempts: 4000 successes and 2400 errors.
  EXPECT_EQ(parsed.load(), 4 * 200 * 5);
  EXPECT_EQ(failed.load(), 4 * 200 * 3);
}

}  // namespace
