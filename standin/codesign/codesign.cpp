#include "standin/codesign/codesign.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "standin/oslog/oslog.h"

namespace CodeSign {
namespace {

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<Requirement> Requirement::FromExecutable(const std::string& path) {
  auto real = RealPath(path);
  if (!real) return std::nullopt;
  struct stat file, folder;
  std::string dir = FolderOf(*real);
  if (stat(real->c_str(), &file) != 0 || !S_ISREG(file.st_mode) || WritableByOthers(file)) return std::nullopt;
  if (stat(dir.c_str(), &folder) != 0 || WritableByOthers(folder) || folder.st_uid != file.st_uid) return std::nullopt;
  return Requirement(file.st_uid, dir);
}

std::string Requirement::Text() const {
  return "owner " + std::to_string(owner_) + " and folder \"" + folder_ + "\" and not writable by group or others";
}

bool Requirement::CheckExecutable(const std::string& path) const {
  // The file's own attributes come from the path as given (for /proc/PID/exe the very file
  // that runs); the folder from where that resolves, which must be the same file.
  auto real = RealPath(path);
  struct stat st, resolved;
  if (!real || stat(path.c_str(), &st) != 0 || stat(real->c_str(), &resolved) != 0 || st.st_dev != resolved.st_dev ||
      st.st_ino != resolved.st_ino) {
    OsLog::Log(OsLog::Level::Error, "Unable to create SecCode with attributes: {path = %s}", path.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != owner_ || WritableByOthers(st) || FolderOf(*real) != folder_) {
    OsLog::Log(OsLog::Level::Error, "Validation failed. Attributes: {path = %s; owner = %u}", real->c_str(),
               static_cast<unsigned>(st.st_uid));
    return false;
  }
  OsLog::Log(OsLog::Level::Info, "Validation succeeded");
  return true;
}

bool Requirement::CheckProcess(pid_t pid) const {
  if (pid <= 0) {
    OsLog::Log(OsLog::Level::Error, "Unable to create SecCode with attributes: {pid = %d}", static_cast<int>(pid));
    return false;
  }
  return CheckExecutable("/proc/" + std::to_string(pid) + "/exe");
}

const std::optional<Requirement>& SelfRequirement() {
  // A function-local static is made once even when first connections race for it.
  static const std::optional<Requirement> self = [] {
    auto r = Requirement::FromExecutable("/proc/self/exe");
    if (r)
      OsLog::Log(OsLog::Level::Info, "Requirement of the current process retrieved");
    else
      OsLog::Log(OsLog::Level::Error, "Unable to get signing authority from current process's code");
    return r;
  }();
  return self;
}

bool IsClientAllowedToConnect(pid_t pid) {
  const auto& requirement = SelfRequirement();
  return requirement && requirement->CheckProcess(pid);
}

}  // namespace CodeSign
