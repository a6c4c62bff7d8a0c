/*
 * Turns one line of text into a Command or a reason for refusing it. ParseCommand checks the raw
 * line, has SplitWords cut it into words, then finds the verb in kVerbs, which also bounds the
 * number of arguments. Short forms are expanded last, so callers see the system's identifiers.
 * Nothing is kept between calls, and a failure returns none with the reason in error.
 */
#include "standin/fileprovider/host/command.h"

#include "standin/fileprovider/extension/item.h"

namespace FileProviderHost {

namespace {

struct VerbShape {
  const char* name;
  Verb verb;
  std::size_t min_args;
  std::size_t max_args;
};

// The two numbers are the fewest and most words after the verb. SplitWords stops at three words in
// all, so a verb taking more than two arguments needs that limit raised too.
constexpr VerbShape kVerbs[] = {
    {"list", Verb::List, 0, 1},     {"changes", Verb::Changes, 1, 2},
    {"anchor", Verb::Anchor, 0, 1}, {"item", Verb::Item, 1, 1},
    {"fetch", Verb::Fetch, 1, 1},   {"cancel", Verb::Cancel, 1, 1},
    {"create", Verb::Create, 1, 1}, {"delete", Verb::Delete, 1, 1},
    {"modify", Verb::Modify, 1, 1}, {"invalidate", Verb::Invalidate, 0, 0},
    {"quit", Verb::Quit, 0, 0},
};

// The words of a line; none with the reason when a quote is left open.
std::optional<std::vector<std::string>> SplitWords(std::string_view line, std::string& error) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
        word.push_back(c);
      }
      if (!closed) {
        error = "unterminated quote";
        return std::nullopt;
      }
      // Without this check, "a"b would silently become two words, a and b.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        error = "text right after a closing quote";
        return std::nullopt;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word.push_back(line[i++]);
    }
    // A quoted empty text is kept as an empty word, so item "" has its one argument.
    words.push_back(std::move(word));
    // More words than any verb takes: the line is wrong, however long it goes on.
    if (words.size() > 3) {
      error = "too many words";
      return std::nullopt;
    }
  }
  return words;
}

}  // namespace

const char* VerbName(Verb verb) {
  for (const auto& shape : kVerbs)
    if (shape.verb == verb) return shape.name;
  return "?";
}

std::string ExpandIdentifier(const std::string& word) {
  if (word == "@root") return FileProvider::kRootContainerItemIdentifier;
  if (word == "@workingset") return FileProvider::kWorkingSetContainerItemIdentifier;
  if (word == "@trash") return FileProvider::kTrashContainerItemIdentifier;
  return word;
}

std::optional<Command> ParseCommand(std::string_view line, std::string& error) {
  if (line.size() > kMaxLine) {
    error = "line too long";
    return std::nullopt;
  }
  // Lets lines ending in CR LF work; otherwise the \r would become part of the last word.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
    error = "control character in the line";
    return std::nullopt;
  }
  auto words = SplitWords(line, error);
  if (!words) return std::nullopt;
  if (words->empty()) {
    error = "empty line";
    return std::nullopt;
  }
  for (const auto& shape : kVerbs) {
    if ((*words)[0] != shape.name) continue;
    const std::size_t n = words->size() - 1;
    if (n < shape.min_args || n > shape.max_args) {
      error = std::string(shape.name) + " takes " + std::to_string(shape.min_args) +
              (shape.max_args != shape.min_args ? " to " + std::to_string(shape.max_args) : std::string()) + " words";
      return std::nullopt;
    }
    // Arguments keep their order after the verb: "changes @trash v1" gives the trash identifier,
    // then v1.
    Command c{shape.verb, {}};
    for (std::size_t k = 1; k < words->size(); ++k) {
      // An anchor is bytes of the extension's making, never a short form.
      const bool is_anchor = shape.verb == Verb::Changes && k == 2;
      c.args.push_back(is_anchor ? (*words)[k] : ExpandIdentifier((*words)[k]));
    }
    // Only these two verbs fall back to the root container, so their args hold exactly one entry
    // either way.
    if (c.args.empty() && (shape.verb == Verb::List || shape.verb == Verb::Anchor))
      c.args.push_back(FileProvider::kRootContainerItemIdentifier);
    return c;
  }
  error = "unknown command " + (*words)[0];
  return std::nullopt;
}

}  // namespace FileProviderHost
