// The host's line protocol: one command per line, a verb and its words. A word is a run of
// characters other than spaces and tabs, or a double-quoted text in which \" and \\ stand
// for themselves (for identifiers with spaces). The containers the system names itself have
// short forms: @root, @workingset, @trash.
//
//   list [CONTAINER]          changes CONTAINER [ANCHOR]     anchor [CONTAINER]
//   item ID                   fetch ID                       cancel ID
//   create NAME               delete ID                      modify ID
//   invalidate                quit
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace FileProviderHost {

inline constexpr std::size_t kMaxLine = 64 * 1024;

enum class Verb { List, Changes, Anchor, Item, Fetch, Cancel, Create, Delete, Modify, Invalidate, Quit };

struct Command {
  Verb verb = Verb::Quit;
  std::vector<std::string> args;  // short forms already turned into the system's identifiers
};

const char* VerbName(Verb verb);

// The command of a line (without its line end), or none with the reason.
[[nodiscard]] std::optional<Command> ParseCommand(std::string_view line, std::string& error);

// The system's identifier for a short form; anything else stands as it is.
std::string ExpandIdentifier(const std::string& word);

}  // namespace FileProviderHost
