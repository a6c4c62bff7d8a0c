#include "standin/userdefaults/userdefaults.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "standin/userdefaults/json_text.h"
#include "standin/userdefaults/state_files.h"

namespace UserDefaults {

namespace {

std::string Folder() {
  const char* over = std::getenv(kFolderVariable);
  if (over && *over) return over;
  std::string home = StandinFiles::HomeFolder();
  return home.empty() ? "" : home + "/.config/userdefaults";
}

// The file's object; an unreadable or malformed file counts as no defaults at all, as a
// damaged property list does for the platform's defaults.
Json::Value Load(const std::string& path) {
  auto text = StandinFiles::ReadSmallFile(path, kMaxFileSize);
  Json::Value root(Json::objectValue);
  if (!text) return root;
  auto parsed = StandinFiles::ReadJsonObject(*text, 64);
  return parsed ? *parsed : root;
}

bool Change(const std::string& path, const std::function<void(Json::Value&)>& edit) {
  if (path.empty()) return false;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!StandinFiles::MakeFolders(folder, 0700)) return false;
  // Read, change and replace under one lock, so that two processes changing different keys
  // both keep their change.
  StandinFiles::FileLock lock(path + ".lock");
  if (!lock.Held()) return false;
  Json::Value root = Load(path);
  edit(root);
  return StandinFiles::WriteAtomically(path, StandinFiles::JsonDocument(root), 0600);
}

}  // namespace

Defaults::Defaults(std::string domain) {
  if (!StandinFiles::IsPlainName(domain, 200)) return;
  std::string folder = Folder();
  if (!folder.empty()) path_ = folder + "/" + domain + ".json";
}

std::optional<std::string> Defaults::StringForKey(const std::string& key) const {
  if (path_.empty()) return std::nullopt;
  Json::Value root = Load(path_);
  const Json::Value* v = root.find(key.data(), key.data() + key.size());
  if (!v || !v->isString()) return std::nullopt;
  return v->asString();
}

bool Defaults::SetString(const std::string& key, const std::string& value) {
  return Change(path_, [&](Json::Value& root) { root[key] = value; });
}

bool Defaults::RemoveObject(const std::string& key) {
  return Change(path_, [&](Json::Value& root) { root.removeMember(key); });
}

}  // namespace UserDefaults
