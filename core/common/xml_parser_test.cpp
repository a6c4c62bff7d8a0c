/*
 * Feeds documents held in strings to xml_parser through a file that limits the bytes delivered per
 * read, then compares a text dump of the tree, or the line and column where reading stopped. Small
 * fixtures go through Read(), which uses a new parser per document and returns plain values. Tests
 * that need the live tree, a second read or the file's records keep the parser themselves, and may
 * use its tags only until it reads again or ends. The dump gives an element's name, its attributes
 * in brackets, then its texts and children in turn in braces.
 */
#include "core/common/xml_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/testing/chunked_file.h"
#include "core/common/testing/xml_dump.h"

namespace {

using namespace std::string_literals;

// One document and what reading it must give. In the XmlTable fixtures the tree also picks the
// branch: a filled one demands success, an empty one demands failure at line and column. That
// works because a successful read has a root, so its dump is not empty.
struct XmlCase {
  const char* what;
  std::string document;
  // The expected tree, or empty when the read fails at line:column.
  std::string tree;
  // Positions count from 1, so 0 here marks a fixture that expects success and leaves the position
  // unchecked.
  unsigned int line = 0;
  unsigned int column = 0;
};

// GoogleTest finds this operator through the type's namespace and prints a failing parameter with
// it; without it the output would show the struct's raw bytes instead of the case's name.
std::ostream& operator<<(std::ostream& os, const XmlCase& c) { return os << c.what; }

// Holds copies, since the tags themselves end with the parser inside Read().
struct Outcome {
  bool ok;
  std::string tree;
  unsigned int line, column;
};

// The dump is taken whether or not the read succeeded, so a failed document still shows its
// partial tree. It must be taken before the return, which ends the parser and the memory its tags
// live in.
Outcome Read(const std::string& document, size_t chunk) {
  ChunkedFile file(document, chunk);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  const bool ok = parser.read(&file, line, column);
  return {ok, XmlDump(parser.root()), line, column};
}

class XmlTable : public testing::TestWithParam<XmlCase> {};

// Every fixture reads the same whatever the file delivers per read.
TEST_P(XmlTable, ReadsTheSameWithEveryReadSize) {
  const XmlCase& c = GetParam();
  // With 1 a token can be cut between any two of its bytes, multi-byte characters included; 3 cuts
  // at other places; 32768 is more than any fixture of the table holds.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{32768}}) {
    SCOPED_TRACE("read size " + std::to_string(chunk));
    const Outcome got = Read(c.document, chunk);
    if (!c.tree.empty()) {
      EXPECT_TRUE(got.ok) << "failed at " << got.line << ":" << got.column;
      EXPECT_EQ(got.tree, c.tree);
    } else {
      // The partial tree is only printed here, not compared;
      // RunWithABadByteFailsWholeInThePartialTree checks such trees.
      EXPECT_FALSE(got.ok) << got.tree;
      EXPECT_EQ(got.line, c.line);
      EXPECT_EQ(got.column, c.column);
    }
  }
}

// Columns count from 1 and point at the start of what failed: in "attribute twice" the second k is
// the tenth character of its line, hence 1, 10. A tab moves to the next stop: in "tab stops" the
// tab takes the second line from column 1 to 9, <b> fills 9 to 11, and the wrong end tag starts at
// 12. A document with a zero byte needs the s suffix, as a plain literal would end there when made
// into a string.
INSTANTIATE_TEST_SUITE_P(
    Text, XmlTable,
    testing::Values(
        // Whitespace outside preserve: dropped next to tags, one blank between pieces.
        XmlCase{"blanks", "<a>  x  y  </a>", R"(a{"x y"})"},
        XmlCase{"preserve", "<a xml:space=\"preserve\">  x \t y\r\n</a>",
                "a[xml:space=\"preserve\"]{\"  x \t y\r\n\"}"},
        XmlCase{"preserve inherited", "<a xml:space='preserve'><b> x </b></a>",
                R"(a[xml:space="preserve"]{"",b{" x "},""})"},
        XmlCase{"preserve other value", "<a xml:space='default'> x  y </a>", R"(a[xml:space="default"]{"x y"})"},
        // The token after a preserving child is still read with its setting.
        XmlCase{"preserve restored", "<a><b xml:space='preserve'/>  x  y </a>",
                R"(a{"",b[xml:space="preserve"]{""},"  x y"})"},
        // Words between single blanks are converted a stretch at a time, up to what is read.
        XmlCase{"single and double blanks", "<a>one two three  four\tfive six</a>",
                R"(a{"one two three four five six"})"},
        XmlCase{"value single and double blanks", "<a k='one two  three four'/>", R"(a[k="one two three four"]{""})"},
        XmlCase{"bad utf-8 in a later word", "<a>one two th\xC3\x28ree</a>", "", 1, 14},
        XmlCase{"bad utf-8 in a later word of a value", "<a k='one tw\xC3\x28o'/>", "", 1, 13},
        XmlCase{"blank around child", "<a>x <b/> y</a>", R"(a{"x ",b{""}," y"})"},
        XmlCase{"comment between", "<a>x<!-- c -- d --> y</a>", R"(a{"x y"})"},
        XmlCase{"blank before end tag", "<a>x </a>", R"(a{"x"})"}, XmlCase{"only blanks", "<a> \n </a>", R"(a{""})"},
        XmlCase{"line ends", "<a>x\r\n y</a>", R"(a{"x y"})"},
        XmlCase{"pending blank before cdata", "<a>x <![CDATA[ y]]></a>", R"(a{"x  y"})"},
        XmlCase{"cdata", "<a><![CDATA[x]y]]></a>", R"(a{"x]y"})"},
        XmlCase{"empty cdata between pieces", "<a>x<![CDATA[]]>y<![CDATA[]]></a>", R"(a{"xy"})"},
        XmlCase{"cdata keeps tabs and line feeds", "<a><![CDATA[<x>\t\r\n&amp;]]]]></a>", "a{\"<x>\t\n&amp;]]\"}"},
        XmlCase{"cdata control byte", "<a><![CDATA[x\x01]]></a>", "", 1, 14},
        // Attributes.
        XmlCase{"value blanks", "<a k=' 1   2 '/>", R"(a[k="1 2"]{""})"},
        XmlCase{"value quotes and entities", "<a k=\"it's &quot;q&quot;\" j='say \"x\"' />",
                R"(a[j="say "x"",k="it's "q""]{""})"},
        XmlCase{"value with equals blanks", "<a k = \"v\"></a>", R"(a[k="v"]{""})"},
        XmlCase{"attribute twice", "<a k='1' k='2'/>", "", 1, 10},
        XmlCase{"attribute without value", "<a k/>", "", 1, 5}, XmlCase{"value without quote", "<a k=v/>", "", 1, 6},
        XmlCase{"lt in value", "<a k='<'/>", "", 1, 7},
        // Entities and references.
        XmlCase{"predefined entities", "<a>&lt;&gt;&amp;&apos;&quot; x &amp; y</a>", R"(a{"<>&'" x & y"})"},
        XmlCase{"references", "<a>&#65;&#x42;&#X43;</a>", "", 1, 15},
        XmlCase{"astral reference", "<a>&#128512;&#x1F600;</a>", "a{\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}"},
        XmlCase{"reference too big", "<a>&#x110000;</a>", "", 1, 4},
        XmlCase{"reference without digits", "<a>&#;</a>", "", 1, 4},
        XmlCase{"unknown entity", "<a>&nbsp;</a>", "", 1, 4},
        // Structure and positions.
        XmlCase{"end tag mismatch", "<a></b>", "", 1, 4}, XmlCase{"tab stops", "<a>\n\t<b></c></a>", "", 2, 12},
        XmlCase{"text after root", "<a/>x", "", 1, 5}, XmlCase{"second root", "<a/><b/>", "", 1, 5},
        XmlCase{"comment and blanks after root", "<a/><!-- c -->  \n<?pi x?>\n", R"(a{""})"},
        XmlCase{"text before root", "x<a/>", "", 1, 1},
        XmlCase{"bom and declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a/>", R"(a{""})"},
        XmlCase{"bad utf-8", "<a>x\xC3\x28</a>", "", 1, 5},
        XmlCase{"bad utf-8 after a blank", "<a>x y\xC3\x28</a>", "", 1, 7},
        XmlCase{"noncharacter refused", "<a>\xEF\xBF\xBE</a>", "", 1, 4},
        XmlCase{"surrogate bytes refused", "<a>\xED\xA0\x80</a>", "", 1, 4},
        XmlCase{"utf-8 accepted", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>",
                "a{\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"},
        XmlCase{"nul inside", "<a>x\0y</a>"s, "", 1, 5},
        XmlCase{"doctype with subset", "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>", "", 1, 13},
        XmlCase{"doctype", "<!DOCTYPE a SYSTEM \"a.dtd\">\n<a/>", R"(a{""})"},
        XmlCase{"unterminated", "<a><b>x</b>", "", 1, 12}, XmlCase{"unterminated comment", "<a/><!-- x", "", 1, 11},
        XmlCase{"empty file", "", "", 1, 1},
        XmlCase{"names", "<_a:b-c.d><B1/></_a:b-c.d>", R"(_a:b-c.d{"",B1{""},""})"},
        // Elements of one name with many children, then none, then text only: room reserved for
        // the first shape must not show in the others.
        XmlCase{"one name, changing shapes", "<r><a><b/><b/><b/></a><a/><a>x</a><a>y<b/>z</a></r>",
                R"(r{"",a{"",b{""},"",b{""},"",b{""},""},"",a{""},"",a{"x"},"",a{"y",b{""},"z"},""})"},
        XmlCase{"attributes out of order", "<a z='1' b='2' m='3' c=''/>", R"(a[b="2",c="",m="3",z="1"]{""})"},
        XmlCase{"attribute twice out of order", "<a b='1' a='2' b='3'/>", "", 1, 16},
        XmlCase{"bad name", "<a><1/></a>", "", 1, 4}));

TEST(XmlText, RunsAcrossBufferRefills) {
  // Texts and names longer than a read, with multi-byte characters across the seams.
  std::string word;
  // Each character is two bytes but one unit of a Common::String, so word is 60000 bytes long and
  // 30000 units once converted.
  for (int i = 0; i < 30000; ++i) word += "\xC3\xA9";
  const std::string name(40000, 'n');
  const std::string document =
      "<" + name + " k='" + word + "'>" + word + " " + word + "<![CDATA[" + word + "]]></" + name + ">";
  for (size_t chunk : {size_t{1000}, size_t{32768}}) {
    ChunkedFile file(document, chunk);
    xml_parser parser;
    unsigned int line = 0, column = 0;
    ASSERT_TRUE(parser.read(&file, line, column)) << line << ":" << column;
    const xml_parser::tag* root = parser.root();
    EXPECT_EQ(root->name, name);
    EXPECT_EQ(root->attributes.at("k").value.size(), 30000u);
    // Three words of 30000 units and one blank: the blank between the first two is kept at index
    // 30000, while the CDATA section joins the text before it with nothing between.
    EXPECT_EQ(root->texts[0].size(), 90001u);
    EXPECT_EQ(root->texts[0][30000], ' ');
  }
}

TEST(XmlText, ReadsFourBytesFirstThenChunks) {
  // The file would deliver up to 1 MiB per call, far more than the document holds, so the largest
  // request seen is the reader's own limit and not the file's.
  ChunkedFile file("<a>" + std::string(100000, 'x') + "</a>", 1 << 20);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  ASSERT_TRUE(parser.read(&file, line, column));
  EXPECT_EQ(file.largest_request, 32768u);
}

TEST(XmlText, BinaryIsRecognisedWhateverTheReadSize) {
  // After the four-byte mark come version 2 and a reserved byte, then name id 1, not seen before,
  // so its length 1 and the letter a follow. The three zeros end the attribute list, give an empty
  // text and end the child list. Read sizes 1 and 3 are shorter than the mark, which then has to
  // be gathered over several reads.
  const std::string document = "BXML\x02\x00\x01\x01\x61\x00\x00\x00"s;
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{32768}}) {
    const Outcome got = Read(document, chunk);
    EXPECT_TRUE(got.ok) << chunk;
    EXPECT_EQ(got.tree, R"(a{""})");
  }
  // "BXML" alone goes to the binary reader, which finds no version byte.
  EXPECT_FALSE(Read("BXML", 3).ok);
}

TEST(XmlText, ReadErrorFailsAnOtherwiseCompleteDocument) {
  // The element ends with byte 8, so an error at 9 falls among the trailing blanks. The tree is
  // then complete although the read fails: callers must go by the result of read, not by the look
  // of the tree.
  ChunkedFile file("<a>x</a>   ", 1, 9);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  EXPECT_FALSE(parser.read(&file, line, column));
  EXPECT_EQ(XmlDump(parser.root()), R"(a{"x"})");
}

TEST(XmlText, FailureKeepsThePartialTreeAndReuseReplacesIt) {
  xml_parser parser;
  unsigned int line = 0, column = 0;
  ChunkedFile broken("<a><b>x</b><c>", 32768);
  EXPECT_FALSE(parser.read(&broken, line, column));
  // Both a and c were still open at the end of the file, yet each has its closing text slot, so
  // texts stays one longer than children in a partial tree too.
  EXPECT_EQ(XmlDump(parser.root()), R"(a{"",b{"x"},"",c{""},""})");
  ChunkedFile good("<z/>", 32768);
  EXPECT_TRUE(parser.read(&good, line, column));
  EXPECT_EQ(XmlDump(parser.root()), R"(z{""})");
}

// A text run is one token: a bad byte fails it whole, so nothing of the run reaches the partial
// tree, while what came before it stays, and the position points at the byte.
TEST(XmlText, RunWithABadByteFailsWholeInThePartialTree) {
  // Here tree is the partial tree left by a failure, so these cases cannot join XmlTable, where a
  // filled tree means success. In the second case "hello" is kept, but the blank after it goes
  // with the failed word: it would only be added with the text that follows. The bad byte is the
  // thirteenth character, after <a>, five letters, a blank and "wor".
  const XmlCase cases[] = {
      {"bad byte inside the only word", "<a>x\xC3(</a>", R"(a{""})", 1, 5},
      {"bad byte inside a later word", "<a>hello wor\xC3\x28</a>", R"(a{"hello"})", 1, 13},
      {"bad byte inside a longer word", "<a>wor\xC3\x28</a>", R"(a{""})", 1, 7},
      {"bad byte inside a value", "<a k=\"v1 v\xFF\"/>", R"(a[k="v1"]{""})", 1, 11},
      {"bad byte in CDATA", "<a>x<![CDATA[ab\xC0]]></a>", R"(a{"x"})", 1, 16},
      {"bad byte first in a word", "<a>hello \xC3\x28</a>", R"(a{"hello"})", 1, 10},
      // The failing element and those around it keep their text slots.
      {"attribute twice in a child", "<a>x<b k='1' k='2'/></a>", R"(a{"x",b[k="1"]{""},""})", 1, 14},
      {"end tag mismatch after children", "<a><b/>t<c></d></a>", R"(a{"",b{""},"t",c{""},""})", 1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // At read size 1 the good bytes of a run arrive well before the bad one, and they still must
    // not show in the tree.
    for (size_t chunk : {size_t{1}, size_t{32768}}) {
      const Outcome got = Read(c.document, chunk);
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.tree, c.tree) << chunk;
      EXPECT_EQ(got.line, c.line);
      EXPECT_EQ(got.column, c.column) << chunk;
    }
  }
}

// The root counts as level 1, so Nested(2) is <a><a></a></a> and its deepest element is at level
// 2.
std::string Nested(unsigned int depth) {
  std::string document;
  for (unsigned int i = 0; i < depth; ++i) document += "<a>";
  for (unsigned int i = 0; i < depth; ++i) document += "</a>";
  return document;
}

TEST(XmlText, NestingIsBounded) {
  EXPECT_TRUE(Read(Nested(xml_parser::kMaxDepth), 32768).ok);
  EXPECT_FALSE(Read(Nested(xml_parser::kMaxDepth + 1), 32768).ok);
  // Far deeper than any stack could take one frame per level for.
  const Outcome deep = Read(Nested(100000), 32768);
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.line, 1u);
  // The 256 allowed start tags of three characters fill columns 1 to 768, so the first one refused
  // starts at 769. This shows that reading stops at the limit instead of going through the rest.
  EXPECT_EQ(deep.column, 3 * xml_parser::kMaxDepth + 1);
}

TEST(XmlTag, FindAndInsert) {
  xml_parser::tag root("r");
  auto* first = new xml_parser::tag("x");
  auto* second = new xml_parser::tag("x");
  // From here root owns the child, so the test deletes neither of them. A new tag starts with one
  // empty text and each insertion adds one, which gives 3 texts for 2 children.
  root.insertTag(root.texts.end(), first);
  root.insertTag(root.texts.end(), second);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.texts.size(), 3u);
  EXPECT_EQ(root.findTag("x"), first);
  EXPECT_EQ(second->parent, &root);
  EXPECT_EQ(root.findTag("X"), nullptr);
}

// A read tree lives in its document's memory: callers still change it as one made by hand,
// mixing in tags of their own and deleting read ones (ASan checks each block goes back to where
// it came from).
TEST(XmlTag, ReadTreeTakesChangesAndTagsOfTheCaller) {
  xml_parser parser;
  unsigned int line = 0, column = 0;
  ChunkedFile file("<r a='1' b='2'><x/><y k='v'>t</y></r>", 32768);
  ASSERT_TRUE(parser.read(&file, line, column));
  xml_parser::tag* root = parser.root();
  root->attributes.erase("a");
  // The map nodes come from the tree's memory but the long values have heap buffers, so ending the
  // tree has to destroy the tags' attributes and not just give back the blocks.
  for (int i = 0; i < 100; ++i)
    root->attributes["n" + std::to_string(i)].value = Common::ToString("a long value, on the heap");
  root->insertTag(root->texts.end(), new xml_parser::tag("mine"));
  xml_parser::tag* y = root->findTag("y");
  // Inserting at the first text puts the child before "t" and leaves an empty text in front of it,
  // which keeps texts one longer than children.
  y->insertTag(y->texts.begin(), new xml_parser::tag("inner"));
  xml_parser::tag* x = root->children.front();
  // The child leaves the list before it is deleted, or root would later delete it a second time.
  // The text before it goes as well, to keep texts one longer than children.
  root->children.erase(root->children.begin());
  root->texts.erase(root->texts.begin());
  delete x;
  // Two attributes were read, one was erased and 100 were added. The children went from 2 to 3
  // with "mine" and back to 2 without x.
  EXPECT_EQ(root->attributes.size(), 101u);
  EXPECT_EQ(XmlDump(root->findTag("y")), R"(y[k="v"]{"",inner{""},"t"})");
  EXPECT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->texts.size(), 3u);
}

// Trees larger than the memory's blocks, and single vectors larger than a block, read whole.
TEST(XmlText, ReadsTreesLargerThanItsMemoryBlocks) {
  // With 8-byte pointers the child list ends at 1.6 MB or more. Its buffers come from the tree's
  // memory while small and from the heap once they reach memory::kHeapFrom, at 8192 pointers, so
  // this growth crosses from one to the other.
  constexpr size_t kChildren = 200000;
  std::string document = "<r>";
  for (size_t i = 0; i < kChildren; ++i) document += "<c v='" + std::to_string(i) + "'>w</c>";
  document += "</r>";
  ChunkedFile file(document, 32768);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  ASSERT_TRUE(parser.read(&file, line, column));
  const xml_parser::tag* root = parser.root();
  ASSERT_EQ(root->children.size(), kChildren);
  ASSERT_EQ(root->texts.size(), kChildren + 1);
  EXPECT_EQ(XmlDump(root->children.back()), "c[v=\"199999\"]{\"w\"}");
  // The list holds pointers, so its growth moves no tag and the parent links set early stay right.
  EXPECT_EQ(root->children[1234]->parent, root);
  // Reading again replaces the tree and its memory.
  ChunkedFile small("<z/>", 32768);
  // This read ends the tree that root points into, so root must not be used from here on.
  ASSERT_TRUE(parser.read(&small, line, column));
  EXPECT_EQ(XmlDump(parser.root()), R"(z{""})");
}

}  // namespace
