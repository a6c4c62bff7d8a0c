/*
 * Reads the unit's settings from the process environment on demand and keeps one process-wide
 * default name, guarded by a mutex, as the fallback.
 */
#include "sentrel/jex/unit_env.h"

#include <cstdlib>
#include <mutex>

namespace sentrel::jex {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
// A function-local static is built on first use, so static initialisers in other files may call
// in.
std::mutex& NameMu() {
  static std::mutex mu;
  return mu;
}
std::string& DefaultName() {
  static std::string name;
  return name;
}
}  // namespace

UnitEnvironment UnitEnv() {
  return {Env("AGENT_LOCATION"),      Env("AGENT_IDP_NAME"),     Env("AGENT_UNIT_CFG_DIR"),
          Env("AGENT_UNIT_DATA_DIR"), Env("AGENT_UNIT_LOG_DIR"), Env("AGENT_UNIT_TEMP_DIR")};
}

std::string UnitName() {
  std::string n = Env("AGENT_UNIT_NAME");
  if (!n.empty()) return n;
  std::lock_guard lk(NameMu());
  // The copy is made before the lock is released.
  return DefaultName();
}

void SetUnitName(std::string name) {
  std::lock_guard lk(NameMu());
  DefaultName() = std::move(name);
}

}  // namespace sentrel::jex
