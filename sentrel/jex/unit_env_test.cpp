/*
 * Checks that unset variables read as empty text and that the environment's unit name beats the
 * default. The cases change the real process environment and the process-wide default name, so
 * they clean up after themselves.
 */
#include "sentrel/jex/unit_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sentrel::jex {
namespace {

const char* kVars[] = {"AGENT_LOCATION",     "AGENT_IDP_NAME",      "AGENT_UNIT_CFG_DIR", "AGENT_UNIT_DATA_DIR",
                       "AGENT_UNIT_LOG_DIR", "AGENT_UNIT_TEMP_DIR", "AGENT_UNIT_NAME"};

TEST(UnitEnv, SixTextsWithoutDefaults) {
  // Clears values inherited from the shell that runs the tests.
  for (const char* v : kVars) unsetenv(v);
  UnitEnvironment e = UnitEnv();
  for (const std::string* f : {&e.agentLocation, &e.idpName, &e.cfgDir, &e.dataDir, &e.logDir, &e.tempDir}) {
    EXPECT_TRUE(f->empty());
  }
  setenv("AGENT_UNIT_LOG_DIR", "/var/log/unit", 1);
  setenv("AGENT_IDP_NAME", "idp", 1);
  e = UnitEnv();
  EXPECT_EQ(e.logDir, "/var/log/unit");
  EXPECT_EQ(e.idpName, "idp");
  EXPECT_TRUE(e.cfgDir.empty());
  for (const char* v : kVars) unsetenv(v);
}

TEST(UnitName, EnvironmentWinsUnlessEmptyAndIsReadEachTime) {
  unsetenv("AGENT_UNIT_NAME");
  SetUnitName("monitoring");
  EXPECT_EQ(UnitName(), "monitoring");
  setenv("AGENT_UNIT_NAME", "other", 1);
  EXPECT_EQ(UnitName(), "other");
  // Set but empty must act like unset, so the default returns.
  setenv("AGENT_UNIT_NAME", "", 1);
  EXPECT_EQ(UnitName(), "monitoring");
  unsetenv("AGENT_UNIT_NAME");
  // The default outlives this test, so it is emptied again.
  SetUnitName("");
}

}  // namespace
}  // namespace sentrel::jex
