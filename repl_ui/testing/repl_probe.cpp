// A console program on the loop with a small command table of its own, for the tests that run
// it on a terminal or on pipes. "-q" turns on quiet mode; the transcript is written to the file
// named by REPL_PROBE_TRANSCRIPT when the loop ends.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/common/cancel.h"
#include "core/common/error.h"
#include "core/common/testing/cancel_wait.h"
#include "repl_ui/basic.h"
#include "repl_ui/cleanup.h"
#include "repl_ui/repl.h"
#include "repl_ui/terminal.h"

namespace {

using ReplUi::Repl::ICommand;

class Command : public ICommand {
 public:
  using Body = void (*)(const std::vector<std::string>&);
  Command(std::string name, std::string usage, std::string description, Body body)
      : name_(std::move(name)), usage_(std::move(usage)), description_(std::move(description)), body_(body) {}
  void Execute(const std::vector<std::string>& args) override { body_(args); }
  std::string GetName() const override { return name_; }
  std::string GetUsage() const override { return usage_; }
  std::string GetDescription() const override { return description_; }

 private:
  std::string name_, usage_, description_;
  Body body_;
};

void Table(const std::vector<std::string>&) {
  ReplUi::Basic::Table table({"Name", "Place"});
  table.AddRow({"\xe6\x9d\xb1\xe4\xba\xac", "Tokyo"});  // two wide characters
  table.AddRow({"Zu\xcc\x88rich", "CH"});               // u and a combining diaeresis
  table.Print();
}

void Tree(const std::vector<std::string>&) {
  ReplUi::Basic::TreeView tree("Storage");
  tree.AddBranch("docs", "2 items");
  tree.AddLeaf("a.txt", "3 B");
  tree.AddBranch("music", "");
  tree.AddLeaf("b.ogg", "");
  tree.Print();
}

void Status(const std::vector<std::string>&) {
  ReplUi::Basic::Success("all good");
  ReplUi::Basic::Warning("careful");
  ReplUi::Basic::Info("note");
  ReplUi::Basic::Error("broken");
}

void Progress(const std::vector<std::string>&) {
  ReplUi::Basic::ProgressBar bar("Copying", 200);
  bar.Update(50, "");
  bar.Update(200, "");
  bar.Complete();
}

void Login(const std::vector<std::string>&) {
  const std::string user = ReplUi::Basic::PromptUsername();
  const std::string password = ReplUi::Basic::PromptPassword();
  ReplUi::Basic::PrintLine("user=" + user + " password-length=" + std::to_string(password.size()));
}

void Fail(const std::vector<std::string>&) {
  Common::Error outer({}, 140, "Test failed");
  outer.AddSuberror(Common::Error({}, 20, "Storage refused"));
  throw outer;
}

void Throw(const std::vector<std::string>&) { throw std::runtime_error("plain failure"); }

// Busy for a while, as a command that does not watch for signals.
void Busy(const std::vector<std::string>&) {
  ReplUi::Basic::PrintLine("busy started");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ReplUi::Basic::PrintLine("busy done");
}

// Cancels itself on a signal, as the tool's long tests do.
void Cancellable(const std::vector<std::string>&) {
  std::atomic<bool> cancel{false};
  ReplUi::Cleanup::SignalCallbackGuard guard([&cancel](int) {
    cancel.store(true);
    return true;
  });
  ReplUi::Basic::PrintLine("waiting");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cancel.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ReplUi::Basic::PrintLine(cancel.load() ? "cancelled" : "not cancelled");
}

// Waits as a request to a peer does: until the process's cancel ends the wait, at most 10 s.
void Wait(const std::vector<std::string>&) {
  ReplUi::Basic::PrintLine("waiting on the peer");
  if (!CommonTesting::WaitForCancel(std::chrono::seconds(10))) throw Common::Error({}, 20, "The peer did not answer");
  throw Common::Error({}, 20, Common::Cancel::kCancelledText);
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false;
  for (int i = 1; i < argc; ++i) quiet = quiet || std::strcmp(argv[i], "-q") == 0;
  ReplUi::Basic::Initialize(quiet);
  ReplUi::Repl::Engine engine;
  engine.SetBanner("Probe");
  engine.SetPrompt("probe> ");
  engine.SetSessionRecording(true);
  const std::vector<std::shared_ptr<ICommand>> commands = {
      std::make_shared<Command>("table", "table", "Show a table", Table),
      std::make_shared<Command>("tree", "tree", "Show a tree", Tree),
      std::make_shared<Command>("status", "status", "Show status lines", Status),
      std::make_shared<Command>("progress", "progress", "Show a progress bar", Progress),
      std::make_shared<Command>("login", "login", "Ask for a user name and password", Login),
      std::make_shared<Command>("fail", "fail", "Fail with a chained error", Fail),
      std::make_shared<Command>("throw", "throw", "Fail with a standard exception", Throw),
      std::make_shared<Command>("busy", "busy", "Work for a while", Busy),
      std::make_shared<Command>("cancellable", "cancellable", "Wait until a signal cancels it", Cancellable),
      std::make_shared<Command>("wait", "wait", "Wait until the process's cancel ends it", Wait),
  };
  for (const auto& command : commands) engine.RegisterCommand(command);
  engine.Run();
  if (const char* path = std::getenv("REPL_PROBE_TRANSCRIPT")) {
    std::ofstream(path) << engine.GetSessionTranscript();
  }
  return 0;
}
