#pragma once
// Test helpers: a fake agent whose data folder is the agent home, environment switches that
// are undone after the test, and a log recorder on the library's log sink.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/testing/scoped_env.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/settings.h"
#include "testpeers/agent/fake_agent.h"

namespace tessel::testing {

// The library code of what `f` throws; 0 when it returns.
inline uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const JexErrorException& e) {
    return e.Code();
  }
  return 0;
}

using ScopedEnv = CommonTesting::ScopedEnv;

// Records every line the library logs, at the level asked for.
class LogRecorder {
 public:
  explicit LogRecorder(int level = 3) {
    GlobalSettings.logUser = this;
    GlobalSettings.logFunction = [](const char* line, void* user) {
      auto* self = static_cast<LogRecorder*>(user);
      std::lock_guard lk(self->mu_);
      self->lines_.push_back(line);
    };
    GlobalSettings.logLevel = level;
  }
  ~LogRecorder() {
    GlobalSettings.logFunction = nullptr;
    GlobalSettings.logUser = nullptr;
    GlobalSettings.logLevel = 0;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& part) const {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testpeers::agent::FakeAgent>();
    home_ = std::make_unique<ScopedEnv>("TESSEL_HOME", agent_->DataDir().c_str());
    GlobalSettings.unitName.clear();
  }
  void TearDown() override {
    GlobalSettings.unitName.clear();
    agent_.reset();
    home_.reset();
  }
  testpeers::agent::FakeAgent& Agent() { return *agent_; }

  std::unique_ptr<testpeers::agent::FakeAgent> agent_;
  std::unique_ptr<ScopedEnv> home_;
};

}  // namespace tessel::testing
