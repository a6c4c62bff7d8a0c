#pragma once
// The unit environment the agent gives every unit it starts, and the unit name the agent
// client sends.

#include <string>

namespace sentrel::jex {

struct UnitEnvironment {
  std::string agentLocation;  // AGENT_LOCATION
  std::string idpName;        // AGENT_IDP_NAME
  std::string cfgDir;         // AGENT_UNIT_CFG_DIR
  std::string dataDir;        // AGENT_UNIT_DATA_DIR
  std::string logDir;         // AGENT_UNIT_LOG_DIR
  std::string tempDir;        // AGENT_UNIT_TEMP_DIR
};

// The six variables as they are set (unset: empty); no defaults.
UnitEnvironment UnitEnv();
// AGENT_UNIT_NAME when set and not empty, else the default unit name; read anew each call.
std::string UnitName();
// Sets the default unit name (once, at start-up, before any task uses the client).
void SetUnitName(std::string name);

}  // namespace sentrel::jex
