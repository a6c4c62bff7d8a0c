// A program built the way a product program is: the program-side start-up and the shared
// library, nothing else of the logging library. It starts the library with its main channel in
// the folder given, logs, stops, and says where the flat interface came from.
//   logging_linked_program FOLDER
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/program/initialize.h"

namespace {

void Log(const char* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(const char* channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(channel, level, _log_line_tag{"main.cpp", "int main()", 1}, format, args);
  va_end(args);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string folder = argv[1];
  std::vector<unsigned short> wide(folder.begin(), folder.end());
  wide.push_back(0);
  Dl_info where{};
  if (::dladdr(reinterpret_cast<void*>(&Logging_InitializeEx), &where) == 0 || where.dli_fname == nullptr) return 3;
  std::printf("library=%s\n", where.dli_fname);
  {
    Logging::InitConfig config(wide.data(), false, false, Logging::InitConfigBase::XML_NONE);
    Logging::Initialize logging(config, "linked", nullptr);
    std::printf("cookie=%s\n", logging.Cookie() != 0 ? "set" : "none");
    for (int i = 1; i <= 3; ++i) Log("linked", 2, "line %d from the linked program", i);
    _log_tracer_t* tracer = Logging_GetTracer();
    const unsigned short text[] = {'t', 'r', 'a', 'c', 'e', 'd', 0};
    tracer->Trace(tracer, nullptr, 3, 0, 0, text);  // the default channel is the main channel
  }
  std::printf("stopped\n");
  return 0;
}
