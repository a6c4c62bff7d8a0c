// User defaults: the small settings a program keeps for its user between runs, by key, in one
// defaults domain (the program's bundle identifier). Each domain is one JSON object in a file
// of its own, readable by its user alone (0600) and replaced whole on every change, so a
// reader in another process never sees half a write. Every read goes to the file, so changes
// made by another process of the user are seen at once.
//
// The folder: $USERDEFAULTS_STANDIN_DIR when set, else $HOME/.config/userdefaults; the file
// is <folder>/<domain>.json.
#pragma once

#include <optional>
#include <string>

namespace UserDefaults {

inline constexpr const char* kFolderVariable = "USERDEFAULTS_STANDIN_DIR";
// A defaults file larger than this is not read (and counts as empty).
inline constexpr std::size_t kMaxFileSize = 1 << 20;

class Defaults {
 public:
  // The defaults of the domain for the process's user. A domain name that is not a plain
  // reverse-domain name (letters, digits, '.', '-', '_', not starting with '.') has no file:
  // it reads as empty and refuses every change.
  explicit Defaults(std::string domain);

  const std::string& FilePath() const { return path_; }

  // The text stored under the key; none when the key is missing or holds something else.
  std::optional<std::string> StringForKey(const std::string& key) const;
  // False when the change could not be stored; the file is then as it was.
  [[nodiscard]] bool SetString(const std::string& key, const std::string& value);
  [[nodiscard]] bool RemoveObject(const std::string& key);

 private:
  std::string path_;  // empty for a refused domain name
};

}  // namespace UserDefaults
