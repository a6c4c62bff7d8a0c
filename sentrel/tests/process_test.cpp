// The sentrel program as a process of its own: exit codes of the command line and of failed
// start-ups, and the development mode serving on its fixed port until SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>

#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/tests/harness/service_process.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using sentrel::harness::CountOf;

// The test binary moves into a network namespace of its own at start, so the fixed
// development address 127.0.0.1:8890 is private to it.
const bool kPrivateNet = sentrel::harness::EnterPrivateNetwork();

// Each Start replaces runDir_, so a test that looks at the files of one start must do so before
// the next. Get and Post use the fixed port 8890, where a -dev start listens.
class Sentrel : public ::testing::Test {
 protected:
  // The program in a working folder of its own (one per start, so that each start's output
  // stands alone), with only `env` beside PATH.
  std::unique_ptr<sentrel::harness::ServiceProcess> Start(std::vector<std::string> args,
                                                          std::vector<std::string> env = {}) {
    runDir_ = dir_.File("run" + std::to_string(runs_++));
    fs::create_directories(runDir_);
    return std::make_unique<sentrel::harness::ServiceProcess>(SENTREL_BIN, runDir_, std::move(env), std::move(args));
  }
  sentrel::harness::Reply Get(const std::string& target) { return http_.Get(8890, target); }
  sentrel::harness::Reply Post(const std::string& target) { return http_.Call(8890, "POST", target); }

  sentrel::testkit::TempDir dir_{"sentrel-proc"};
  std::string runDir_;
  int runs_ = 0;
  sentrel::harness::Http http_;
};

TEST_F(Sentrel, CommandLineExitCodes) {
  auto help = Start({"-h"});
  EXPECT_EQ(help->Wait(10s), 0);
  EXPECT_NE(help->Errors().find("Usage of sentrel:"), std::string::npos);
  auto unknown = Start({"-nope"});
  // An unknown flag ends with 2, apart from the 1 of a failed start-up, so a caller can tell a
  // wrong command line from a failed run.
  EXPECT_EQ(unknown->Wait(10s), 2);
  EXPECT_NE(unknown->Errors().find("flag provided but not defined: -nope"), std::string::npos);
}

TEST_F(Sentrel, ConfigurationAndLogFolderFailuresExitOne) {
  struct Case {
    std::string yaml;  // "" with missing=true: no file at all
    bool missing;
    std::string logDir;
    std::string want;
  };
  // Each `want` is looked for anywhere in the output, so the second and third can stop before the
  // detail that follows. The last two cases carry a well-formed configuration, so that the log
  // folder or the port (99999 is above 65535) is what fails.
  const Case cases[] = {
      {"", false, "", "failed to init config: unable to load config: EOF"},
      {"scanRetention: lots\n", false, "", "failed to init config: unable to load config: "},
      {"", true, "", "failed to init config: unable to load config: open "},
      {"listen:\n  http: 127.0.0.1:0\n", false, "/nonexistent-sentrel-logs", "Specified log path does not exist"},
      {"listen:\n  http: 127.0.0.1:99999\n", false, ".", "failed to init HTTP: listen port 99999 out of range"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string cfg = dir_.File("cfg" + std::to_string(i++));
    fs::create_directories(cfg);
    // The temporary stream closes at the end of this statement, so the file is whole before Start
    // launches the program. With `missing` set only the folder exists, and the load must fail at
    // opening the file.
    if (!c.missing) std::ofstream(cfg + "/monitoring.yaml") << c.yaml;
    std::string logDir = c.logDir == "." ? dir_.path() : c.logDir;
    auto p = Start({}, {"AGENT_UNIT_CFG_DIR=" + cfg, "AGENT_UNIT_LOG_DIR=" + logDir});
    EXPECT_EQ(p->Wait(10s), 1);
    std::string out = p->Output();
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"Application run failed\""), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"Application exited\" code=1"), std::string::npos) << out;
  }
}

TEST_F(Sentrel, DevServesAndEndsOnSigint) {
  if (!kPrivateNet) GTEST_SKIP() << "no private network namespace";
  auto p = Start({"-dev", "-http-logs"});
  // Requests sent before this line appears could be refused, as nothing may be listening yet.
  ASSERT_TRUE(p->WaitForOutput("msg=Listening port=8890")) << p->Output();
  auto h = Get("/api/monitoring/v1/healthcheck");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"version":"1.0.0","build":"89"})");
  EXPECT_EQ(Post("/api/monitoring/v1/healthcheck").status, 405);
  EXPECT_EQ(Get("/api/monitoring/v1/healthcheck/x").status, 404);
  EXPECT_EQ(Get("/api/monitoring/v1/av_counters").status, 401);
  // The requests above may have logged lines too, so the checks below count from here and not from
  // zero.
  int before = CountOf(p->Output(), "msg=HTTP log=");
  EXPECT_EQ(Get("/outside").status, 404);
  ASSERT_TRUE(p->WaitForOutput("GET /outside"));
  EXPECT_EQ(CountOf(p->Output(), "msg=HTTP log=") - before, 1);
  EXPECT_EQ(Get("/api/monitoring/v1/healthcheck").status, 200);
  // There is no text to wait for here: the health check's own lines could be mistaken for those of
  // the earlier one. The pause gives them time to arrive.
  std::this_thread::sleep_for(50ms);
  // One line for /outside and two for the health check that was served: 1 + 2 = 3.
  EXPECT_EQ(CountOf(p->Output(), "msg=HTTP log=") - before, 3);

  // A second SIGINT during the shutdown does not cut it short.
  ::kill(p->pid(), SIGINT);
  ::kill(p->pid(), SIGINT);
  // Exit code 0 shows that the program handled the signal and was not killed by it.
  EXPECT_EQ(p->Wait(5s), 0);
  std::string out = p->Output();
  // For a text that is not there find gives npos, the largest value. The first text is therefore
  // asserted on its own, and a missing "All modules finished" fails the second comparison.
  auto at = [&](std::string_view s) { return out.find(s); };
  ASSERT_NE(at("msg=\"Stopping signal received\" signal=interrupt"), std::string::npos) << out;
  EXPECT_LT(at("msg=\"Stopping signal received\""), at("msg=\"All modules finished\""));
  EXPECT_LT(at("msg=\"All modules finished\""), at("msg=\"Application exited\" code=0"));
  EXPECT_NE(at("msg=\"Starting application \" version=\"monitoring 1.0.0.89\""), std::string::npos);
  // Development mode has no log file.
  EXPECT_FALSE(fs::exists(runDir_ + "/monitoring.log"));
}

TEST_F(Sentrel, AddressInUseExitsOne) {
  if (!kPrivateNet) GTEST_SKIP() << "no private network namespace";
  asio::io_context ioc;
  // The constructor binds and listens at once, and the port stays taken until the test returns, so
  // the program cannot get it at any time during its start.
  tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 8890});
  auto p = Start({"-dev"});
  EXPECT_EQ(p->Wait(10s), 1);
  std::string out = p->Output();
  EXPECT_NE(out.find("msg=\"Unable to start HTTP server\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"HTTP server stopped\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"Application exited\" code=1"), std::string::npos) << out;
}

}  // namespace
