// The bound on a command's agent calls, its watcher thread and the thread that runs the signal
// callbacks: past its time, or at Ctrl+C (which requests the process's cancel, as the console
// loop does during a command), the call waiting on a silent agent ends as aborted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/common/cancel.h"
#include "core/common/testing/scoped_env.h"
#include "core/common/testing/temp_folder.h"
#include "nuv_tool/tool/agent_call_bound.h"
#include "repl_ui/cleanup.h"
#include "tessel_client/facade/tessel.h"
#include "testpeers/agent/silent_agent.h"

namespace {

using namespace std::chrono_literals;
using Outcome = NuvAgentCallBound::Outcome;

TEST(AgentCallBound, SilentAgentsCallEndsAtTheBoundOrAtCtrlC) {
  ReplUi::Cleanup::InitializeSignalHandlers();
  CommonTesting::TempFolder home;
  const CommonTesting::ScopedEnv agentHome("TESSEL_HOME", home.Path().c_str());
  testpeers::agent::SilentAgent silent(home.Path());
  const ReplUi::Cleanup::SignalCallbackGuard loop([](int) {
    Common::Cancel::Request();
    return true;
  });
  struct Case {
    const char* name;
    std::uint32_t boundMs;
    bool interrupt;  // SIGINT to the process 300 ms in
    Outcome outcome;
    const char* reason;
    std::chrono::milliseconds least, most;
  } cases[] = {
      {"the bound passes", 400, false, Outcome::TimedOut, "The agent did not answer within 1 second", 380ms, 2500ms},
      {"Ctrl+C", 30000, true, Outcome::Cancelled, "Cancelled by the user", 250ms, 2500ms},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t code = 0;
    std::string reason;
    Outcome outcome = Outcome::Running;
    {
      NuvAgentCallBound bound(c.boundMs);
      std::thread interrupter;
      if (c.interrupt) {
        interrupter = std::thread([] {
          std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), SIGINT);
        });
      }
      try {
        (void)Ostro::Tessel::GetClient();
      } catch (const Jex::Error& e) {
        code = e.Code();
      }
      if (interrupter.joinable()) interrupter.join();
      // The signal's callbacks have run once the count they raised is dealt with.
      EXPECT_TRUE(ReplUi::Cleanup::WaitForPendingSignals(2s)) << c.name;
      outcome = bound.Ended();
      reason = bound.Reason();
    }
    Common::Cancel::Clear();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 12u) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_GE(took, c.least) << c.name;
    EXPECT_LT(took, c.most) << c.name;
  }
  EXPECT_GE(silent.Connections(), 2);
  // The library's own default for whatever runs next in this process.
  Ostro::Tessel::SetRequestTimeout(0);
}

}  // namespace
