#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/chunked_file.h"
#include "core/common/testing/xml_dump.h"
#include "core/common/xml_parser.h"

namespace {

// Documents of several memory blocks read on many threads at once: the blocks of ended trees go
// back to a store all parsers share and come out again for other threads' trees, and every tree
// must still read whole and apart from the others.
TEST(XmlParserThreads, TreesOfManyBlocksReadAtOnceStayApart) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string document = "<r t='" + std::to_string(t) + "'>";
      const size_t count = 6000 + 1000 * static_cast<size_t>(t);
      for (size_t i = 0; i < count; ++i) {
        document += "<c v='" + std::to_string(i) + "'>text of thread " + std::to_string(t) + "</c>";
      }
      document += "</r>";
      const std::string last =
          "c[v=\"" + std::to_string(count - 1) + "\"]{\"text of thread " + std::to_string(t) + "\"}";
      xml_parser reused;
      for (int round = 0; round < kRounds; ++round) {
        xml_parser fresh;
        // One parser reads again and again, another is new each round.
        for (xml_parser* parser : {&reused, &fresh}) {
          ChunkedFile file(document, 32768);
          unsigned int line = 0, column = 0;
          ASSERT_TRUE(parser->read(&file, line, column)) << line << ":" << column;
          const xml_parser::tag* root = parser->root();
          ASSERT_EQ(root->children.size(), count);
          EXPECT_EQ(Common::ToStdString(root->attributes.at("t").value), std::to_string(t));
          EXPECT_EQ(XmlDump(root->children.back()), last);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
