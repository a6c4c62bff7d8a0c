// The helper's own errors: the helper's service name as the domain, code 0, and the text as
// the only entry of the information dictionary. They travel in replies like any error value.
#pragma once

#include <string>

#include "standin/xpc/value.h"

namespace Harbrix {

// The deployment's Mach service name (a build setting).
const std::string& MachServiceName();

// The key under which an error's information holds its text.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

inline constexpr const char* kWrongUid = "Wrong uid";
inline constexpr const char* kAgentNotFound = "Agent with specified uid not found";
inline constexpr const char* kAgentNotReady = "User agent is not ready";
// A registered agent that is gone (its connection ended before it answered a forwarded call).
inline constexpr const char* kAgentNotAnswering = "Agent with specified uid did not answer";

Xpc::Value HelperError(const std::string& text);

// The text of an error value for log lines: its description entry, else its domain and code.
std::string ErrorDescription(const Xpc::Value& error);

}  // namespace Harbrix
