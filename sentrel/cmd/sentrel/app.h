#pragma once
// The service's one application record and its start-up, run and shutdown.
//
// Modules plug in through the module table of initModules (modules.cpp): each step is a
// method of App in its own file (module_<name>.cpp) that builds the module's manager with
// NewManager, registering its routes on authRouter, keeps the manager in its field below and
// returns the manager's loop (`Loop(exit)`), which startModule runs on a task of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "sentrel/internal/cfg/cfg.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/offload/offload.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/http/server/server.h"
#include "sentrel/internal/sync/channel.h"
#include "sentrel/internal/sync/latch.h"
#include "sentrel/internal/sync/wait_group.h"
#include "sentrel/internal/tokenverify/verifier.h"

// The modules' managers; each module's own header defines its type.
namespace sentrel::quarantine {
class Manager;
}
namespace sentrel::threat {
class Manager;
}
namespace sentrel::scan {
class Manager;
}
namespace sentrel::counters {
class Manager;
}
namespace sentrel::wsc {
class Manager;
}
namespace sentrel::vulnerability {
class Manager;
}
namespace sentrel::pmupdates {
class Manager;
class Controller;
}  // namespace sentrel::pmupdates
namespace sentrel::jex {
class Client;
}
namespace sentrel::tessender {
class TESSender;
}

namespace sentrel::app {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kBuildNumber = "89";
inline constexpr const char* kUnitName = "monitoring";

// A module's loop: returns after exit is closed.
using ModuleLoop = std::function<void(sync::Latch& exit)>;

// What a module step of initModules gives back.
struct ModuleStep {
  ModuleLoop loop;  // empty: the module has no loop
};

struct Flags {
  bool dev = false;
  bool verbose = false;
  bool httpLogs = false;
  int scanRetention = 10000;
};

// Outcome of parsing the command line: run, or end at once with a code (help 0, error 2).
struct ParsedFlags {
  Flags flags;
  std::optional<int> exitCode;
};
// The host the agent is told to reach the service at, from the listen address: the address
// itself when it names one other than loopback (IPv6 in brackets), else "localhost".
std::string AnnouncedHost(const std::string& listenAddress);

// Parses the arguments after the program name; usage and errors go to `err`.
ParsedFlags ParseFlags(const std::vector<std::string>& args, std::string& err);

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up steps; returns once the background tasks run.
  Err run(const std::vector<std::string>& args);
  // The whole life: run, then the exit code from onExit (1 when run failed). Logs
  // "Application exited".
  int Main(const std::vector<std::string>& args);

  // --- settings and state (see each field's comment) ---
  Flags flags;
  bool dev = false;
  http::Router baseRouter, directRouter, authRouter;
  std::unique_ptr<http::Server> srv;
  std::shared_ptr<jex::Client> tesClient;           // null until the agent connects
  std::shared_ptr<tessender::TESSender> tesSender;  // null until the agent connects
  // What the token check asks; the agent client once connected. Null: every request under
  // /api/monitoring but the health check gets 401.
  std::shared_ptr<tokenverify::TokenVerifier> tokenVerifier;
  // Where token checks that must wait for the agent's key set run, off the I/O threads.
  boost::asio::thread_pool verifyPool{2};
  std::atomic<int> listenPort{0};
  sync::Channel<int> onExit{0};
  sync::Latch exit;
  sync::Latch httpStop;
  sync::Channel<int> signalChannel{1};
  sync::WaitGroup modulesWaitGroup;

  std::shared_ptr<quarantine::Manager> quarantineManager;
  std::shared_ptr<threat::Manager> threatManager;
  std::shared_ptr<scan::Manager> scanManager;
  std::shared_ptr<counters::Manager> countersManager;
  std::shared_ptr<wsc::Manager> wscManager;
  std::shared_ptr<vulnerability::Manager> vulnerabilityManager;
  std::shared_ptr<pmupdates::Manager> pmUpdatesManager;
  std::shared_ptr<pmupdates::Controller> pmUpdatesController;
  // Where the modules' handlers run, off the I/O threads (made with the routes). Declared after
  // the managers, so that its workers are joined before any manager goes.
  std::unique_ptr<http::Offload> dbPool;
  std::vector<std::function<Err()>> dbConnectionCloser;

  // The scan retention in use: the configuration's when not 0, else the flag's.
  int scanRetention = 10000;
  // The HTTP shutdown's deadline: requests still running after it are cut off.
  std::chrono::nanoseconds shutdownDeadline = std::chrono::seconds(5);
  // The wait between refused readiness notifications.
  std::chrono::milliseconds notifyRetry = std::chrono::seconds(60);
  // Set when HTTP serving ended with an error (e.g. the listener could not bind): the process
  // then exits with 1.
  std::atomic<bool> httpFailed{false};

  // --- start-up steps ---
  Result<cfg::Config> initConfig();
  Err initLog(bool verbose, const cfg::LogRetention& retention);
  Err initHTTP(bool requestLineLogs, const std::string& listenAddress);
  http::Chain setupMiddlewareChain(bool requestLineLogs);
  void middlewareAuth(http::ResponseWriter& w, http::Request& r, const http::Handler& next);
  // The server's check between a request's header and its body (the token, the body limit).
  void admitRequest(http::Request& r, std::function<void(http::Admission)> done);
  void handleHealthcheck(http::ResponseWriter& w, http::Request& r);
  Err initTesselClient();
  Result<bool> isQRXInstalled();
  Err initModules(const cfg::Config& config, bool installed);
  void startModule(ModuleLoop loop, std::string name);

  // --- module steps (module_<name>.cpp) ---
  Result<ModuleStep> createPmController();
  Result<ModuleStep> initPMUpdatesModule();
  Result<ModuleStep> initVulnerabilitiesModule();
  Result<ModuleStep> initQuarantineModule();
  Result<ModuleStep> initThreatModule();
  Result<ModuleStep> initAVScanModule();
  Result<ModuleStep> initCountersModule();
  Result<ModuleStep> initWSCModule();

  // --- background tasks ---
  void serveHTTP();
  void notifyTessel();
  void handleExitSignals();
  void waitForFinish();

  // Test hooks: a stand-in for the protection-service check, and the start of the
  // signal watcher (off: tests send on signalChannel themselves).
  std::function<Result<bool>()> qrxInstalledOverride;
  bool watchSignals = true;
  // Test hook: listen here instead of the configured address (tests bind port 0).
  std::string listenOverride;
  // Benchmark hook: request-line logging as deployed (off), whatever -dev implies.
  std::optional<bool> requestLineLogsOverride;

 private:
  // Starts a detached task: the entry ends the process at once, abandoning what still runs.
  void startTask(std::function<void()> fn);
};

}  // namespace sentrel::app
