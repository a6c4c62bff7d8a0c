/*
 * Records each reveal request in a per-user file and, under a desktop session, hands the folder to
 * the system's opener. SelectFile writes the record first and looks at the desktop afterwards, so
 * its result speaks for the record alone. RecordedSelections reads the same file back. The
 * location comes from the environment on each call; nothing is cached in the process.
 */
#include "standin/workspace/workspace.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "standin/userdefaults/json_text.h"
#include "standin/userdefaults/state_files.h"

extern char** environ;

namespace Workspace {

namespace {

// Large enough for any history a test or a person looks at.
constexpr std::size_t kMaxSelectionsFile = 4 << 20;

// An empty variable counts as unset. The result is "" when no home is known either, and callers
// must test for that before adding a file name, or the path would land in the root folder.
std::string Folder() {
  const char* over = std::getenv(kFolderVariable);
  if (over && *over) return over;
  const std::string home = StandinFiles::HomeFolder();
  return home.empty() ? "" : home + "/.local/state/workspace";
}

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The opener's path on the PATH, or "" when there is none.
std::string FindOpener() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Skipped, since an empty entry would otherwise make the candidate "/xdg-open".
    if (dir.empty()) continue;
    std::string candidate = dir + "/xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void Open(const std::string& folder) {
  const std::string opener = FindOpener();
  if (opener.empty()) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  // The opener gets no descriptor of ours but 0-2, and those on /dev/null.
  (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  (void)posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  (void)posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  (void)posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string arg0 = "xdg-open", arg1 = folder;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno, and pid is meaningful
  // only when that is 0.
  int rc = ::posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string SelectionsFile() {
  std::string folder = Folder();
  return folder.empty() ? "" : folder + "/selections";
}

bool SelectFile(const std::string& file, const std::string& root_folder) {
  const std::string folder = Folder();
  if (folder.empty() || !StandinFiles::MakeFolders(folder, 0700)) return false;
  Json::Value record(Json::objectValue);
  record["file"] = file;
  record["root"] = root_folder;
  const bool recorded = StandinFiles::AppendLine(folder + "/selections", StandinFiles::JsonLine(record));
  if (HasDesktop()) {
    // Viewers open folders; a file is shown in the folder that holds it.
    struct stat st {};
    // A path that does not exist counts as a file here, so its parent is opened.
    const bool is_folder = ::stat(root_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const auto slash = root_folder.rfind('/');
    // "/drive/f.txt" is cut at its last slash to "/drive". For "/f.txt" the slash is at 0, so one
    // character is kept and "/" is opened instead of an empty string.
    Open(is_folder || slash == std::string::npos ? root_folder : root_folder.substr(0, slash == 0 ? 1 : slash));
  }
  return recorded;
}

std::vector<Selection> RecordedSelections() {
  std::vector<Selection> out;
  auto text = StandinFiles::ReadSmallFile(SelectionsFile(), kMaxSelectionsFile);
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = StandinFiles::ReadJsonObject(line, 16);
    // A missing key reads as a JSON null, which fails isString just as a number or an array does.
    if (!v || !(*v)["file"].isString() || !(*v)["root"].isString()) continue;
    out.push_back({(*v)["file"].asString(), (*v)["root"].asString()});
  }
  return out;
}

}  // namespace Workspace
