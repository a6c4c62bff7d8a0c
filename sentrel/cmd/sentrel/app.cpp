#include "sentrel/cmd/sentrel/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "sentrel/cmd/sentrel/log_init.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/sync/select.h"
#include "sentrel/jex/unit_env.h"

namespace sentrel::app {

App::App() = default;
App::~App() = default;

void App::startTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

int App::Main(const std::vector<std::string>& args) {
  int code;
  if (Err e = run(args)) {
    log::Root().Error("Application run failed", {{"error", e}});
    code = 1;
  } else {
    code = onExit.Recv().value_or(1);
  }
  log::Root().Info("Application exited", {{"code", code}});
  return code;
}

Result<cfg::Config> App::initConfig() {
  if (dev) return cfg::DevConfig();
  jex::SetUnitName(kUnitName);
  const std::string path = cfg::JoinPath(jex::UnitEnv().cfgDir, std::string(kUnitName) + ".yaml");
  auto c = cfg::Load(path);
  if (!c) return Err::Wrap("unable to load config", c.error());
  return c;
}

Err App::initLog(bool verbose, const cfg::LogRetention& retention) {
  std::string path;
  if (!dev) path = cfg::JoinPath(jex::UnitEnv().logDir, std::string(kUnitName) + ".log");
  if (Err e = log::InitLog(path, retention, verbose)) {
    return Err::Wrap("cannot initialize logging", e);
  }
  return {};
}

namespace {

// SIGINT reaches the watcher through a pipe: the handler only writes one byte.
int g_signalPipe[2] = {-1, -1};

void OnSigint(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

void RegisterSigint(sync::Channel<int>* ch) {
  if (g_signalPipe[0] < 0) {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
    std::thread([ch] {
      for (;;) {
        char b;
        ssize_t n = ::read(g_signalPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Capacity 1: while a signal waits unread, further ones are dropped.
        ch->TrySend(SIGINT);
      }
    }).detach();
  }
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

Err App::run(const std::vector<std::string>& args) {
  // The command line; help and errors end the process here.
  std::string flagText;
  ParsedFlags pf = ParseFlags(args, flagText);
  if (pf.exitCode) {
    std::cerr << flagText;
    std::cerr.flush();
    ::_exit(*pf.exitCode);
  }
  flags = pf.flags;
  dev = flags.dev;

  auto config = initConfig();
  if (!config) return Err::Wrap("failed to init config", config.error());
  scanRetention = config->ScanRetention != 0 ? config->ScanRetention : flags.scanRetention;

  if (Err e = initLog(flags.verbose, config->LogRetention)) {
    return Err::Wrap("failed to init logging", e);
  }

  log::Root().Info("Starting application ", {{"version", fmt::format("{} {}.{}", kUnitName, kVersion, kBuildNumber)}});

  // The server is made before the routes that hang on it.
  http::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(10);
  so.admit = [this](http::Request& r, std::function<void(http::Admission)> done) { admitRequest(r, std::move(done)); };
  so.onError = [](const std::string& what) { log::Root().Error("HTTP connection failed", {{"error", what}}); };
  srv = std::make_unique<http::Server>(so);

  if (!listenOverride.empty()) config->Listen.HTTP = listenOverride;
  if (Err e = initHTTP(requestLineLogsOverride.value_or(flags.httpLogs || dev), config->Listen.HTTP)) {
    return Err::Wrap("failed to init HTTP", e);
  }

  // The agent client and its request sender; development mode goes on without them.
  Err tesErr = initTesselClient();
  if (tesErr || !tesSender) {
    if (dev) {
      log::Root().Warn("Failed to connect to tessel. Starting in dev mode - continue execution");
      tesClient.reset();
      tesSender.reset();
    } else {
      return Err::Wrap("failed to init tessel notifier", tesErr ? tesErr : Err::New("no agent request sender"));
    }
  }

  // The health check answers without a token.
  directRouter
      .Handle("/api/monitoring/v1/healthcheck",
              [this](http::ResponseWriter& w, http::Request& r) { handleHealthcheck(w, r); })
      .Methods({"GET"});

  // Which modules start depends on whether the protection service is installed.
  auto installed = qrxInstalledOverride ? qrxInstalledOverride() : isQRXInstalled();
  if (!installed) return Err::Wrap("failed to check is QRX installed", installed.error());

  if (Err e = initModules(*config, *installed)) return Err::Wrap("failed to init modules", e);

  // Serving starts only once every module has its routes.
  log::Root().Info("Post-initializing processes...");
  startTask([this] { serveHTTP(); });
  log::Root().Info("Application started");
  startTask([this] { notifyTessel(); });
  startTask([this] { handleExitSignals(); });
  startTask([this] { waitForFinish(); });

  // The interrupt is watched last: before this point it ends the process the default way.
  if (watchSignals) RegisterSigint(&signalChannel);
  return {};
}

void App::startModule(ModuleLoop loop, std::string name) {
  modulesWaitGroup.Add(1);
  startTask([this, loop = std::move(loop), name = std::move(name)] {
    loop(exit);
    log::Root().Info("Exit module loop", {{"module", name}});
    modulesWaitGroup.Done();
  });
}

void App::handleExitSignals() {
  sync::Select()
      .OnClose(httpStop, [] { log::Root().Info("HTTP server stopped"); })
      .Recv<int>(signalChannel,
                 [](std::optional<int> sig) {
                   const char* name = sig && *sig == SIGINT ? "interrupt" : "signal";
                   log::Root().Info("Stopping signal received", {{"signal", name}});
                 })
      .Wait();
  exit.Close();
}

void App::waitForFinish() {
  // The stop comes first: with no module loop running the count is already zero, and the
  // service must still serve until it is told to stop.
  exit.Wait();
  modulesWaitGroup.Wait();
  log::Root().Info("All modules finished");
  for (auto& closer : dbConnectionCloser) {
    if (Err e = closer()) log::Root().Error("Failed to close database connection", {{"error", e}});
  }
  dbConnectionCloser.clear();
  // Bounded: a request that never ends must not keep the process from exiting.
  if (Err e = srv->Shutdown(shutdownDeadline)) {
    log::Root().Error("Failed to shutdown http server", {{"error", e}});
  }
  // What still waits for a worker is refused; a handler still running is waited for.
  dbPool.reset();
  onExit.Send(httpFailed ? 1 : 0);
}

}  // namespace sentrel::app
