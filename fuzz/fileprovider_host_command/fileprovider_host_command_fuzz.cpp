// A line on the host's standard input. Whatever parses must fit its verb, and its words,
// quoted again, must parse to the same command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standin/fileprovider/host/command.h"

namespace {

std::string Quote(const std::string& word) {
  std::string q = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  return q + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto command = FileProviderHost::ParseCommand(line, error);
  if (!command) {
    if (error.empty()) abort();
    return 0;
  }
  if (command->args.size() > 2) abort();
  std::string again = FileProviderHost::VerbName(command->verb);
  for (const auto& arg : command->args) again += " " + Quote(arg);
  auto reparsed = FileProviderHost::ParseCommand(again, error);
  // A long word quoted may pass the line limit; anything else must come back the same.
  if (!reparsed) {
    if (again.size() <= FileProviderHost::kMaxLine) abort();
    return 0;
  }
  if (reparsed->verb != command->verb) abort();
  // Short forms were expanded already; the expansion of an identifier is itself.
  if (reparsed->args != command->args) abort();
  return 0;
}
