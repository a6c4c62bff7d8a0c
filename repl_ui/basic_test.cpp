/*
 * Pins down the exact bytes that the console layer writes to each stream and hands to the capture
 * callback. Each test first creates a ConsoleCapture, which sets the terminal's abilities and
 * quiet mode and collects the output; prompt tests also feed input through it. Where one test
 * needs two terminals, each gets its own scope, so the first is gone before the second begins.
 * Expected strings are spelled out in full, including escapes, padding and carriage returns, so a
 * change in layout shows up here.
 */
#include "repl_ui/basic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "repl_ui/testing/console_capture.h"

namespace {

using ReplUiTesting::ColourTerminal;
using ReplUiTesting::ConsoleCapture;
namespace Basic = ReplUi::Basic;

TEST(BasicStatus, PrefixesColoursAndStreams) {
  {
    ConsoleCapture console;
    Basic::Success("done");
    Basic::Warning("careful");
    Basic::Info("note");
    Basic::Error("broken");
    Basic::Error(std::runtime_error("boom"));
    EXPECT_EQ(console.Out(), "[+] done\n[!] careful\n[*] note\n");
    EXPECT_EQ(console.Err(), "[x] broken\n[x] Exception: boom\n");
  }
  {
    // With colour on, the reset precedes the message, so "done" and "broken" stay outside the
    // coloured part.
    ConsoleCapture console(ColourTerminal());
    Basic::Success("done");
    Basic::Error("broken");
    EXPECT_EQ(console.Out(), "\x1b[32m[+] \x1b[0mdone\n");
    EXPECT_EQ(console.Err(), "\x1b[31m[x] \x1b[0mbroken\n");
  }
}

TEST(BasicStatus, QuietModeKeepsOnlyErrorsAndCapturesThem) {
  ConsoleCapture console({}, true);
  std::vector<std::string> captured;
  // Collects separate pieces rather than one string, so the check below also proves that
  // suppressed calls do not reach the capture as empty pieces.
  Basic::SetOutputCapture([&](const std::string& piece) { captured.push_back(piece); });
  Basic::Success("s");
  Basic::Warning("w");
  Basic::Info("i");
  Basic::Header("title");
  Basic::PrintLine("line");
  Basic::Error("e");
  EXPECT_EQ(console.Out(), "");
  EXPECT_EQ(console.Err(), "[x] e\n");
  EXPECT_EQ(captured, std::vector<std::string>{"[x] e\n"});
}

TEST(BasicCapture, ReceivesEachPieceAsWrittenColoursIncluded) {
  ConsoleCapture console(ColourTerminal());
  std::string captured;
  Basic::SetOutputCapture([&](const std::string& piece) { captured += piece; });
  Basic::Info("note");
  Basic::PrintKeyValue("Key", "value");
  Basic::Error("bad");
  // An empty callable ends the capture, so "after" is printed but must be missing from the
  // collected text.
  Basic::SetOutputCapture({});
  Basic::Info("after");
  EXPECT_EQ(captured, "\x1b[36m[*] \x1b[0mnote\n  Key:                value\n\x1b[31m[x] \x1b[0mbad\n");
}

TEST(BasicLayout, HeaderRulesAndKeyValues) {
  ConsoleCapture console;
  // The lengths surround the 58-column limit: 57 leaves one spare column, which goes to the right,
  // "ab" is centred with 28 spaces on each side, and 58 fills the line without padding.
  Basic::Header(std::string(57, 'a'));
  Basic::Header("ab");
  Basic::Header(std::string(58, 'b'));
  Basic::Separator();
  Basic::Blank();
  // With its colon this key is exactly 20 long, so the value follows without a gap. The
  // 25-character key below shows that longer labels are not cut.
  Basic::PrintKeyValue(std::string(19, 'k'), "v");
  Basic::PrintKeyValue("Server", "host");
  Basic::PrintKeyValue(std::string(25, 'l'), "v");
  const std::string equals(60, '=');
  const std::string expected = "\n" + equals + "\n  " + std::string(57, 'a') + " \n" + equals + "\n" +  //
                               "\n" + equals + "\n  " + std::string(28, ' ') + "ab" + std::string(28, ' ') + "\n" +
                               equals + "\n" +                                                         //
                               "\n" + equals + "\n  " + std::string(58, 'b') + "\n" + equals + "\n" +  //
                               std::string(60, '-') + "\n\n" +                                         //
                               "  " + std::string(19, 'k') + ":v\n" +                                  //
                               "  Server:             host\n" +                                        //
                               "  " + std::string(25, 'l') + ":v\n";
  EXPECT_EQ(console.Out(), expected);
}

TEST(BasicTable, ColumnsAlignByScreenWidth) {
  ConsoleCapture console;
  // The first column becomes six wide because of the name with the combining mark, which takes
  // eight bytes but six columns. The four-column name therefore gets two spaces and the emoji
  // four. The extra cell must not add a third column.
  Basic::Table table({"Name", "Place"});
  table.AddRow({"\xe6\x9d\xb1\xe4\xba\xac", "Tokyo"});  // 東京: four columns
  table.AddRow({"Zu\xcc\x88rich", "CH", "ignored"});    // combining mark; a cell past the headers
  table.AddRow({"\xf0\x9f\x98\x80"});                   // one emoji, two columns; a missing cell
  table.Print();
  EXPECT_EQ(console.Out(),
            "+--------+-------+\n"
            "| Name   | Place |\n"
            "+--------+-------+\n"
            "| \xe6\x9d\xb1\xe4\xba\xac   | Tokyo |\n"
            "| Zu\xcc\x88rich | CH    |\n"
            "| \xf0\x9f\x98\x80     |       |\n"
            "+--------+-------+\n");
}

TEST(BasicTable, BoldHeadersDoNotWidenColumnsAndRowsAreCapturedWhole) {
  ConsoleCapture console(ColourTerminal());
  std::vector<std::string> captured;
  Basic::SetOutputCapture([&](const std::string& piece) { captured.push_back(piece); });
  Basic::Table table({"A", "Bee"});
  table.AddRow({"long cell", "x"});
  table.Print();
  // One row makes five pieces: rule, header, rule, row, rule.
  ASSERT_EQ(captured.size(), 5u);
  EXPECT_EQ(captured[0], "+-----------+-----+\n");
  // The padding to nine columns sits inside the bold pair. Had the escapes been measured, the rule
  // above would be longer than 11 dashes.
  EXPECT_EQ(captured[1], "| \x1b[1mA        \x1b[0m | \x1b[1mBee\x1b[0m |\n");
  EXPECT_EQ(captured[3], "| long cell | x   |\n");
}

TEST(BasicTree, UnicodeAndAsciiConnectors) {
  // Both scopes draw the same tree, so only the connectors may differ. It has to be called while
  // the console under test exists.
  auto draw = [] {
    Basic::TreeView tree("Storage");
    tree.AddLeaf("orphan", "");  // no branch yet: becomes one
    tree.AddBranch("docs", "2 items");
    tree.AddLeaf("a.txt", "3 B");
    tree.AddLeaf("b.txt", "");
    // A second branch with a leaf makes "docs" a middle branch with a bar beside its leaves, and
    // "music" the last one with blanks.
    tree.AddBranch("music", "");
    tree.AddLeaf("c.ogg", "1 KB");
    tree.Print();
  };
  {
    ReplUi::Terminal::TerminalInfo unicode;
    unicode.supportsAnsi = unicode.supportsUnicode = true;
    ConsoleCapture console(unicode);
    draw();
    EXPECT_EQ(console.Out(),
              "Storage\n"
              "\u251c\u2500\u2500 orphan\n"
              "\u251c\u2500\u2500 docs  [2 items]\n"
              "\u2502   \u251c\u2500\u2500 a.txt  [3 B]\n"
              "\u2502   \u2514\u2500\u2500 b.txt\n"
              "\u2514\u2500\u2500 music\n"
              "    \u2514\u2500\u2500 c.ogg  [1 KB]\n");
  }
  {
    ConsoleCapture console;  // TERM unset or dumb
    draw();
    EXPECT_EQ(console.Out(),
              "Storage\n"
              "+-- orphan\n"
              "+-- docs  [2 items]\n"
              "|   +-- a.txt  [3 B]\n"
              "|   \\-- b.txt\n"
              "\\-- music\n"
              "    \\-- c.ogg  [1 KB]\n");
  }
}

TEST(BasicProgressBar, RedrawsInPlaceAndIsNeverCaptured) {
  ConsoleCapture console;
  std::string captured;
  Basic::SetOutputCapture([&](const std::string& piece) { captured += piece; });
  {
    // The constructor already draws 0%. Then 50 of 200 gives 25% and 300 gives 150%, since the
    // value is not capped. The second Complete must not add another newline.
    Basic::ProgressBar bar("Writing", 200);
    bar.Update(50, "status text");
    bar.Update(300, "");
    bar.Complete();
    bar.Complete();
  }
  {
    Basic::ProgressBar spinner("Waiting", 0);
    // The constructor shows the first spinner sign; counts 1 to 4 step through the other three and
    // return to it. The -3 is clamped to 0 and shows the first sign again.
    for (int i = 1; i <= 4; ++i) spinner.Update(i, "");
    spinner.Update(-3, "");
  }  // not completed: the destructor ends the line
  {
    Basic::ProgressBar big("Big", 3);
    // The product is 200,000,000,000, too large for 32 bits; divided by 3 it gives 66666666666.
    big.Update(2'000'000'000, "");  // the percentage does not wrap
    big.Complete();
  }
  EXPECT_EQ(console.Out(),
            "\r[*] Writing [0%]\r[*] Writing [25%]\r[*] Writing [150%]\n"
            "\r[*] Waiting [|]\r[*] Waiting [/]\r[*] Waiting [-]\r[*] Waiting [\\]\r[*] Waiting [|]"
            "\r[*] Waiting [|]\n"
            "\r[*] Big [0%]\r[*] Big [66666666666%]\n");
  EXPECT_EQ(captured, "");
}

TEST(BasicProgressBar, ColouredPrefixAndQuiet) {
  {
    ConsoleCapture console(ColourTerminal());
    Basic::ProgressBar bar("Up", 4);
    bar.Update(1, "");
    // Called before the check so that the closing newline is part of the expected output.
    bar.Complete();
    EXPECT_EQ(console.Out(), "\r\x1b[36m[*] \x1b[0mUp [0%]\r\x1b[36m[*] \x1b[0mUp [25%]\n");
  }
  {
    ConsoleCapture console({}, true);
    // Quiet mode silences the drawing made by the constructor as well as the one made by the
    // update.
    Basic::ProgressBar bar("Up", 4);
    bar.Update(1, "");
    EXPECT_EQ(console.Out(), "");
  }
}

TEST(BasicPrompt, ReadsThroughTheSharedReaderAndIsNotCaptured) {
  ConsoleCapture console;
  std::string captured;
  Basic::SetOutputCapture([&](const std::string& piece) { captured += piece; });
  // All three lines are available at once, so a prompt that kept its own buffer would swallow
  // "next".
  console.Type("alice@example.test\nsecret pass\nnext\n");
  EXPECT_EQ(Basic::PromptUsername(), "alice@example.test");
  EXPECT_EQ(Basic::PromptPassword(), "secret pass");
  // The line after the prompts was read in the same chunk and is still there for the loop.
  std::string line;
  ASSERT_EQ(ReplUi::ConsoleIo::ReadLine(line, 0), ReplUi::ConsoleIo::ReadStatus::Line);
  EXPECT_EQ(line, "next");
  console.CloseInput();
  EXPECT_EQ(Basic::PromptPassword(), "");  // end of input: an empty text
  // Typed text is not echoed into this output. Only the password prompt writes a newline after
  // reading, and it does so at end of input too.
  EXPECT_EQ(console.Out(), "Username: Password: \nPassword: \n");
  EXPECT_EQ(captured, "");
}

TEST(BasicPrompt, QuietModeWritesNoPrompt) {
  ConsoleCapture console({}, true);
  // Quiet mode drops the prompt texts and the newline after the password, but both lines are still
  // read.
  console.Type("bob\npw\n");
  EXPECT_EQ(Basic::PromptUsername(), "bob");
  EXPECT_EQ(Basic::PromptPassword(), "pw");
  EXPECT_EQ(console.Out(), "");
}

}  // namespace
