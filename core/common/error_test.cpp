/*
 * Tests how errors are built, chained, shared and released, and what they become when memory runs
 * out. The global array forms of new and delete are replaced, so that a FailNothrowAllocations
 * object makes the non-throwing form fail for as long as it lives. ChainCodes turns a chain into a
 * list of codes for comparison, and CountingError makes blocks that count their destruction in
 * g_destroyed. Tests that use this counter must set it to 0 first, as it is shared.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/common/message_table.h"
#include "core/common/testing/allocation_failure.h"

namespace {

// Read on each non-throwing array allocation in the program, from whatever thread, hence atomic.
std::atomic<bool> g_failNothrow{false};

}  // namespace

// Only the non-throwing array form is replaced: it is the one the error blocks use.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  // Null is how the non-throwing form reports failure; an exception could not leave a noexcept
  // function.
  if (g_failNothrow.load()) return nullptr;
  // malloc(0) may return null, which the caller would take for a failed allocation, so at least
  // one byte is asked for.
  return std::malloc(size == 0 ? 1 : size);
}
// Memory from the forms of new[] here comes from malloc, so both forms of delete[] must hand it to
// free.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Replaced to match the delete[] above. The flag does not touch it, so ordinary arrays can still
// be allocated while the error blocks fail.
void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The flag is not a counter: with two such objects alive, the first one destroyed ends the failure
// for both. Keep one at a time.
FailNothrowAllocations::FailNothrowAllocations() { g_failNothrow = true; }
FailNothrowAllocations::~FailNothrowAllocations() { g_failNothrow = false; }

namespace {

using Common::Error;
using Common::String;

const Common::LineTag kTag{0x1234, "dir/unit.cpp", "Run", 17};

String W(const char16_t* text) {
  String out;
  for (; *text != 0; ++text) out.push_back(static_cast<unsigned short>(*text));
  return out;
}

// A kind whose blocks count their destruction, to see which blocks a release frees.
int g_destroyed = 0;
// Counts first and then lets the default destructor do the real work, so the count is the only
// difference from an ordinary block.
void CountingDestructor(Error::ErrorData* block) {
  ++g_destroyed;
  _ErrorDefaultDestructor(block);
}
const ErrorMetaclass kCountingKind = {CountingDestructor,       _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_NoMessage,
                                      _ErrorDefaultGetNumber,   _ErrorDefaultGetAString, _ErrorDefaultGetWString,
                                      _ErrorDefaultGetFieldList};

// Fills in what a constructor would: the size, no text, and a count of 1. That single reference
// passes to the returned Error, so its release destroys the block.
Error CountingError(unsigned int code) {
  Error::ErrorData* block = _ErrorAllocateBlock(sizeof(ErrorTextBlock), code, &kCountingKind, kTag);
  auto* b = reinterpret_cast<ErrorTextBlock*>(block);
  b->size = sizeof(ErrorTextBlock);
  b->text = 0;
  block->count = 1;
  return Error(block);
}

// Walks on its own copies, each holding a reference, so the counts are back to their old values
// when it returns.
std::vector<unsigned int> ChainCodes(const Error& error) {
  std::vector<unsigned int> codes;
  for (Error e = error; e.Data() != nullptr; e = e.Cause()) codes.push_back(e.Code());
  return codes;
}

TEST(ErrorConstruction, CodeZeroIsSuccessWhateverTheText) {
  const unsigned short wide[] = {'x', 0};
  for (const Error& e : {Error(kTag, 0), Error(kTag, 0, "text"), Error(kTag, 0, wide)}) {
    EXPECT_TRUE(e.IsSuccess());
    EXPECT_EQ(e.Data(), nullptr);
    EXPECT_TRUE(e.Text().empty());
  }
  EXPECT_EQ(Common::Success.Data(), nullptr);
}

TEST(ErrorConstruction, KeepsCodeTagAndText) {
  struct Case {
    Error error;
    String text;
  };
  const unsigned short wide[] = {0x20AC, 'a', 0};
  // A null text and an empty one both give an empty Text(), in the narrow and the wide constructor
  // alike.
  const Case cases[] = {
      {Error(kTag, 5), String()},
      {Error(kTag, 5, static_cast<const char*>(nullptr)), String()},
      {Error(kTag, 5, static_cast<const unsigned short*>(nullptr)), String()},
      {Error(kTag, 5, ""), String()},
      {Error(kTag, 5, "plain"), W(u"plain")},
      // narrow bytes are widened one by one, not decoded
      {Error(kTag, 5, "\xC3\xA9"), String{0xC3, 0xA9}},
      {Error(kTag, 5, wide), String{0x20AC, 'a'}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.error.IsSuccess());
    EXPECT_EQ(c.error.Code(), 5u);
    EXPECT_EQ(c.error.Tag().id, kTag.id);
    EXPECT_STREQ(c.error.Tag().file, kTag.file);
    EXPECT_STREQ(c.error.Tag().function, kTag.function);
    EXPECT_EQ(c.error.Tag().line, kTag.line);
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_STREQ(c.error.GetFieldList(), "$module");
    EXPECT_STREQ(c.error.GetAString("$module"), "nuv_tool_macia64_42902");
    EXPECT_EQ(c.error.GetAString("other"), nullptr);
    // A number that does not exist reads as 0, so 0 alone does not tell whether the field is
    // there.
    EXPECT_EQ(c.error.GetNumber("code"), 0u);
  }
}

TEST(ErrorConstruction, CopiesTextsButReferencesTheLoadedMessageFile) {
  // A message block: its first u32 is its size; texts inside it are referenced, not copied.
  alignas(4) unsigned char block[64] = {};
  const std::uint32_t size = sizeof block;
  std::memcpy(block, &size, sizeof size);
  char* inside = reinterpret_cast<char*>(block + 8);
  std::strcpy(inside, "old");
  char outside[8] = "old";

  // The base is set only while the two errors are built, and cleared before the test ends because
  // block lives on the stack.
  _TextsFromMessageFileBase = block;
  const Error referenced(kTag, 1, inside);
  const Error copied(kTag, 1, outside);
  _TextsFromMessageFileBase = nullptr;

  inside[0] = 'n';
  outside[0] = 'n';
  // The change made after construction shows through the referenced text, "old" becoming "nld",
  // and not in the copied one.
  EXPECT_EQ(referenced.Text(), W(u"nld"));
  EXPECT_EQ(copied.Text(), W(u"old"));
}

TEST(ErrorConstruction, CopyAndAssignShareTheChain) {
  Error a(kTag, 7, "a");
  Error b = a;
  EXPECT_EQ(a.Data(), b.Data());
  EXPECT_EQ(a.Data()->count.load(), 2u);
  Error& self = b;
  b = self;  // self-assignment keeps the value intact
  EXPECT_EQ(b.Data(), a.Data());
  EXPECT_EQ(a.Data()->count.load(), 2u);
  // Gives up b's reference only; the block lives on in a with a count of 1.
  b = Common::Success;
  EXPECT_TRUE(b.IsSuccess());
  EXPECT_EQ(a.Data()->count.load(), 1u);
}

TEST(ErrorChain, AddSuberrorCases) {
  {  // on success the cause becomes the whole error
    Error e;
    e.AddSuberror(Error(kTag, 2));
    EXPECT_EQ(ChainCodes(e), (std::vector<unsigned int>{2}));
  }
  {  // a second cause replaces the first; success removes it
    Error e(kTag, 1);
    // The cause brings its own chain along, so 1 ends up in front of 2 and 3. Replacing it below
    // removes both of them.
    e.AddSuberror(Error(kTag, 2).AddSuberror(Error(kTag, 3)));
    EXPECT_EQ(ChainCodes(e), (std::vector<unsigned int>{1, 2, 3}));
    e.AddSuberror(Error(kTag, 4));
    EXPECT_EQ(ChainCodes(e), (std::vector<unsigned int>{1, 4}));
    e.AddSuberror(Common::Success);
    EXPECT_EQ(ChainCodes(e), (std::vector<unsigned int>{1}));
  }
  {  // the error itself as cause: a copy of the head whose cause is the old head
    Error e(kTag, 1, "x");
    e.AddSuberror(Error(kTag, 9));
    // This plain pointer stays valid because the new head holds the old one as its cause.
    const Error::ErrorData* old = e.Data();
    // Linking the block to itself in place would make an endless chain, so a copy of the head must
    // go in front.
    e.AddSuberror(e);
    EXPECT_EQ(ChainCodes(e), (std::vector<unsigned int>{1, 1, 9}));
    EXPECT_NE(e.Data(), old);
    EXPECT_EQ(e.Cause().Data(), old);
    EXPECT_EQ(e.Text(), W(u"x"));
  }
}

// Both errors start with the same head block. A change through second must not show in first, so
// second moves to a copy, and the old block falls back to a count of 1.
TEST(ErrorChain, AddSuberrorCopiesASharedHead) {
  Error first(kTag, 1, "head");
  first.AddSuberror(Error(kTag, 2));
  Error second = first;
  second.AddSuberror(Error(kTag, 3));
  EXPECT_EQ(ChainCodes(first), (std::vector<unsigned int>{1, 2}));
  EXPECT_EQ(ChainCodes(second), (std::vector<unsigned int>{1, 3}));
  EXPECT_NE(first.Data(), second.Data());
  EXPECT_EQ(second.Text(), W(u"head"));
  EXPECT_EQ(first.Data()->count.load(), 1u);
  // an unshared head is changed in place
  const Error::ErrorData* head = second.Data();
  second.AddSuberror(Error(kTag, 4));
  EXPECT_EQ(second.Data(), head);
}

TEST(ErrorChain, AddPosixErrorMakesAPlatformCause) {
  Error e(kTag, 1);
  e.AddPosixError(2);
  const Error cause = e.Cause();
  EXPECT_EQ(cause.Code(), 0xFFF1u);
  EXPECT_EQ(cause.GetNumber("code"), 2u);
  EXPECT_EQ(cause.GetNumber("other"), 0u);
  EXPECT_STREQ(cause.GetFieldList(), "code,$module");
  EXPECT_STREQ(cause.GetAString("$module"), "nuv_tool_macia64_42902");
  EXPECT_EQ(cause.Text(), W(u"No such file or directory"));
  // The form without a tag records its own place; the form with one, used next, records the
  // caller's.
  EXPECT_STREQ(cause.Tag().function, "AddPosixError");
  // the error number 0 is recorded as it is; replacing keeps one cause
  e.AddPosixError(kTag, 0);
  EXPECT_EQ(ChainCodes(e), (std::vector<unsigned int>{1, 0xFFF1}));
  EXPECT_EQ(e.Cause().GetNumber("code"), 0u);
  EXPECT_EQ(e.Cause().Tag().line, kTag.line);
}

TEST(ErrorChain, ReleasingFreesExactlyTheUnsharedBlocks) {
  g_destroyed = 0;
  {
    Error e = CountingError(1);
    Error tail = CountingError(2);
    tail.AddSuberror(CountingError(3));
    e.AddSuberror(tail);
    { Error copy = e; }
    EXPECT_EQ(g_destroyed, 0);
    // Block 2 loses one reference and keeps the one from block 1, so nothing is destroyed until e
    // goes at the end of the scope and takes all three along.
    tail = Common::Success;  // still referenced by e's head
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 3);

  g_destroyed = 0;
  {
    Error e = CountingError(1);
    // Each new block becomes the head and the chain so far its cause, so the codes run from 1000
    // down to 1. One release must then free the whole chain.
    for (unsigned int i = 2; i <= 1000; ++i) e = CountingError(i).AddSuberror(e);
    EXPECT_EQ(ChainCodes(e).size(), 1000u);
  }
  EXPECT_EQ(g_destroyed, 1000);
}

TEST(ErrorOutOfMemory, StandsInForBlocksThatCannotBeAllocated) {
  std::vector<Error> errors;
  {
    // The vector still grows here, because std::allocator does not use the non-throwing array
    // form.
    FailNothrowAllocations fail;
    errors.emplace_back(kTag, 1);
    errors.emplace_back(kTag, 1, "text");
    const unsigned short wide[] = {'w', 0};
    errors.emplace_back(kTag, 1, wide);
    Error e;
    e.AddPosixError(kTag, 2);
    errors.push_back(e);
  }
  for (const Error& e : errors) {
    // All four errors hold the same preallocated block, which carries the code 0xFFF2, no text and
    // an empty tag, whatever was asked for.
    EXPECT_EQ(e.Data(), _ErrorOutOfMemory());
    EXPECT_EQ(e.Code(), 0xFFF2u);
    EXPECT_TRUE(e.Text().empty());
    EXPECT_EQ(e.Tag().id, 0u);
    EXPECT_EQ(e.Tag().file, nullptr);
  }
  // Includes the four references in errors. The copies in the loop must leave the count unchanged,
  // and clear() must take away exactly four.
  const auto held = _ErrorOutOfMemory()->count.load();
  for (int i = 0; i < 100; ++i) {
    Error copy = errors[0];
    copy = errors[1];
  }
  errors.clear();
  EXPECT_EQ(_ErrorOutOfMemory()->count.load(), held - 4);
  // At least one reference stays behind, so the shared block is not destroyed with the last error
  // that uses it.
  EXPECT_GE(_ErrorOutOfMemory()->count.load(), 1u);
}

// The head is shared with other, so adding a cause needs a copy, and that copy cannot be
// allocated. The error then keeps its old chain, and the refused cause must not be left with an
// extra reference.
TEST(ErrorOutOfMemory, FailedCopyOfASharedHeadLeavesTheErrorUnchanged) {
  Error e(kTag, 1, "head");
  e.AddSuberror(Error(kTag, 2));
  const Error other = e;
  const Error cause(kTag, 3);
  {
    FailNothrowAllocations fail;
    e.AddSuberror(cause);
  }
  EXPECT_EQ(ChainCodes(e), (std::vector<unsigned int>{1, 2}));
  EXPECT_EQ(e.Data(), other.Data());
  EXPECT_EQ(cause.Data()->count.load(), 1u);
}

// The module is the part above the low 16 bits: 0x4000E gives module 4 and error 0xE, while 0xFFF1
// has nothing there and gives 0.
TEST(ErrorModule, CodesSplitIntoModuleAndError) {
  EXPECT_EQ(Common::GetModuleCode(0x4000E), 4u);
  EXPECT_EQ(Common::GetErrorCode(0x4000E), 0xEu);
  EXPECT_EQ(Common::GetModuleCode(0xFFF1), 0u);
}

TEST(ErrorLineTag, SitesOfOneFileDifferByTheirLines) {
  // These two declarations must stay on adjacent lines, because the test expects both the ids and
  // the line numbers to differ by 1.
  const Common::LineTag a = COMMON_LINE_TAG;
  const Common::LineTag b = COMMON_LINE_TAG;
  EXPECT_EQ(b.id - a.id, 1u);
  EXPECT_EQ(b.line - a.line, 1u);
  EXPECT_STREQ(a.function, "TestBody");
  EXPECT_NE(std::strstr(a.file, "error_test.cpp"), nullptr);
}

TEST(ErrorThrow, IsCaughtByConstReference) {
  try {
    throw Error(kTag, 0x42, "thrown");
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), 0x42u);
    // Leaves before FAIL(), which is reached only if nothing was thrown.
    return;
  }
  FAIL();
}

}  // namespace
