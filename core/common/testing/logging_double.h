#pragma once

#include <string>
#include <vector>

// A recording stand-in for the logging library's Logging_LogWithTag and Logging_BuildLineTag,
// for tests of code that logs.
namespace LoggingDouble {

struct Call {
  std::string channel;  // empty when the caller passed null
  bool channelWasNull;
  int level;
  std::string format;
  std::string message;  // the format expanded with the caller's arguments
  std::string file;
  std::string function;
  int line;
};

// Every call recorded since the last Reset, in order.
const std::vector<Call>& Calls();
void Reset();

}  // namespace LoggingDouble
