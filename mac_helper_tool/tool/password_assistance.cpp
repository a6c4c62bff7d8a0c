#include "mac_helper_tool/tool/password_assistance.h"

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <exception>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/events.h"
#include "core/common/message_table.h"
#include "mac_helper_tool/launcher/child_reaper.h"
#include "mac_helper_tool/launcher/linux_ex.h"
#include "mac_helper_tool/tool/drive_rest_api.h"
#include "mac_helper_tool/tool/helper_log.h"
#include "mac_helper_tool/tool/per_user_work.h"

namespace Ostro::Utility {

Common::String DecomposeString(const Common::String& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString in(reinterpret_cast<const char16_t*>(text.data()), static_cast<int32_t>(text.size()));
  const icu::UnicodeString out = nfd->normalize(in, status);
  if (U_FAILURE(status)) return text;
  const auto* units = reinterpret_cast<const unsigned short*>(out.getBuffer());
  return Common::String(units, units + out.length());
}

}  // namespace Ostro::Utility

namespace BundleUtil {

std::string GetProductBundleName() {
  const char* name = GetNarrowTextFromMessageFile(TEXT_PRODUCT_BUNDLE_NAME_MAC);
  return std::string(name ? name : "") + ".app";
}

}  // namespace BundleUtil

namespace Harbrix {

namespace {

constexpr unsigned kPasswordEventModule = 372;

std::mutex applications_m;
std::string& ApplicationsFolderValue() {
  static std::string folder = "/Applications";
  return folder;
}

// The word password_panel, whole, with the request id anywhere after it on one line of the
// user's process list. Word and id travel in the environment, never in the command line: the
// id is matched as literal text, and the search's own processes, whose command lines hold
// neither, never match themselves. The listing is bounded: a process list that does not come
// within 10 s ends the check as "not shown" rather than holding the password pass.
constexpr const char* kPanelCheck =
    "timeout 10 ps -U \"$(id -u)\" -o args= | awk '"
    "function isword(c) { return c ~ /[A-Za-z0-9_]/ }"
    "BEGIN { w = ENVIRON[\"PANEL_CHECK_WORD\"]; id = ENVIRON[\"PANEL_CHECK_ID\"]; found = 0 }"
    "{ line = $0; at = 0;"
    "  while ((i = index(substr(line, at + 1), w)) > 0) {"
    "    s = at + i; e = s + length(w);"
    "    if ((s == 1 || !isword(substr(line, s - 1, 1))) && (e > length(line) || !isword(substr(line, e, 1))) &&"
    "        (id == \"\" || index(substr(line, e), id) > 0)) { found = 1; break }"
    "    at = s } }"
    "END { exit (found ? 0 : 1) }'";

}  // namespace

std::string ApplicationsFolder() {
  std::lock_guard<std::mutex> l(applications_m);
  return ApplicationsFolderValue();
}

void SetApplicationsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> l(applications_m);
  ApplicationsFolderValue() = folder;
}

std::string PasswordPanelLocation() {
  const unsigned short* brand = GetTextFromMessageFile(TEXT_CUSTOM_BRAND_NAME);
  return ApplicationsFolder() + "/" + BundleUtil::GetProductBundleName() + "/Contents/MacOS/" +
         Common::ToStdString(brand) + " Monitor.app/Contents/MacOS/password_panel";
}

std::string EncodeStringToBase64(const Common::String& text) {
  const std::string bytes = Common::ToStdString(text);
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n =
      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

bool IsPasswordPanelShown(const Common::String& requestId) {
  const std::string word = "PANEL_CHECK_WORD=password_panel";
  const std::string id = "PANEL_CHECK_ID=" + Common::ToStdString(requestId);
  const char* environment[] = {word.c_str(), id.c_str(), nullptr};
  return LinuxEx::CreateProcessWait(kPanelCheck, false, environment) == 0;
}

void AskPasswordIfNeeded(const Common::String& path) {
  try {
    const Common::String decomposed = Ostro::Utility::DecomposeString(path);
    const auto requests = ZentrikDriveRestClient::ZentrikDriveRestApi().GetPasswordRequestList();
    for (const auto& request : requests) {
      const Common::String archive = Ostro::Utility::DecomposeString(request->getArchiveName());
      HELPER_INFO("Request to open archive '" << Common::ToStdString(archive) << "' found");
      const Common::String suffix = Common::ToString("/") + archive;
      if (decomposed.size() < suffix.size() ||
          decomposed.compare(decomposed.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      if (IsPasswordPanelShown(request->getRequestId())) continue;
      const std::string location = PasswordPanelLocation();
      HELPER_INFO("Running password panel at '" << location << "'");
      const std::string command = ShellQuote(location) + " " +
                                  ShellQuote(Common::ToStdString(request->getRequestId())) + " " +
                                  ShellQuote(EncodeStringToBase64(decomposed));
      const pid_t pid = LinuxEx::CreateProcessNoWait(command.c_str(), false, nullptr, nullptr, nullptr);
      // The panel is nobody's to wait for, but it must not stay a zombie of ours.
      LinuxEx::ChildReaper::Process().Adopt(pid);
      HELPER_INFO("Pasword panel launched with pid " << (pid > 0 ? pid : -1));
    }
  } catch (const ZentrikDriveRestClient::Error& e) {
    Common::Event(Common::EventLevelError, kPasswordEventModule, 0, e.asJsonString().c_str());
  } catch (const Common::Error& e) {
    Common::Event(Common::EventLevelError, e);
  } catch (const std::exception& e) {
    // Whatever else goes wrong ends this pass only, never the queue it runs on.
    HELPER_ERROR("Unable to ask for a password: " << e.what());
  }
}

// The per-user half of askPassword: at most one pass per path and second.
void AskPasswordIfNeeded(const std::string& path) {
  static RecentPasswordRequests recent;
  if (recent.IsDuplicate(path)) {
    HELPER_DEBUG("Duplicated password request ignored for: " << path);
    return;
  }
  AskPasswordIfNeeded(Common::ToString(path));
}

bool RecentPasswordRequests::IsDuplicate(const std::string& path) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> l(m_);
  auto it = last_.find(path);
  if (it != last_.end() && now - it->second <= kWindow) return true;
  // Entries past the window count as absent; dropping them keeps the table to the paths of
  // the last second.
  for (auto e = last_.begin(); e != last_.end();) e = now - e->second > kWindow ? last_.erase(e) : std::next(e);
  while (last_.size() >= kMaxEntries) {
    auto oldest =
        std::min_element(last_.begin(), last_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    last_.erase(oldest);
  }
  last_[path] = now;
  return false;
}

std::size_t RecentPasswordRequests::Size() const {
  std::lock_guard<std::mutex> l(m_);
  return last_.size();
}

}  // namespace Harbrix
