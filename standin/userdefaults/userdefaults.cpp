#include "standin/userdefaults/userdefaults.h"

#include <json/json.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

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
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  try {
    if (!reader->parse(text->data(), text->data() + text->size(), &parsed, &errors) || !parsed.isObject()) return root;
  } catch (const Json::Exception&) {
    return root;  // nested past the stack limit: the reader throws instead of failing
  }
  return parsed;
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
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  return StandinFiles::WriteAtomically(path, Json::writeString(writer, root) + "\n", 0600);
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
