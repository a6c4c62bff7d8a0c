// The flat functions' own rules: argument checks, the log level, the text-result protocol,
// and the barrier that lets no exception of any kind through to a C caller.
#include <gtest/gtest.h>

#include <cstring>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex.h"
#include "tessel_client/settings.h"
#include "tessel_client/testing/temp_home.h"

namespace tessel {
namespace {

// Reads the code before freeing the record, so a test can compare results without leaking them;
// null, meaning success, becomes 0.
uint32_t Code(jex_error_t* e) {
  uint32_t c = e ? e->code : 0;
  jex_error_free(e);
  return c;
}

TEST(FlatInterfaceTest, LogLevelAboveDebugIsRefusedAndKeepsTheLevel) {
  ASSERT_EQ(jex_set_log_level(2), nullptr);
  EXPECT_EQ(Code(jex_set_log_level(4)), kInvalidArgument);
  EXPECT_EQ(GlobalSettings.logLevel.load(), 2);
  // The level is shared by the whole process, so it is reset for the tests that follow.
  ASSERT_EQ(jex_set_log_level(0), nullptr);
  EXPECT_EQ(jex_error_free(nullptr), 0);
  // jex_error_free returns 1 for a record it released and 0 for null.
  EXPECT_EQ(jex_error_free(MakeSimpleError(kInternalError)), 1);
}

// "12345" needs 6 bytes with its terminator, so size 5 is refused and 6 is just enough. The needed
// size must be reported in every case, with a null buffer too.
TEST(FlatInterfaceTest, TextResultsAlwaysReportTheNeededSize) {
  struct Case {
    uint64_t size;
    bool null_buffer;
    uint32_t code;
  } cases[] = {
      {5, false, kBufferTooSmall}, {6, false, 0}, {7, false, 0}, {6, true, kNullPointer}, {0, false, kBufferTooSmall}};
  for (const auto& c : cases) {
    // The filler shows whether a refused call wrote anything: it must still be whole afterwards,
    // with no partial text.
    char buffer[8] = "zzzzzzz";
    uint64_t needed = 0;
    uint32_t code =
        Code(HandleAllErrors([&] { CopyStringToBuffer("12345", c.null_buffer ? nullptr : buffer, c.size, &needed); }));
    EXPECT_EQ(code, c.code) << c.size;
    EXPECT_EQ(needed, 6u) << c.size;
    EXPECT_STREQ(buffer, code ? "zzzzzzz" : "12345") << c.size;
  }
}

// Covers thrown values that do not derive from std::exception, such as an int, as well as standard
// ones; only std::bad_alloc has a code of its own.
TEST(FlatInterfaceTest, NoExceptionOfAnyKindCrossesTheBarrier) {
  struct Case {
    std::function<void()> f;
    uint32_t code;
  } cases[] = {
      {[] { throw 42; }, kInternalError},
      {[] { throw "text"; }, kInternalError},
      {[] { throw std::bad_alloc(); }, kNoMemory},
      {[] { throw std::logic_error("x"); }, kInternalError},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(HandleAllErrors(c.f)), c.code);
}

TEST(FlatInterfaceTest, AThrowingHostLogFunctionNeverReachesTheCaller) {
  testing::TempHome nobody;  // no agent: the connection fails within the budget
  RetryPolicy saved = GlobalSettings.defaultRetryPolicy;
  GlobalSettings.defaultRetryPolicy.durationMs = 100;
  // Throws on every line it receives, and level 3 lets the most lines through to it.
  ASSERT_EQ(jex_set_log_function([](const char*, void*) { throw 7; }, nullptr), nullptr);
  ASSERT_EQ(jex_set_log_level(3), nullptr);
  // A marker that is never dereferenced; finding it unchanged at the end proves that a failed
  // connection does not write to *out.
  jex_client_t* handle = reinterpret_cast<jex_client_t*>(0x1);
  jex_error_t* e = nullptr;
  EXPECT_NO_THROW(e = jex_connect_sso(&handle));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, kConnectionError);
  // Only the fixed first 23 characters are compared, not the rest of the message.
  EXPECT_EQ(std::strncmp(e->message, "operation failed after ", 23), 0);
  jex_error_free(e);
  EXPECT_EQ(handle, reinterpret_cast<jex_client_t*>(0x1));
  (void)jex_set_log_level(0);
  (void)jex_set_log_function(nullptr, nullptr);
  GlobalSettings.defaultRetryPolicy = saved;
}

}  // namespace
}  // namespace tessel
