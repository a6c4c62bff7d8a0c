// Password assistance: when the local agent holds a pending password request for an archive
// whose name ends a path, the user's agent starts the archive password panel for it, unless
// one is running for that request already. The panel is the monitor application's; it gets
// the request id and the Base64 form of the path, each as exactly one argument.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/common/string.h"

namespace Ostro::Utility {
// The canonical decomposition (Unicode form D) of the text.
Common::String DecomposeString(const Common::String& text);
}  // namespace Ostro::Utility

namespace BundleUtil {
// The product's application bundle, "<name>.app".
std::string GetProductBundleName();
}  // namespace BundleUtil

namespace Harbrix {

// One pass: fetch the agent's pending requests and start a panel for each one that matches
// the path and has none yet. Failures end the pass and are raised as error events; nothing
// is thrown.
void AskPasswordIfNeeded(const Common::String& path);

// Whether a process of this user runs the panel for the request id.
bool IsPasswordPanelShown(const Common::String& requestId);

// Standard Base64 of the text's UTF-8 bytes, with padding and without line breaks.
std::string EncodeStringToBase64(const Common::String& text);

// The text as one word for the shell: nothing in it is interpreted.
std::string ShellQuote(const std::string& text);

// Where the panel lies below the applications folder.
std::string PasswordPanelLocation();
// The applications folder ("/Applications"); tests put their own panel elsewhere.
std::string ApplicationsFolder();
void SetApplicationsFolder(const std::string& folder);

// The filter of repeated requests for one path: a path accepted less than a second ago is a
// duplicate. Measured on the monotonic clock, so that a change of the wall clock neither
// blocks a path for long nor lets repeats through, and kept small: entries that can no
// longer make a duplicate are dropped, and the table never holds more than kMaxEntries.
class RecentPasswordRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{1000};
  static constexpr std::size_t kMaxEntries = 256;

  explicit RecentPasswordRequests(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
  // True for a duplicate; otherwise the path is accepted and its time kept.
  [[nodiscard]] bool IsDuplicate(const std::string& path);
  std::size_t Size() const;

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex m_;
  std::map<std::string, Clock::time_point> last_;
};

}  // namespace Harbrix
