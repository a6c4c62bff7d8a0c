// The shared workspace: revealing a file in the desktop's file viewer. Every reveal is
// recorded as one JSON line ({"file": ..., "root": ...}) appended to the selections file of
// the user, so that tests and people can see what was asked for on a machine without a
// viewer. Where a desktop session is there (DISPLAY or WAYLAND_DISPLAY set) and `xdg-open`
// is on the PATH, the folder to show is also opened with it; its arguments are passed as a
// vector, never through a shell, and the opener is waited for on a thread of its own so that
// it never stays behind as a zombie.
//
// The selections file: $WORKSPACE_STANDIN_DIR/selections when that is set, else
// $HOME/.local/state/workspace/selections.
#pragma once

#include <string>
#include <vector>

namespace Workspace {

inline constexpr const char* kFolderVariable = "WORKSPACE_STANDIN_DIR";

struct Selection {
  std::string file;
  std::string root;
  bool operator==(const Selection&) const = default;
};

// Selects the file in a viewer window rooted at the folder. False when the reveal could not
// be recorded; the opener's own failures are not the caller's.
[[nodiscard]] bool SelectFile(const std::string& file, const std::string& root_folder);

// The file of recorded reveals, and what it holds (oldest first; lines that are not a
// selection are skipped).
std::string SelectionsFile();
std::vector<Selection> RecordedSelections();

}  // namespace Workspace
