#pragma once
// The one access path to the agent's YAML files: a file chosen by a short config name, read
// into memory at construction, values addressed by "/"-separated paths ("[n]" for the n-th
// item of a sequence), and written back whole by Store.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace tessel {

class ConfigParserException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigParser {
 public:
  // "tessel", "info", "reg", "http-proxy" or "oauth", optionally followed by "/" and more.
  explicit ConfigParser(const std::string& name);
  ~ConfigParser();
  ConfigParser(const ConfigParser&) = delete;
  ConfigParser& operator=(const ConfigParser&) = delete;

  // True when there is no document: the file was missing or the whole document was deleted.
  bool operator!() const;

  std::string GetValue(const std::string& path) const;  // throws when missing
  std::string GetValue(const std::string& path, const std::string& fallback) const;
  std::string GetValue(const std::string& path, const char* fallback) const {
    return GetValue(path, std::string(fallback));
  }
  bool GetValue(const std::string& path, bool fallback) const;
  int GetValue(const std::string& path, int fallback) const;

  void SetValue(const std::string& path, const std::string& value);
  void SetValue(const std::string& path, const char* value) { SetValue(path, std::string(value)); }
  void SetValue(const std::string& path, bool value);
  void SetValue(const std::string& path, int value);

  void DeleteValue(const std::string& path);
  // Writes the document to a temporary file beside the old one and renames it over it, so a
  // reader never sees half a file; a failure is reported. The registration and OAuth files
  // hold client secrets and are made readable by their owner only.
  void Store();

  const std::string& FilePath() const { return path_; }

 private:
  template <class T>
  T Get(const std::string& path, const T& fallback) const;
  template <class T>
  void Set(const std::string& path, const T& value);
  std::optional<YAML::Node> Find(const std::string& path) const;

  std::string name_;
  std::string path_;
  YAML::Node root_;
  bool defined_ = false;
};

}  // namespace tessel
