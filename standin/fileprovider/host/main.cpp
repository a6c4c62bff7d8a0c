// fileprovider_host: loads a replicated extension for one domain registered in the user's
// File Provider store and drives it from the line protocol on standard input, answering in
// JSON lines on standard output.
//
//   fileprovider_host --extension PATH --domain ID
//
// The first line says whether it is ready: {"op": "ready", "domain", "displayName",
// "temporaryDirectory", "userVisibleDirectory"}, or {"op": "ready", "error"} before it ends
// with kExitNoSuchDomain or kExitLoadFailed (options.h).
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "standin/fileprovider/host/host.h"
#include "standin/fileprovider/host/options.h"

namespace {

// Reads one line of at most kMaxLine bytes; a longer one is read to its end and reported as
// too long. False at the end of input.
bool ReadLine(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c;
  while ((c = getchar()) != EOF) {
    if (c == '\n') return true;
    if (line.size() <= FileProviderHost::kMaxLine)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  return !line.empty() || too_long;
}

}  // namespace

int main(int argc, char** argv) {
  auto print = [](const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  };
  auto ready_with_error = [&print](const std::string& why) {
    print(nlohmann::json({{"op", "ready"}, {"error", why}})
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  std::string error;
  auto options = FileProviderHost::ParseHostOptions(argc, argv, error);
  if (!options) {
    fprintf(stderr, "fileprovider_host: %s\n", error.c_str());
    return FileProviderHost::kExitUsage;
  }
  // The system only ever starts an extension for a domain registered with it.
  auto domain = FileProviderHost::LookUpDomain(options->domain_identifier, error);
  if (!domain) {
    ready_with_error(error);
    return FileProviderHost::kExitNoSuchDomain;
  }
  auto host = FileProviderHost::Host::Load(options->extension_path, *domain, print, error);
  if (!host) {
    ready_with_error(error);
    return FileProviderHost::kExitLoadFailed;
  }
  const auto temporary = domain->manager->TemporaryDirectoryURL();
  print(nlohmann::json({{"op", "ready"},
                        {"domain", domain->domain.identifier},
                        {"displayName", domain->domain.display_name},
                        {"temporaryDirectory", temporary ? nlohmann::json(*temporary) : nlohmann::json(nullptr)},
                        {"userVisibleDirectory", domain->user_visible_directory}})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string line;
  bool too_long = false;
  while (ReadLine(line, too_long)) {
    if (too_long) line.assign(FileProviderHost::kMaxLine + 1, ' ');  // the parser names why
    if (!host->HandleLine(line)) break;
  }
  // The system tears the extension down before it lets go of it; what still waits is
  // answered by that.
  host->InvalidateOnce(-1);
  const bool idle = host->WaitIdle(std::chrono::seconds(5));
  print(nlohmann::json({{"op", "quit"}, {"idle", idle}}).dump());
  // Threads of commands that never ended may still hold the extension: no destructors.
  _exit(0);
}
