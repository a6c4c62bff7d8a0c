#include "core/common/xml_reader_binary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "core/common/testing/chunked_file.h"
#include "core/common/testing/xml_dump.h"
#include "core/common/xml_parser.h"

namespace {

// Bytes written as numbers and texts: B({"BXML", 2, 0, 1, 1, "a"}).
std::string B(std::initializer_list<std::variant<int, const char*>> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (const int* byte = std::get_if<int>(&part)) {
      out.push_back(static_cast<char>(*byte));
    } else {
      out += std::get<const char*>(part);
    }
  }
  return out;
}

struct BinaryCase {
  const char* what;
  std::string document;
  bool ok;
  std::string tree;
};

std::ostream& operator<<(std::ostream& os, const BinaryCase& c) { return os << c.what; }

class BinaryTable : public testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryTable, ReadsTheSameWithEveryReadSize) {
  const BinaryCase& c = GetParam();
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{32768}}) {
    SCOPED_TRACE("read size " + std::to_string(chunk));
    ChunkedFile file(c.document, chunk);
    xml_parser parser;
    unsigned int line = 0, column = 0;
    EXPECT_EQ(parser.read(&file, line, column), c.ok);
    EXPECT_EQ(XmlDump(parser.root()), c.tree);
  }
}

const std::string k128(128, 'x');
const std::string k200(200, 'x');

std::string Varint(std::uint32_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// Values and texts of a few KiB each, of lengths that put their ends at ever other places of
// the reader's 32 KiB read-ahead, so that values start near its end, cross it and follow bytes
// still held; the last value is longer than the read-ahead.
BinaryCase LongValues() {
  std::string doc = B({"BXML", 2, 0, 1, 1, "r", 0, 0});
  std::string tree = "r{\"\"";
  for (int i = 0; i < 24; ++i) {
    const std::string value(i == 23 ? 40000 : 5000 + 977 * i, static_cast<char>('a' + i));
    const std::string text(3001 + 131 * i, static_cast<char>('A' + i));
    doc += i == 0 ? B({2, 1, "c", 3, 1, "k"}) : B({2, 3});
    doc += Varint(static_cast<std::uint32_t>(value.size() << 1)) + value + B({0});
    doc += Varint(static_cast<std::uint32_t>(text.size() << 1)) + text + B({0, 0});
    tree += ",c[k=\"" + value + "\"]{\"" + text + "\"},\"\"";
  }
  doc += B({0});
  return BinaryCase{"version 2 values across the read-ahead", doc, true, tree + "}"};
}

// Names under ids of one, two and three bytes, each defined once and used again.
BinaryCase LargeIds() {
  std::string doc = B({"BXML", 2, 0});
  doc += Varint(1023) + B({1, "r"}) + Varint(1024) + B({1, "k", 2, "1"}) + Varint(70000) + B({1, "m", 2, "2", 0, 0});
  doc += Varint(1023) + Varint(1024) + B({2, "3"}) + Varint(70000) + B({2, "4", 0, 0, 0, 0});
  doc += Varint(70000) + B({0, 0, 0, 0, 0});
  return BinaryCase{"version 2 large ids", doc, true, R"(r[k="1",m="2"]{"",r[k="3",m="4"]{""},"",m{""},""})"};
}

const std::vector<BinaryCase> kCases = {
    BinaryCase{"version 2 smallest", B({"BXML", 2, 0, 1, 1, "a", 0, 0, 0}), true, R"(a{""})"},
    BinaryCase{"version 2 no root", B({"BXML", 2, 0, 0}), true, "(none)"},
    // The second use of id 1 carries no length or bytes.
    BinaryCase{"version 2 name reuse and attributes",
               B({"BXML", 2, 0, 1, 1, "a", 2, 1, "k", 6, "xyz", 0, 4, "t1", 1, 2, 0, 0, 0, 0, 2, "t", 0}), true,
               R"(a[k="xyz"]{"t1",a[k=""]{""},"t"})"},
    BinaryCase{"version 2 first attribute value stays",
               B({"BXML", 2, 0, 1, 1, "a", 2, 1, "k", 2, "1", 2, 2, "2", 0, 0, 0}), true, R"(a[k="1"]{""})"},
    // Values are read into one reused buffer: a shorter or empty one after a longer one keeps
    // nothing of it.
    BinaryCase{"version 2 each value stands alone", B({"BXML", 2,   0, 1, 1,      "r", 2, 1, "k", 8, "long", 3, 1, "m",
                                                       2,      "s", 0, 8, "text", 1,   2, 0, 0,   0, 0,      0, 0}),
               true, R"(r[k="long",m="s"]{"text",r[k=""]{""},""})"},
    // ASCII is widened as it stands, anything else converted.
    BinaryCase{"version 2 ascii edge and utf-8",
               B({"BXML", 2, 0, 1, 1, "a", 2, 1, "k", 4, "x\x7F", 0, 4, "\xC3\xA9", 0}), true,
               "a[k=\"x\x7F\"]{\"\xC3\xA9\"}"},
    // v = 7: a blob of 3 bytes, skipped; v = 6: a text of 3 bytes.
    BinaryCase{"version 2 blob and text",
               B({"BXML", 2, 0, 1, 1, "r", 0, 7, "\x01\x02\x03", 2, 1, "c", 0, 0, 0, 6, "end", 0}), true,
               R"(r{"",c{""},"end"})"},
    // Three levels, a two-byte length and names defined in a child and used again deeper.
    BinaryCase{"version 2 nested",
               B({"BXML", 2, 0, 1, 1,   "r", 0, 0x90, 0x03, k200.c_str(), 2, 1, "c", 3, 1, "k", 6, "abc", 0,
                  0,      2, 0, 2, "y", 0,   0, 0,    4,    "zz",         0}),
               true, "r{\"" + k200 + R"(",c[k="abc"]{"",c{"y"},""},"zz"})"},
    BinaryCase{"version 2 truncated", B({"BXML", 2, 0, 1, 1, "a", 0, 8, "ab"}), false, R"(a{""})"},
    BinaryCase{"version 1 one text", B({"BXML", 1, 0, 1, 1, "a", 0, 1, 2, "hi"}), true, R"(a{"hi"})"},
    BinaryCase{"version 1 children", B({"BXML", 1, 0,   1, 1, "r", 1, 2,   1, "k", 1, "v", 3, 1,  "x",
                                        3,      1, "c", 0, 1, 0,   1, "y", 3, 0,   1, 0,   1, "z"}),
               true, R"(r[k="v"]{"x",c{""},"y",c{""},"z"})"},
    // Children of the least size each: nothing in them but what the grammar requires.
    BinaryCase{"version 1 smallest children", B({"BXML", 1, 0, 0, 1, "a", 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}), true,
               R"(a{"",a{""},"",a{""},""})"},
    // In version 1 id 0 is an ordinary id.
    BinaryCase{"version 1 id 0", B({"BXML", 1, 0, 0, 1, "a", 0, 1, 0}), true, R"(a{""})"},
    BinaryCase{"version 1 bad utf-8 value", B({"BXML", 1, 0, 1, 1, "a", 1, 2, 1, "k", 3, "x\xC3(", 1, 0}), true,
               "a[k=\"x\xEF\xBF\xBD(\"]{\"\"}"},
    BinaryCase{"version 1 zero byte ends a text", B({"BXML", 1, 0, 1, 1, "a", 0, 1, 3, "x"}) + std::string("\0y", 2),
               true, R"(a{"x"})"},
    // A varint 0x80 0x01 is 128.
    BinaryCase{"varint of two bytes", B({"BXML", 1, 0, 1, 1, "a", 0, 1, 0x80, 1, k128.c_str()}), true,
               "a{\"" + k128 + "\"}"},
    BinaryCase{"version 1 text count 0", B({"BXML", 1, 0, 1, 1, "a", 0, 0}), false, R"(a{""})"},
    BinaryCase{"version 1 truncated in count byte", B({"BXML", 1, 0, 1, 1, "a"}), false, R"(a{""})"},
    BinaryCase{"version 3", B({"BXML", 3, 0, 1, 1, "a", 0, 0, 0}), false, "(none)"},
    BinaryCase{"no version byte", B({"BXML"}), false, "(none)"},
    BinaryCase{"no reserved byte", B({"BXML", 2}), false, "(none)"}, LongValues(), LargeIds()};

INSTANTIATE_TEST_SUITE_P(Binary, BinaryTable, testing::ValuesIn(kCases));

// The reader takes the file in pieces, yet only as far as the root element reaches: a file
// holding more after it is left positioned right after the root.
class CompleteBinaryTable : public testing::TestWithParam<BinaryCase> {};

TEST_P(CompleteBinaryTable, LeavesWhatFollowsTheRootUnread) {
  const BinaryCase& c = GetParam();
  const std::string after = B({2, 0, 1, 1, "z", 0, 0, 0, 0x80, 0xFF});
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{32768}}) {
    SCOPED_TRACE("read size " + std::to_string(chunk));
    ChunkedFile file(c.document + after, chunk);
    xml_parser parser;
    unsigned int line = 0, column = 0;
    EXPECT_TRUE(parser.read(&file, line, column));
    EXPECT_EQ(XmlDump(parser.root()), c.tree);
    EXPECT_EQ(file.position(), c.document.size());
  }
}

std::vector<BinaryCase> Complete() {
  std::vector<BinaryCase> complete;
  for (const BinaryCase& c : kCases) {
    if (c.ok) complete.push_back(c);
  }
  return complete;
}

INSTANTIATE_TEST_SUITE_P(Binary, CompleteBinaryTable, testing::ValuesIn(Complete()));

// A short document that claims a text of 4 GiB - 1 bytes: the reader must give up at once,
// having asked for no more than one bounded piece.
TEST(BinaryReader, HugeClaimedLengthIsNotAllocated) {
  const std::string document = B({"BXML", 1, 0, 1, 1, "a", 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, "abcd"});
  ASSERT_EQ(document.size(), 20u);
  ChunkedFile file(document, 32768);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  EXPECT_FALSE(parser.read(&file, line, column));
  EXPECT_LE(file.largest_request, 0x10000u);
  EXPECT_LT(file.calls, 40u);
}

TEST(BinaryReader, HugeClaimedCountsStopAtTheFirstError) {
  // Version 1: 255 attributes and 4 G texts claimed, the file ends right after.
  const std::string document = B({"BXML", 1, 0, 1, 1, "a", 0xFF});
  ChunkedFile file(document, 32768);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  EXPECT_FALSE(parser.read(&file, line, column));
  EXPECT_LT(file.calls, 20u);
  const std::string texts = B({"BXML", 1, 0, 1, 1, "a", 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0});
  ChunkedFile file2(texts, 32768);
  EXPECT_FALSE(parser.read(&file2, line, column));
  EXPECT_LT(file2.calls, 20u);
}

TEST(BinaryReader, ReadErrorFailsTheDocument) {
  const std::string document = B({"BXML", 2, 0, 1, 1, "a", 0, 0, 0});
  ChunkedFile file(document, 32768, 8);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  EXPECT_FALSE(parser.read(&file, line, column));
}

TEST(BinaryReader, NestingIsBounded) {
  auto nested = [](int version, unsigned int depth) {
    std::string doc = B({"BXML", version, 0});
    for (unsigned int i = 0; i < depth; ++i) {
      if (version == 2) {
        doc += i == 0 ? B({1, 1, "a", 0, 0}) : B({1, 0, 0});
      } else {
        doc += i == 0 ? B({1, 1, "a", 0, 2, 0}) : B({1, 0, 2, 0});
      }
    }
    // Close every level: version 2 ends each child list, version 1 gives the last text.
    for (unsigned int i = 0; i < depth; ++i) doc += version == 2 ? B({0, 0}) : B({0});
    return doc;
  };
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    unsigned int line = 0, column = 0;
    xml_parser parser;
    // Version 1 needs one text count of 1 at the deepest level.
    std::string ok = nested(version, xml_parser::kMaxDepth);
    if (version == 1)
      ok = B({"BXML", 1, 0}) + [] {
        std::string d;
        for (unsigned int i = 0; i + 1 < xml_parser::kMaxDepth; ++i)
          d += i == 0 ? B({1, 1, "a", 0, 2, 0}) : B({1, 0, 2, 0});
        d += B({1, 0, 1, 0});
        for (unsigned int i = 0; i + 1 < xml_parser::kMaxDepth; ++i) d += B({0});
        return d;
      }();
    ChunkedFile fine(ok, 32768);
    EXPECT_TRUE(parser.read(&fine, line, column));
    ChunkedFile deep(nested(version, 100000), 32768);
    EXPECT_FALSE(parser.read(&deep, line, column));
    // The levels read before the refusal stay, and no deeper.
    unsigned int levels = 0;
    for (const xml_parser::tag* t = parser.root(); t != nullptr; t = t->children.empty() ? nullptr : t->children[0]) {
      ++levels;
    }
    EXPECT_EQ(levels, xml_parser::kMaxDepth);
  }
}

// Events as the interface delivers them, blobs included.
class Recorder : public xml_reader_interface {
 public:
  void onDocumentStart() override { log += "doc("; }
  void onDocumentEnd() override { log += ")"; }
  void onElementStart(const std::string& name) override { log += "<" + name; }
  void onElementEnd() override { log += ">"; }
  void onAttributeFound(const std::string& name, const Common::String& value) override {
    log += " " + name + "=" + Common::ToStdString(value);
  }
  void onTextFound(const Common::String& text) override { log += "'" + Common::ToStdString(text) + "'"; }
  void onBinaryFound(const std::string& bytes) override { log += "#" + std::to_string(bytes.size()); }
  std::string log;
};

TEST(BinaryReader, DeliversEvents) {
  ChunkedFile file(B({2, 0, 1, 1, "r", 2, 1, "k", 2, "v", 0, 7, "abc", 1, 0, 0, 0, 4, "xy", 0}), 32768);
  Recorder events;
  EXPECT_TRUE(events.doParse(&file));
  EXPECT_EQ(events.log, "doc(<r k=v#3<r''>'xy'>)");
  ChunkedFile bad(B({9, 0}), 32768);
  Recorder none;
  EXPECT_FALSE(none.doParse(&bad));
  EXPECT_EQ(none.log, "");
}

}  // namespace
