// The user's File Provider domain: adding, removing and refreshing the one domain the drive
// is shown through, for the per-user agent's calls and the one-shot options. Every platform
// call with a completion handler is bounded (10 s by default) and counts as failed with the
// time-out error when it does not complete in time; the call itself is not cancelled, and a
// late completion only writes into state nobody reads any more. The last mount path is kept
// in the user's defaults under "MountPoint", so that a mount folder left behind can be
// cleaned at the next removal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "mac_helper_tool/tool/per_user_work.h"
#include "standin/fileprovider/domains/domains.h"
#include "standin/userdefaults/userdefaults.h"

namespace Harbrix {

inline constexpr const char* kMountPointKey = "MountPoint";
inline constexpr const char* kMountPathEmpty = "Mount path is null or empty";
inline constexpr const char* kDomainNotOperational = "Domain not operational";

// The errors this work makes, as the platform's error values.
Xpc::Value TimeoutError();         // NSPOSIXErrorDomain 60, no information
Xpc::Value MountPathEmptyError();  // NSPOSIXErrorDomain 22
Xpc::Value NotOperationalError();  // NSPOSIXErrorDomain 89
Xpc::Value PlatformTooOldError();  // NSCocoaErrorDomain 3328, no information

class DomainManagement {
 public:
  struct Settings {
    // The domain's identifier: the helper's bundle identifier.
    std::string bundle_identifier;
    // How long one platform call may take to complete.
    std::chrono::nanoseconds bound = std::chrono::seconds(10);
    // The pauses between attempts; tests make them short.
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  // The process's settings: the deployment's bundle identifier, 10 s, real pauses.
  static Settings ProcessSettings();
  // The process's one object, made on first use with ProcessSettings().
  static std::shared_ptr<DomainManagement> Shared();

  explicit DomainManagement(Settings settings);

  // The domain operations need macOS 13 or later; before it they do nothing.
  static bool PlatformSupported();

  // Runs the block on the user-initiated global queue with a completion to call once its
  // platform call has completed; the time-out error when it was not called within the bound.
  [[nodiscard]] MaybeError SynchronouslyWithBlock(std::function<void(std::function<void()>)> block);

  [[nodiscard]] MaybeError AddDomain();
  void RemoveDomain();
  // The last path received goes to `path` (none when none came), except before macOS 13.
  [[nodiscard]] MaybeError GetUserVisiblePath(std::optional<std::string>& path, bool with_retries);
  [[nodiscard]] MaybeError SignalEnumeratorWithEvictionOfIdentifiers(const std::set<std::string>& identifiers);
  void AddDomainForCleanupIfNeeded();
  void SaveMountPoint(const std::string& path);

  // The per-user halves of the agent's methods 6, 7 and 8.
  [[nodiscard]] MountResult AddDomainByUid();
  void RemoveDomainByUid();
  [[nodiscard]] MaybeError UpdateWorkingSetByUid(const std::set<std::string>& evicted_identifiers);

  // The domain, made once.
  const FileProvider::Domain& Domain() const { return domain_; }

 private:
  void Sleep(std::chrono::milliseconds pause) const;
  // One bounded platform call whose completion hands over a value of type T.
  template <typename T>
  [[nodiscard]] MaybeError Bounded(std::function<void(std::function<void(T)>)> start, T& result);
  // Whether the domain is listed and not hidden; the bound's error when listing timed out.
  [[nodiscard]] MaybeError CheckOperational();

  Settings settings_;
  FileProvider::Domain domain_;
  UserDefaults::Defaults defaults_;
};

}  // namespace Harbrix
