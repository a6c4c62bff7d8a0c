#pragma once

// The control command language: one line of blank-separated words naming a command and its
// channels, answered by exactly one reply text. Commands act only through the manager.

#include <cstdint>
#include <string>
#include <vector>

namespace Logging {

class ChannelConfig;
class LoggingManager;
class Pipe;

// Cuts at every single blank; two blanks give an empty word, an empty line one empty word.
std::vector<std::string> SplitCommandWords(const std::string& line);

// The default configuration of "null", "debugger" or "console"; null for any other word.
ChannelConfig* CreateSimpleChannelConfig(const std::string& type);

// Runs one command line; the reply is left in reply and, with a reply channel, sent on it.
void HandleCommand(LoggingManager& manager, Pipe* replyChannel, std::string& reply, const std::string& line);

// Runs each ';'-separated command of the environment variable, replies dropped.
void ProcessEnvironment(LoggingManager& manager, const char* variable);

// The text of a return code in replies: its name for 1 to 11, else the decimal number.
std::string FormatReturnCode(int code);

// A signed decimal prefix stored in 32 bits (-1 gives 4294967295); no digits give 0.
std::uint32_t ParseDword(const std::string& text);
bool ParseBool(const std::string& text);

// Installs the XML reader and the environment command runner into the manager's hooks.
void InstallCommandSources();

}  // namespace Logging
