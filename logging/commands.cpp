/*
 * Turns one line of text into an operation on the logging manager and a text reply. HandleCommand
 * splits the line at blanks, finds the first word in a table, checks the word count and calls the
 * handler, which reads its arguments through a Command object. Handlers that change a channel
 * mostly fetch a copy of its configuration, edit it and hand it back through TuneChannel. The same
 * path serves lines from a reply channel and lines from an environment variable, whose replies are
 * dropped. InstallCommandSources registers the environment and XML readers with the manager.
 */
#include "logging/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "logging/control_socket.h"
#include "logging/manager.h"
#include "logging/xml_config.h"

namespace Logging {

namespace {

using Words = std::vector<std::string>;

const char* const kInvalidParameters = "Error: invalid parameters";

std::string Field(const std::string& key, const std::string& value) { return key + "=" + value; }

// Keeps references only, so the words and the line must outlive it; HandleCommand holds both until
// the handler returns.
class Command {
 public:
  Command(LoggingManager& manager, const Words& words, const std::string& line)
      : manager_(manager), words_(words), line_(line) {}

  // A channel position: "<default>" is the current default channel's name.
  std::string ChannelWord(std::size_t index) const {
    // The index is not checked here. The table's minimumWords or the handler's own test of Count()
    // has to cover it.
    const std::string& word = words_[index];
    return word == "<default>" ? manager_.GetDefaultChannel() : word;
  }
  std::size_t Count() const { return words_.size(); }
  const std::string& Word(std::size_t index) const { return words_[index]; }
  const std::string& Line() const { return line_; }
  LoggingManager& Manager() { return manager_; }

 private:
  LoggingManager& manager_;
  const Words& words_;
  const std::string& line_;
};

// Code 6, for example, ends the reply with LOGGING_RC_CHANNEL_DOES_NOT_EXIST.
std::string Failure(const char* text, int code) { return std::string(text) + FormatReturnCode(code); }

// The channel's configuration copy, owned; null with the reply set on failure.
std::unique_ptr<ChannelConfig> Retrieve(Command& command, const std::string& channel, std::string& reply) {
  ChannelConfig* config = nullptr;
  const int rc = command.Manager().GetChannel(channel.c_str(), config);
  // A configuration that arrives together with an error code is still released here. Success
  // without a configuration is reported as LOGGING_RC_INTERNAL, so the caller gets a non-empty
  // reply whenever it gets null.
  if (rc != 0 || config == nullptr) {
    delete config;
    reply = Failure("Error: unable to retrieve channel config: ", rc != 0 ? rc : LOGGING_RC_INTERNAL);
    return nullptr;
  }
  return std::unique_ptr<ChannelConfig>(config);
}

// Edits to the copy from Retrieve have no effect on the channel until they pass through here. The
// reply is overwritten in both cases.
void Retune(Command& command, const std::string& channel, const ChannelConfig& config, std::string& reply) {
  const int rc = command.Manager().TuneChannel(channel.c_str(), config);
  reply = rc == 0 ? "ok" : Failure("Error: unable to reconfigure channel: ", rc);
}

void ListCommandHandler(Command& command, std::string& reply) {
  LoggingManager& manager = command.Manager();
  const std::string defaultName = manager.GetDefaultChannel();
  std::vector<std::string> names = manager.GetChannels();
  // Sorting keeps the order of the reply independent of the order in which the manager returns the
  // names.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    ChannelConfig* raw = nullptr;
    // The names were taken earlier, so a channel may be gone by now. It is left out and the rest
    // of the list is still answered.
    if (manager.GetChannel(name.c_str(), raw) != 0 || raw == nullptr) {
      delete raw;
      continue;
    }
    const std::unique_ptr<ChannelConfig> config(raw);
    if (!out.empty()) out += ';';
    out += Field("name", name) + "," + Field("type", GetTypeString(config->GetType())) + "," +
           Field("enabled", config->Enabled ? "1" : "0") + "," + Field("level", GetLevelString(config->Level)) + "," +
           Field("default", name == defaultName ? "1" : "0");
  }
  reply = out;
}

void EnableDisableCommandHandler(Command& command, std::string& reply, bool enable) {
  const std::string channel = command.ChannelWord(1);
  const auto config = Retrieve(command, channel, reply);
  if (!config) return;
  config->Enabled = enable;
  Retune(command, channel, *config, reply);
}

void EnableCommandHandler(Command& command, std::string& reply) { EnableDisableCommandHandler(command, reply, true); }
void DisableCommandHandler(Command& command, std::string& reply) { EnableDisableCommandHandler(command, reply, false); }

// Builds one record of comma-separated fields ended by ';'. The name field repeats the word as it
// was typed, so asking for "<default>" answers name=<default>, while the lookups use the resolved
// name.
void ConfigCommandHandler(Command& command, std::string& reply) {
  LoggingManager& manager = command.Manager();
  const std::string channel = command.ChannelWord(1);
  const auto config = Retrieve(command, channel, reply);
  if (!config) return;
  std::string redirect = manager.GetRedirect(channel.c_str());
  if (redirect.empty()) redirect = "<not redirected>";
  std::string links;
  for (const auto& link : manager.GetLinks(channel.c_str())) {
    if (!links.empty()) links += ' ';
    links += link;
  }
  if (links.empty()) links = "<no links>";
  std::string out = Field("name", command.Word(1)) + "," + Field("type", GetTypeString(config->GetType())) + "," +
                    Field("enabled", config->Enabled ? "yes" : "no") + "," +
                    Field("level", GetLevelString(config->Level)) + "," +
                    Field("flags", GetFlagsString(config->Flags)) + "," + Field("msgprefix", config->MsgPrefix) + "," +
                    Field("redirect", redirect) + "," + Field("links", links);
  for (const auto& property : manager.GetPropertyName(channel.c_str(), false)) {
    std::string value;
    // A property that cannot be read is skipped rather than failing the whole reply.
    if (manager.GetProperty(channel.c_str(), property.c_str(), value) == 0) out += "," + Field(property, value);
  }
  std::vector<std::string> user = manager.GetPropertyName(channel.c_str(), true);
  std::sort(user.begin(), user.end());
  std::string userFields;
  for (const auto& property : user) {
    std::string value;
    if (manager.GetProperty(channel.c_str(), property.c_str(), value) == 0) userFields += "," + Field(property, value);
  }
  // The marker props=1 separates the built-in properties from the user's own and appears only if
  // at least one of those could be read.
  if (!userFields.empty()) out += "," + Field("props", "1") + userFields;
  reply = out + ";";
}

void DeleteCommandHandler(Command& command, std::string& reply) {
  const int rc = command.Manager().RemoveChannel(command.ChannelWord(1).c_str());
  reply = rc == 0 ? "ok" : Failure("Error: unable to delete channel: ", rc);
}

// The access map may hold names that have no channel. Those get exists=0 and a usageCount of 0,
// whatever the failed call left in usage.
void StatCommandHandler(Command& command, std::string& reply) {
  LoggingManager& manager = command.Manager();
  std::string out;
  for (const auto& [name, count] : manager.GetAccessMap()) {
    std::uint64_t usage = 0;
    const bool exists = manager.GetUsageCount(name.c_str(), usage);
    if (!out.empty()) out += ';';
    out += Field("name", name) + "," + Field("count", std::to_string(count)) + "," +
           Field("exists", exists ? "1" : "0") + "," + Field("usageCount", std::to_string(exists ? usage : 0));
  }
  reply = out;
}

void LevelCommandHandler(Command& command, std::string& reply) {
  const std::string channel = command.ChannelWord(1);
  const auto config = Retrieve(command, channel, reply);
  if (!config) return;
  // Two words ask for the level; with a third, the level is set.
  if (command.Count() == 2) {
    reply = GetLevelString(config->Level);
    return;
  }
  std::uint32_t level = 0;
  // The level is parsed before the configuration is touched, so an unknown name leaves the channel
  // as it was.
  if (!StringToLevel(command.Word(2).c_str(), level)) {
    reply = "Error: invalid level identifier";
    return;
  }
  config->Level = level;
  Retune(command, channel, *config, reply);
}

void LinkCommandHandler(Command& command, std::string& reply) {
  const bool link = command.Word(0).size() == 4;  // "link" against "unlink"
  const std::string listener = command.ChannelWord(1);
  const std::string source = command.ChannelWord(2);
  const int rc = link ? command.Manager().LinkChannel(listener.c_str(), source.c_str())
                      : command.Manager().UnlinkChannel(listener.c_str(), source.c_str());
  reply =
      rc == 0 ? "ok" : Failure(link ? "Error: unable to link channels: " : "Error: unable to unlink channels: ", rc);
}

// The target does not go through ChannelWord, because "<default>" here has to reach the manager as
// an empty name and "<self>" as NoChannel, not as the name of the current default channel. The
// pointer may refer to the command's own word, which lives until the handler returns.
void RedirectCommandHandler(Command& command, std::string& reply) {
  const std::string from = command.ChannelWord(1);
  const std::string& target = command.Word(2);
  const char* to = target.c_str();
  if (target == "<default>") to = "";
  if (target == "<self>") to = NoChannel;
  const int rc = command.Manager().RedirectChannel(from.c_str(), to);
  reply = rc == 0 ? "ok" : Failure("Error: unable to set redirection: ", rc);
}

// The parameter list of "tune": key=value pieces separated by ','; the first value of a key counts.
std::map<std::string, std::string> ParseParams(const std::string& text) {
  // "file=a=b,maxSize=5,maxSize=9,x" gives file "a=b" and maxSize "5": a piece is cut at its first
  // '=', emplace keeps the earlier entry, and "x" is dropped because it has no '='.
  std::map<std::string, std::string> params;
  std::size_t start = 0;
  // When start equals the size, a last empty piece is read and dropped, and start then moves past
  // the end, which ends the loop. This covers an empty text and a trailing comma.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    const std::size_t equal = piece.find('=');
    if (equal != std::string::npos) params.emplace(piece.substr(0, equal), piece.substr(equal + 1));
    start = end + 1;
  }
  return params;
}

// The fallback is for an absent key only. A key given without a value, as in "maxSize=", yields an
// empty string, which ParseDword turns into 0.
std::string GetParam(const std::map<std::string, std::string>& params, const char* key, const char* fallback) {
  const auto it = params.find(key);
  return it != params.end() ? it->second : fallback;
}

// Builds a new configuration from the type and the parameters without reading the channel's
// current one, so settings not named take the defaults given here or those of the configuration
// class. Parameter keys are case-sensitive; the type is not.
void TuneCommandHandler(Command& command, std::string& reply) {
  const std::string channel = command.ChannelWord(1);
  std::string type = command.Word(2);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto params = ParseParams(command.Count() > 3 ? command.Word(3) : std::string());
  auto get = [&](const char* key, const char* fallback) { return GetParam(params, key, fallback); };
  // Null means the type is either one with settings, handled by the branches below, or unknown.
  std::unique_ptr<ChannelConfig> config(CreateSimpleChannelConfig(type));
  bool missingFile = false;
  if (config) {
    // a type without settings of its own
  } else if (type == "file") {
    auto file = std::make_unique<FileConfig>();
    file->Append = ParseBool(get("append", "1"));
    file->MaxSize = ParseDword(get("maxSize", "1048576"));
    file->File = get("file", "");
    missingFile = file->File.empty();
    config = std::move(file);
  } else if (type == "sharedfile") {
    auto shared = std::make_unique<SharedFileConfig>();
    shared->Timeout = ParseDword(get("timeout", "3000"));
    shared->MaxSize = ParseDword(get("maxSize", "33554432"));
    shared->File = get("file", "");
    missingFile = shared->File.empty();
    config = std::move(shared);
  } else if (type == "filefolder") {
    auto folder = std::make_unique<FileFolderConfig>();
    folder->Folder = get("folder", "");
    folder->Prefix = get("prefix", "");
    folder->Extension = get("extension", "");
    // "-1" becomes 0xFFFFFFFF through ParseDword, the largest 32-bit value.
    folder->MaxFiles = ParseDword(get("maxFiles", "-1"));
    folder->MaxAge = ParseDword(get("maxAge", "168"));
    folder->MaxSize = ParseDword(get("maxSize", "-1"));
    // This type needs a folder, not a file name, but a missing one gets the same reply.
    missingFile = folder->Folder.empty();
    config = std::move(folder);
  } else if (type == "logscope") {
    auto scope = std::make_unique<LogScopeConfig>();
    scope->Prefix = get("prefix", "");
    scope->MaxSize = ParseDword(get("maxSize", "1048576"));
    scope->MaxFiles = ParseDword(get("maxFiles", "10"));
    scope->Compression = ParseCompression(get("compress", "1").c_str());
    config = std::move(scope);
  }
  // Still null only when no branch knew the type. This has to come before TuneChannel, which is
  // given the dereferenced pointer.
  if (!config) {
    reply = Failure("Error: unable to tune channel: ", LOGGING_RC_INVALID_PARAM);
    return;
  }
  if (missingFile) {
    reply = "Error: invalid file name";
    return;
  }
  const int rc = command.Manager().TuneChannel(channel.c_str(), *config);
  reply = rc == 0 ? "ok" : Failure("Error: unable to tune channel: ", rc);
}

// The table asks for one word only, since the bare command is a query, so the handler itself turns
// away extra words.
void DefaultCommandHandler(Command& command, std::string& reply) {
  if (command.Count() == 1) {
    reply = Field("name", command.Manager().GetDefaultChannel());
    return;
  }
  if (command.Count() != 2) {
    reply = kInvalidParameters;
    return;
  }
  const int rc = command.Manager().SetDefaultChannel(command.Word(1).c_str());
  reply = rc == 0 ? "ok" : Failure("Error: unable to set default channel: ", rc);
}

void FlagsCommandHandler(Command& command, std::string& reply) {
  const std::string channel = command.ChannelWord(1);
  const auto config = Retrieve(command, channel, reply);
  if (!config) return;
  if (command.Count() == 2) {
    reply = Field("flags", GetFlagsString(config->Flags));
    return;
  }
  std::uint32_t flags = 0;
  // The set starts from zero, so the words replace the channel's flags rather than add to them.
  // One unknown word ends the command before anything is stored.
  for (std::size_t i = 2; i < command.Count(); ++i) {
    if (!AppendFlag(command.Word(i).c_str(), flags)) {
      reply = "Error: invalid flag: " + command.Word(i);
      return;
    }
  }
  config->Flags = flags;
  Retune(command, channel, *config, reply);
}

void PropCommandHandler(Command& command, std::string& reply) {
  LoggingManager& manager = command.Manager();
  const std::string channel = command.ChannelWord(1);
  const std::string& third = command.Word(2);
  const std::size_t equal = third.find('=');
  // Without '=' in the third word the command reads a property; with it, the command sets one.
  if (equal == std::string::npos) {
    std::string value;
    const int rc = manager.GetProperty(channel.c_str(), third.c_str(), value);
    if (rc != 0) {
      reply = Failure("Error: unable to get property: ", rc);
      return;
    }
    const auto builtIn = manager.GetPropertyName(channel.c_str(), false);
    // There is no direct question for the kind of a property, so one that is missing from the
    // built-in names counts as the user's own and gets the props=1 marker that the "config" reply
    // uses too.
    const bool user = std::find(builtIn.begin(), builtIn.end(), third) == builtIn.end();
    reply = (user ? Field("props", "1") + "," : std::string()) + Field(third, value);
    return;
  }
  // The value runs to the end of the whole line, blanks included.
  const std::string name = third.substr(0, equal);
  const std::string value = command.Line().substr(command.Line().find('=') + 1);
  const int rc = manager.SetProperty(channel.c_str(), name.c_str(), value.c_str());
  reply = rc == 0 ? "ok" : Failure("Error: unable to set property: ", rc);
}

void TraceCommandHandler(Command& command, std::string& reply) {
  reply = command.Count() <= 3 ? "Error: tracepoint with specified id is not registered" : kInvalidParameters;
}

// The minimum counts the command word itself. Handlers read their required words unchecked, so it
// must exceed the highest index a handler uses without testing Count(): "link" reads Word(2) and
// therefore needs 3.
struct CommandEntry {
  const char* word;
  std::size_t minimumWords;  // fewer answer "Error: invalid parameters"
  void (*handler)(Command&, std::string&);
};

// The words must be in lower case, because HandleCommand lowers the typed word before it compares.
// "link" and "unlink" share one handler.
constexpr CommandEntry _Commands[] = {
    {"config", 2, ConfigCommandHandler},   {"default", 1, DefaultCommandHandler},   {"delete", 2, DeleteCommandHandler},
    {"disable", 2, DisableCommandHandler}, {"enable", 2, EnableCommandHandler},     {"flags", 2, FlagsCommandHandler},
    {"level", 2, LevelCommandHandler},     {"link", 3, LinkCommandHandler},         {"list", 1, ListCommandHandler},
    {"prop", 3, PropCommandHandler},       {"redirect", 3, RedirectCommandHandler}, {"stat", 1, StatCommandHandler},
    {"trace", 1, TraceCommandHandler},     {"tune", 3, TuneCommandHandler},         {"unlink", 3, LinkCommandHandler},
};

void RunConfigurationCommands(LoggingManager& manager, const char* variable) { ProcessEnvironment(manager, variable); }

}  // namespace

// The caller owns the result. Names are compared exactly, so "tune" lowers its type first.
ChannelConfig* CreateSimpleChannelConfig(const std::string& type) {
  if (type == "null") return ChannelConfig::CreateDefault(CT_NULL);
  if (type == "debugger") return ChannelConfig::CreateDefault(CT_DEBUGGER);
  if (type == "console") return ChannelConfig::CreateDefault(CT_CONSOLE);
  return nullptr;
}

// Each single blank separates, so "level  x" gives "level", "" and "x". The result has at least
// one word even for an empty line, and HandleCommand relies on that when it reads words[0].
std::vector<std::string> SplitCommandWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', start);
    if (blank == std::string::npos) {
      words.push_back(line.substr(start));
      return words;
    }
    words.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

std::string FormatReturnCode(int code) {
  static const char* const names[] = {"LOGGING_RC_INTERNAL",
                                      "LOGGING_RC_INVALID_PARAM",
                                      "LOGGING_RC_REMOVE_CONSOLIDATED",
                                      "LOGGING_RC_ENDLESS_LOOP",
                                      "LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS",
                                      "LOGGING_RC_CHANNEL_DOES_NOT_EXIST",
                                      "LOGGING_RC_UNSUPPORTED_BACKEND_TYPE",
                                      "LOGGING_RC_NO_SUCH_PROPERTY",
                                      "LOGGING_RC_PROPERTY_TYPE_MISMATCH",
                                      "LOGGING_RC_NO_ACCESS",
                                      "LOGGING_RC_READ_ONLY"};
  // The names follow the codes from 1 to 11 in order, hence the index code - 1. Any other code is
  // printed as a number.
  if (code >= 1 && code <= 11) return names[code - 1];
  return std::to_string(code);
}

// Reads leading blanks, a sign and digits, and stops at the first other character: "168h" gives
// 168 and a text without digits gives 0. There is no error result.
std::uint32_t ParseDword(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Capping at 2^32 in each step keeps the multiplication within 64 bits for any number of
    // digits, while the value stays recognisable as too large: "5000000000" ends as 4294967295.
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(text[at] - '0'), 0x100000000ull);
  }
  // Past 32 bits a number stays at the end of its range instead of wrapping: a huge limit
  // stays huge, and a huge negative one must not turn into a tiny limit such as 1.
  if (!negative) return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFull));
  // The smallest signed 32-bit value is the limit on this side, so "-5000000000" gives 0x80000000.
  value = std::min<std::uint64_t>(value, 0x80000000ull);
  // Unsigned subtraction wraps by definition, so 1 becomes 0xFFFFFFFF.
  return static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value));
}

// Anything but these three words, an empty text included, is false.
bool ParseBool(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "1" || lower == "yes" || lower == "true";
}

// Sends exactly one reply per line, for unknown and incomplete commands too, and leaves the same
// text in reply for the caller. An empty line is answered as an unsupported command.
void HandleCommand(LoggingManager& manager, Pipe* replyChannel, std::string& reply, const std::string& line) {
  const Words words = SplitCommandWords(line);
  std::string word = words[0];
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  reply.clear();
  const CommandEntry* entry = nullptr;
  for (const auto& candidate : _Commands) {
    if (word == candidate.word) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    reply = "Error: unsupported command";
  } else if (words.size() < entry->minimumWords) {
    reply = kInvalidParameters;
  } else {
    // Only the command word is lowered; channel names and values keep their case. The copy is a
    // named local because Command refers to it during the call.
    Words lowered = words;
    lowered[0] = word;
    Command command(manager, lowered, line);
    entry->handler(command, reply);
  }
  SendResponse(replyChannel, reply);
}

// Runs the ';'-separated commands from left to right, so "level a x;enable a" is two lines. A
// failing one does not stop those after it. A blank right after ';' would make the first word
// empty and the command unsupported, and a value cannot contain ';'.
void ProcessEnvironment(LoggingManager& manager, const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return;
  // Copied first, since the text returned by getenv can change if the environment is modified
  // while the commands run.
  const std::string text(value);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(';', start);
    std::string reply;
    HandleCommand(manager, nullptr, reply,
                  text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// Both are static calls that need no manager object.
void InstallCommandSources() {
  LoggingManager::SetCommandRunner(RunConfigurationCommands);
  LoggingManager::SetConfigurationReader(ReadXmlConfiguration);
}

}  // namespace Logging
