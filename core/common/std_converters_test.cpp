#include "core/common/std_converters.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "core/common/message_table.h"

namespace {

// Set-up takes the process locale from the environment, each time it runs (a second set-up
// replaces the first), and tear-down is safe however often it comes.
TEST(StdConverters, SetUpTakesTheLocaleFromTheEnvironmentAnyNumberOfTimes) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* before = std::getenv("LC_ALL");
  const std::string saved_env = before != nullptr ? before : "";
  DeleteStdConverters();  // safe when there are none
  for (const char* wanted : {"C.UTF-8", "POSIX"}) {
    SCOPED_TRACE(wanted);
    ASSERT_EQ(::setenv("LC_ALL", wanted, 1), 0);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    InitStdConverters(GetNarrowTextFromMessageFile(TEXT_SYSTEM_LOCALE),
                      GetNarrowTextFromMessageFile(TEXT_DEFAULT_DOS_CODE_PAGE));
    const std::string now = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(now, std::string(wanted) == "POSIX" ? "C" : wanted);
  }
  DeleteStdConverters();
  DeleteStdConverters();
  if (before != nullptr) {
    ::setenv("LC_ALL", saved_env.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
