// The shared library seen from outside: exactly the flat interface is exported, and its own
// copy of the library and the core library stays apart from the copy this program links.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>

#include "logging/channel_records.h"
#include "logging/manager.h"

namespace {

// Both tests use this list: one compares it as a set with the library's dynamic symbol table, so
// order does not matter, and the other looks up each entry. A change to the exported interface has
// to be made here too.
const char* const kNames[] = {
    "Logging_SetErrorFormatter", "Logging_SetFieldFormatter", "Logging_InitializeEx", "Logging_ReadConfiguration",
    "Logging_TuneChannel",       "Logging_SetDefaultChannel", "Logging_LinkChannel",  "Logging_LogWithTag",
    "Logging_GetTracer",         "Logging_BuildLineTag",      "Logging_Malloc",       "Logging_FreeChannelConfig",
    "Logging_Deinitialize",      "Logging_GetLevel",
};

TEST(SharedLibrary, ExportsExactlyTheFlatInterface) {
  const std::string command = std::string("nm -D --defined-only ") + LOGGING_SHARED_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // nm puts the symbol name last on its line, after the address and a type letter, so
    // "0000000000001139 T Logging_Malloc" yields "Logging_Malloc". A line without a blank is kept
    // whole and shows up as a mismatch.
    const std::size_t blank = text.rfind(' ');
    exported.insert(blank == std::string::npos ? text : text.substr(blank + 1));
  }
  // The exit status is checked before the comparison, so a missing library or a failing nm is
  // reported as such and not as a list of missing names.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(exported, std::set<std::string>(std::begin(kNames), std::end(kNames)));
}

TEST(SharedLibrary, LoadsAndRunsBesideTheProgramsOwnCopy) {
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL keeps
  // the library's symbols from being offered to objects loaded afterwards.
  void* library = dlopen(LOGGING_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : kNames) EXPECT_NE(dlsym(library, name), nullptr) << name;
  auto initialize =
      reinterpret_cast<int (*)(const _log_init_config_t*, _log_tracer_t*)>(dlsym(library, "Logging_InitializeEx"));
  auto deinitialize = reinterpret_cast<int (*)(int)>(dlsym(library, "Logging_Deinitialize"));
  auto tune = reinterpret_cast<int (*)(const char*, const _log_channel_config*)>(dlsym(library, "Logging_TuneChannel"));
  auto getLevel = reinterpret_cast<int (*)(const char*, int*)>(dlsym(library, "Logging_GetLevel"));
  _log_init_config_t init{};
  const int cookie = initialize(&init, nullptr);
  EXPECT_NE(cookie, 0);
  // The library's manager is its own: this program's copy stays uninitialised.
  EXPECT_EQ(Logging::GetLogger().Cookie(), 0u);
  _log_console_channel_config console{};
  // The 4 in this record is the level that getLevel has to hand back below.
  console.Head = {32, Logging::CT_CONSOLE, 1, 4, 0, nullptr};
  EXPECT_EQ(tune("lib-only", &console.Head), 0);
  int level = 0;
  EXPECT_EQ(getLevel("lib-only", &level), 0);
  EXPECT_EQ(level, 4);
  EXPECT_FALSE(Logging::GetLogger().ChannelExists("lib-only", true));
  EXPECT_EQ(deinitialize(cookie), 1);
  // The function pointers taken from dlsym are dead after this, so the library is deinitialised
  // first.
  dlclose(library);
}

}  // namespace
