// The process-wide facade: one client per process made again after a failure, text results
// of any length, failures as the core library's errors, and the library's own log channel.
#include "tessel_client/facade/tessel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/logging.h"
#include "tessel_client/log.h"
#include "tessel_client/settings.h"
#include "tessel_client/testing/agent_fixture.h"
#include "tessel_client/testing/temp_home.h"

namespace {

using tessel::testing::ScopedEnv;
using tessel::testing::TempHome;

// Builds the kind of error record the flat functions return. The caller must pass it on or release
// it with jex_error_free.
jex_error_t* Record(uint32_t code, const char* message, uint32_t http = 0) {
  jex_error_t* e = tessel::MakeError(code, message);
  e->http_status = http;
  return e;
}

// Runs a failed attempt first and a successful one second in the same process, so a failure that
// was remembered instead of retried would break the second half.
TEST(TesselFacadeTest, OneClientPerProcessMadeAgainAfterAFailure) {
  TempHome empty;  // no agent answers here
  auto saved = tessel::GlobalSettings.defaultRetryPolicy;
  // The budget for retries is cut to 100 ms so that the expected failure comes quickly.
  tessel::GlobalSettings.defaultRetryPolicy.durationMs = 100;
  try {
    Ostro::Tessel::GetClient();
    FAIL() << "no agent";
  } catch (const Jex::Error& e) {
    // GetClient lets the library's own Jex::Error through, while IsRegistered below wraps the same
    // failure: code 722 outside, with the 3 kept as the number "ErrorCode".
    EXPECT_EQ(e.Code(), 3u);
  }
  // The value operations report the same failure as the core library's error.
  try {
    (void)Ostro::Tessel::IsRegistered();
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Ostro::kErrorWithCodesCode);
    EXPECT_EQ(e.GetNumber("ErrorCode"), 3u);
  }
  // The policy is global to the process, so it is put back before the part that needs a working
  // connection.
  tessel::GlobalSettings.defaultRetryPolicy = saved;

  testpeers::agent::FakeAgent agent;
  ScopedEnv home("TESSEL_HOME", agent.DataDir().c_str());
  auto first = Ostro::Tessel::GetClient();
  auto second = Ostro::Tessel::GetClient();
  EXPECT_EQ(first.get(), second.get());
  // Two GetClient calls but one sign-in at the agent: the second call was served from the shared
  // client.
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 1u);
  EXPECT_TRUE(Ostro::Tessel::IsRegistered());
  EXPECT_EQ(Ostro::Tessel::GetRegistrationServerAddress(), "https://cloud.invalid");
  std::string token = Ostro::Tessel::GetGlobalAuthToken("");
  EXPECT_FALSE(token.empty());
  // The size a text result reports counts the terminating zero, so this checks that the zero is
  // not left inside the string.
  EXPECT_EQ(token.find('\0'), std::string::npos);
}

// Checks the two-step protocol of ToBuffer: one call with a first buffer, then a second call with
// the reported size if the text did not fit.
TEST(TesselFacadeTest, TextResultsOfAnyLengthComeWhole) {
  // The lengths sit on both sides of the edge: 1023 characters and the terminator make 1024 bytes
  // and fit at once, while 1024 characters need 1025 bytes and so a second call.
  for (size_t length : {0, 5, 1023, 1024, 1500}) {
    const std::string text(length, 'x');
    int calls = 0;
    std::string got = Jex::Detail::ToBuffer([&](char* buffer, uint64_t size, uint64_t* needed) {
      ++calls;
      return tessel::HandleAllErrors([&] { tessel::CopyStringToBuffer(text, buffer, size, needed); });
    });
    EXPECT_EQ(got, text) << length;
    EXPECT_EQ(calls, length >= 1024 ? 2 : 1) << length;
  }
  // A failure that is not about the buffer's size must end in an exception, not in an empty text
  // or another round.
  EXPECT_THROW(Jex::Detail::ToBuffer([](char*, uint64_t, uint64_t*) { return Record(5, "no"); }), Jex::Error);
}

// Follows one failure through each form it takes: C record, Jex::Error, text, and Common::Error
// with its numbers.
TEST(TesselFacadeTest, LibraryErrorsBecomeErrorWithCodes) {
  jex_error_t* record = Record(5, "Incorrect credentials", 401);
  record->domain = tessel::NewCString("AGENT_CORE");
  Jex::Error error(*record);
  // The record is freed before the checks, so they pass only if Jex::Error holds its own copies of
  // the texts.
  jex_error_free(record);
  EXPECT_EQ(error.Domain(), "AGENT_CORE");
  // Record sets no code string, and the missing text must come out as an empty string.
  EXPECT_EQ(error.CodeString(), "");
  EXPECT_EQ(Ostro::Tessel::GetJexErrorText(error), "Error: Incorrect credentials(code: 5, HTTP code: 401)");
  Common::Error e = Ostro::Tessel::JexErrorToCommonError(COMMON_LINE_TAG, error);
  EXPECT_EQ(e.Code(), 722u);
  EXPECT_EQ(e.GetNumber("ErrorCode"), 5u);
  EXPECT_EQ(e.GetNumber("HttpCode"), 401u);
  EXPECT_STREQ(e.GetFieldList(), "ErrorCode,HttpCode,$module");
  EXPECT_EQ(Common::ToStdString(e.Text()), "Error: Incorrect credentials(code: 5, HTTP code: 401)");
  // The numbers must survive copying, since an error may be copied on its way to whoever handles
  // it.
  Common::Error copy = e;
  EXPECT_EQ(copy.GetNumber("HttpCode"), 401u);
  EXPECT_STREQ(Ostro::Tessel::HttpMethodName(Ostro::Tessel::HttpMethod::PATCH), "PATCH");
}

// Joins the contents of the files in folder whose names begin with stem, in whatever order the
// directory lists them.
std::string ReadChannelFiles(const std::filesystem::path& folder, const std::string& stem) {
  std::string all;
  std::error_code ec;
  // With the error code given, a folder that does not exist yet yields no entries instead of an
  // exception, so the polling caller just gets an empty text and tries again.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(stem, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    all += out.str();
  }
  return all;
}

// The space in "My Tool" becomes an underscore in the file name, as the stem searched for below
// shows.
TEST(TesselFacadeTest, ProgramNamedMyToolLogsIntoItsOwnChannelsFiles) {
  TempHome userHome;
  ScopedEnv home("HOME", userHome.Dir().c_str());
  testpeers::agent::FakeAgent agent;
  ScopedEnv agentHome("TESSEL_HOME", agent.DataDir().c_str());
  // Started and stopped as a program does, so that no channel thread outlives the test.
  _log_init_config_t init{};
  const int cookie = Logging_InitializeEx(&init, nullptr);
  ASSERT_NE(cookie, 0);
  Ostro::Tessel::SetupTesselLogging("My Tool");
  // The library writes its own lines; error level passes whatever the mapped level is.
  tessel::Log(tessel::kLogError, "probe line for the channel");
  // Let the library talk: everything from sign-in to a token, at the most talkative level.
  ASSERT_EQ(jex_set_log_level(3), nullptr);
  std::string token = Ostro::Tessel::GetGlobalAuthToken("");

  const auto folder = std::filesystem::path(userHome.Dir()) / "Library/Logs/Zentrik/tessel_support";
  std::string text;
  // Lines may reach the file some time after they are logged, so this polls up to 100 times at 50
  // ms, about 5 seconds, for the last line expected.
  for (int i = 0; i < 100; ++i) {
    text = ReadChannelFiles(folder, "tessel_support_My_Tool");
    if (text.find("level=inf; message=connection succeeded") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find("level=err; message=probe line for the channel"), std::string::npos) << text;
  EXPECT_NE(text.find("level=inf; message=connection succeeded"), std::string::npos) << text;
  // Even at the most detailed level, neither the agent's secrets nor the token may show up in the
  // log.
  for (const auto& secret : agent.Secrets()) EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);
  (void)jex_set_log_function(nullptr, nullptr);
  // The log function is removed before this, so later library lines are not sent to a logging
  // library that has been shut down.
  Logging_Deinitialize(cookie);
}

TEST(TesselFacadeTest, LibraryLevelFollowsTheLoggingLibrarysLevel) {
  TempHome userHome;
  ScopedEnv home("HOME", userHome.Dir().c_str());
  _log_init_config_t init{};
  const int cookie = Logging_InitializeEx(&init, nullptr);
  ASSERT_NE(cookie, 0);
  struct Case {
    uint32_t logging;
    int library;
  } cases[] = {{1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 0}};
  // The two scales run in opposite directions: logging level 1 gives library level 3, 3 gives 1,
  // and both 4 and 5 end at 0, the library's lowest.
  for (const auto& c : cases) {
    _log_channel_config quiet{sizeof(_log_channel_config), 0, 1, c.logging, 0, ""};
    ASSERT_EQ(Logging_TuneChannel("levels", &quiet), 0);
    ASSERT_EQ(Logging_SetDefaultChannel("levels"), 0);
    // Called again for each case, after the channel is tuned and made the default, because the
    // level must follow the channel in force at that moment.
    Ostro::Tessel::SetupTesselLogging("Levels");
    EXPECT_EQ(tessel::GlobalSettings.logLevel.load(), c.library) << c.logging;
  }
  (void)jex_set_log_function(nullptr, nullptr);
  (void)jex_set_log_level(0);
  Logging_Deinitialize(cookie);
}

}  // namespace
