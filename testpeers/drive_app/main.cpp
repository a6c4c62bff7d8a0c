// drive_app: the main application's part in the drive, for tests and the sandbox. Registers
// with the helper and answers the extension from a fixture folder until it is ended; prints
// one JSON line per event it receives.
//
//   drive_app --fixture DIR [--privileged] [--fail-browse ID] [--fail-download ID]
//             [--silent ID] [--slow ID] [--browse-delay-ms N]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testpeers/drive_app/drive_app.h"

namespace {

// The identifier an event names: its own "id", else its item's.
std::string IdOf(const Xpc::Value& data) {
  if (data.kind() != Xpc::Value::Kind::Dictionary) return "";
  const auto& m = data.AsDictionary();
  auto id = m.find("id");
  if (id != m.end()) return id->second.AsText();
  auto item = m.find("item");
  if (item == m.end() || item->second.kind() != Xpc::Value::Kind::Dictionary) return "";
  auto inner = item->second.AsDictionary().find("id");
  return inner == item->second.AsDictionary().end() ? "" : inner->second.AsText();
}

void Print(const nlohmann::json& j) {
  const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // One write per line: events come from several threads.
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  DriveApp::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--privileged") {
      options.privileged = true;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "drive_app: missing value of %s\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--fixture")
      options.fixture = value;
    else if (flag == "--fail-browse")
      options.fail_browse.insert(value);
    else if (flag == "--fail-download")
      options.fail_download.insert(value);
    else if (flag == "--silent")
      options.silent.insert(value);
    else if (flag == "--slow")
      options.slow.insert(value);
    else if (flag == "--browse-delay-ms")
      options.browse_delay = std::chrono::milliseconds(atol(value.c_str()));
    else {
      fprintf(stderr, "drive_app: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.fixture.empty()) {
    fprintf(stderr, "drive_app: --fixture is required\n");
    return 2;
  }
  DriveApp::App app(options, [](const DriveApp::ReceivedEvent& e) {
    Print({{"event", e.name}, {"id", IdOf(e.data)}, {"data", e.data.Describe()}});
  });
  std::string error;
  if (!app.Start(error)) {
    Print({{"registered", false}, {"error", error}});
    return 1;
  }
  Print({{"registered", true}, {"pid", getpid()}});
  for (;;) pause();
}
