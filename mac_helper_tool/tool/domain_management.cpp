/*
 * Registers, probes, refreshes and removes one File Provider domain, and turns the platform's
 * completion handlers into plain calls that return an error or nothing. A platform request with a
 * handler goes through Bounded, which hands it to SynchronouslyWithBlock and waits there for a
 * semaphore or the time limit. AddDomainByUid chains removal, adding, the path query, a signal and
 * a listing, and stores the mount path once they have succeeded. RemoveDomainByUid reads that
 * stored path first, because it may have to register the domain again before removing it.
 */
#include "mac_helper_tool/tool/domain_management.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/tool/helper_log.h"
#include "standin/dispatch/dispatch.h"

namespace Harbrix {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Xpc::Value;

constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";
constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
// With a 500 ms pause after a failed attempt, 60 attempts spend 30 s in pauses alone. If every
// attempt also runs into the default bound of 10 s, the loop takes 60 * 10.5 s = 630 s.
constexpr int kAddAttempts = 60;
constexpr int kPathAttempts = 60;
constexpr int kFolderWaits = 60;
constexpr int kAddByUidAttempts = 3;
constexpr auto kAttemptPause = 500ms;
constexpr auto kRetryPause = 1000ms;

Value WithText(const char* domain, std::int64_t code, const char* text) {
  return Value::Error(domain, code, {{kLocalizedDescriptionKey, Value::String(text)}});
}

// No error stays no error, so callers can test the converted value directly.
MaybeError FromPlatform(const FileProvider::MaybeError& e) {
  if (!e) return std::nullopt;
  return Value::Error(e->domain, e->code, {{kLocalizedDescriptionKey, Value::String(e->description)}});
}

std::string Describe(const FileProvider::MaybeError& e) { return e ? ErrorDescription(*FromPlatform(e)) : ""; }

// The overload with an error code does not throw. A path whose state cannot be read counts as
// absent, which also ends the wait in RemoveDomain.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// Carries no text, so its description is made from code and domain: "error 60 in
// NSPOSIXErrorDomain".
Value TimeoutError() { return Value::Error(kPosixDomain, 60); }
Value MountPathEmptyError() { return WithText(kPosixDomain, 22, kMountPathEmpty); }
Value NotOperationalError() { return WithText(kPosixDomain, 89, kDomainNotOperational); }
Value PlatformTooOldError() { return Value::Error(kCocoaDomain, 3328); }

DomainManagement::Settings DomainManagement::ProcessSettings() {
  Settings s;
  s.bundle_identifier = TANDREL_HELPER_BUNDLE_IDENTIFIER;
  return s;
}

std::shared_ptr<DomainManagement> DomainManagement::Shared() {
  static const auto shared = std::make_shared<DomainManagement>(ProcessSettings());
  return shared;
}

// settings_ is declared before domain_ and defaults_ and so is initialized first. The other two
// read the member, as the parameter has been moved from by then; reordering the fields would break
// this.
DomainManagement::DomainManagement(Settings settings)
    : settings_(std::move(settings)), domain_(settings_.bundle_identifier, ""), defaults_(settings_.bundle_identifier) {
  // A trashed item of a read-only drive has nowhere to sync to.
  domain_.SetSupportsSyncingTrash(false);
  HELPER_INFO("Domain created: " << domain_.Description());
}

bool DomainManagement::PlatformSupported() {
  return FileProvider::IsAtLeast(FileProvider::OperatingSystemVersion(), 13);
}

void DomainManagement::Sleep(std::chrono::milliseconds pause) const {
  if (settings_.sleep)
    settings_.sleep(pause);
  else
    std::this_thread::sleep_for(pause);
}

// The semaphore is owned jointly by this call and the completion, so a signal after the time-out
// still finds it alive. A block must likewise own what it uses: it can still be running when this
// has returned, and references to the caller's locals would dangle.
MaybeError DomainManagement::SynchronouslyWithBlock(std::function<void(std::function<void()>)> block) {
  auto done = std::make_shared<Dispatch::Semaphore>();
  std::function<void()> completion = [done] { done->Signal(); };
  // Run on the queue and not here, so that a platform call that itself blocks is held to the bound
  // as well. Time spent waiting in the queue counts too.
  Dispatch::GlobalQueue(Dispatch::Qos::UserInitiated).Async([block = std::move(block), completion] {
    block(completion);
  });
  if (done->WaitFor(settings_.bound)) return std::nullopt;
  return TimeoutError();
}

// The returned error speaks of the bound alone; an error the handler received arrives inside
// `result`. On a time-out `result` keeps the value it had.
template <typename T>
MaybeError DomainManagement::Bounded(std::function<void(std::function<void(T)>)> start, T& result) {
  // The slot outlives this call: a completion that comes after the bound writes into it and
  // nobody reads it. The semaphore orders a timely write before the read below.
  auto slot = std::make_shared<T>();
  auto bound = SynchronouslyWithBlock([start = std::move(start), slot](std::function<void()> completion) {
    start([slot, completion](T value) {
      *slot = std::move(value);
      // Signalled after the write: the other way round, the waiting thread could read the slot
      // while it is being filled.
      completion();
    });
  });
  // After a time-out the slot must not be touched, as a late completion may be writing to it at
  // this moment.
  if (bound) return bound;
  result = std::move(*slot);
  return std::nullopt;
}

// Tries until one attempt succeeds and otherwise returns the error of the last one. The pause
// follows the last failure too, so 60 failures make 60 pauses.
MaybeError DomainManagement::AddDomain() {
  if (!PlatformSupported()) return PlatformTooOldError();
  MaybeError last;
  for (int attempt = 1; attempt <= kAddAttempts; ++attempt) {
    FileProvider::MaybeError handler_error;
    // The domain is captured by value because the request may outlast this attempt.
    auto bound = Bounded<FileProvider::MaybeError>(
        [domain = domain_](auto done) { FileProvider::Manager::AddDomain(domain, done); }, handler_error);
    // The bound is looked at first: after a time-out handler_error is still empty and would pass
    // for success.
    last = bound ? bound : FromPlatform(handler_error);
    if (!last) return std::nullopt;
    Sleep(kAttemptPause);
  }
  return last;
}

// Reports nothing to the caller. The path is asked for before the removal, while the domain can
// still be expected to have one, and is needed for the wait at the end.
void DomainManagement::RemoveDomain() {
  if (!PlatformSupported()) return;
  std::optional<std::string> path;
  (void)GetUserVisiblePath(path, false);  // without a path there is only no folder to wait for
  HELPER_INFO("User visible path: " << path.value_or(""));
  FileProvider::MaybeError handler_error;
  // A removal that does not complete in time is not waited for any further.
  (void)Bounded<FileProvider::MaybeError>(
      [domain = domain_](auto done) {
        FileProvider::Manager::RemoveDomain(domain, [done](FileProvider::MaybeError e) {
          // Logged in the handler itself, so a failure that arrives after the bound still reaches
          // the log.
          if (e) HELPER_ERROR("Unable to remove domain. Error: " << Describe(e));
          done(std::move(e));
        });
      },
      handler_error);
  if (!path || path->empty()) return;
  // Goes by the folder on disk and not by the outcome of the removal. It gives up after 60 pauses
  // of 500 ms, 30 s in all.
  for (int i = 0; i < kFolderWaits && Exists(*path); ++i) Sleep(kAttemptPause);
}

MaybeError DomainManagement::GetUserVisiblePath(std::optional<std::string>& path, bool with_retries) {
  if (!PlatformSupported()) return PlatformTooOldError();
  using Answer = std::pair<std::optional<std::string>, FileProvider::MaybeError>;
  // Kept across attempts: if the first attempt brings a path along with an error and the second
  // times out, the caller gets that path together with the time-out error.
  std::optional<std::string> last_path;
  MaybeError last;
  for (int attempt = 1;; ++attempt) {
    auto manager = FileProvider::Manager::ForDomain(domain_);
    if (!manager) {
      // The bundle identifier is no plain name: no attempt can ever succeed.
      last = WithText(kPosixDomain, 22, "The domain identifier is not valid");
      break;
    }
    // Fresh for each attempt, so an earlier path or error cannot be taken for this attempt's
    // answer.
    Answer answer;
    auto bound = Bounded<Answer>(
        [manager](auto done) {
          manager->GetUserVisibleUrl(FileProvider::kRootContainerItemIdentifier,
                                     [done](std::optional<std::string> p, FileProvider::MaybeError e) {
                                       done(Answer{std::move(p), std::move(e)});
                                     });
        },
        answer);
    if (!bound && answer.first) last_path = answer.first;
    last = bound ? bound : FromPlatform(answer.second);
    if (!last) break;
    // The pause comes before the check for the end, so a single failed attempt without retries
    // also costs 500 ms.
    Sleep(kAttemptPause);
    if (!with_retries || attempt >= kPathAttempts) break;
  }
  path = last_path;
  return last;
}

// Evictions run one after another, each with a bound of its own, and the signal follows them.
// Three identifiers that never complete, and a signal that does not either, take 4 * 10 s = 40 s
// with the default bound.
MaybeError DomainManagement::SignalEnumeratorWithEvictionOfIdentifiers(const std::set<std::string>& identifiers) {
  if (!PlatformSupported()) return PlatformTooOldError();
  auto manager = FileProvider::Manager::ForDomain(domain_);
  if (!manager) return WithText(kPosixDomain, 22, "The domain identifier is not valid");
  for (const auto& identifier : identifiers) {
    FileProvider::MaybeError ignored;
    // Failed and timed-out evictions are only logged: the working set is signalled anyway.
    (void)Bounded<FileProvider::MaybeError>(
        [manager, identifier](auto done) {
          manager->EvictItem(identifier, [identifier, done](FileProvider::MaybeError e) {
            if (e) HELPER_ERROR("Unable to evict item with identifier " << identifier << ": " << Describe(e));
            done(std::move(e));
          });
        },
        ignored);
  }
  FileProvider::MaybeError handler_error;
  auto bound = Bounded<FileProvider::MaybeError>(
      [manager](auto done) { manager->SignalEnumerator(FileProvider::kWorkingSetContainerItemIdentifier, done); },
      handler_error);
  return bound ? bound : FromPlatform(handler_error);
}

// An empty path leaves a value stored earlier as it is.
void DomainManagement::SaveMountPoint(const std::string& path) {
  if (path.empty()) return;
  if (!defaults_.SetString(kMountPointKey, path)) HELPER_WARNING("Unable to store the mount point " << path);
}

void DomainManagement::AddDomainForCleanupIfNeeded() {
  const auto stored = defaults_.StringForKey(kMountPointKey);
  if (!stored || stored->empty()) {
    HELPER_INFO("No stale mount point found");
    return;
  }
  const std::string path = *stored;
  // Dropped before the checks below, so neither an early return nor a failed add leaves the entry
  // to be handled again at the next removal.
  if (!defaults_.RemoveObject(kMountPointKey)) HELPER_WARNING("Unable to remove the stored mount point " << path);
  if (!Exists(path)) {
    HELPER_INFO("Stale mount point does not exist at " << path);
    return;
  }
  HELPER_INFO("Stale mount point found at " << path);
  using Listing = std::vector<FileProvider::Domain>;
  Listing domains;
  bool registered = false;
  // A listing that times out leaves `registered` false, and the domain is then added as if it had
  // not been listed.
  if (!Bounded<Listing>(
          [](auto done) {
            FileProvider::Manager::GetDomains(
                [done](Listing listed, FileProvider::MaybeError) { done(std::move(listed)); });
          },
          domains)) {
    for (const auto& d : domains) {
      if (d.Identifier() != domain_.Identifier()) continue;
      HELPER_INFO("Domain already exists");
      registered = true;
      break;
    }
  }
  if (registered) return;
  HELPER_INFO("Domain not registered, adding temporarily for cleanup");
  if (auto e = AddDomain()) HELPER_WARNING("Failed to add domain for cleanup: " << ErrorDescription(*e));
}

// A domain that is missing from the list and one that is hidden give the same error, 89. A
// time-out keeps its own error, though the log line is the same.
MaybeError DomainManagement::CheckOperational() {
  using Listing = std::vector<FileProvider::Domain>;
  Listing domains;
  auto bound = Bounded<Listing>(
      [](auto done) {
        FileProvider::Manager::GetDomains(
            [done](Listing listed, FileProvider::MaybeError) { done(std::move(listed)); });
      },
      domains);
  bool operational = false;
  if (!bound) {
    for (const auto& d : domains) {
      HELPER_INFO("File provider with identifier " << d.Identifier() << " was found");
      if (d.Identifier() != domain_.Identifier()) continue;
      operational = !d.IsHidden();
      break;
    }
  }
  if (!bound && operational) return std::nullopt;
  HELPER_ERROR("Domain not operational (hidden or invalidated by system)");
  return bound ? bound : NotOperationalError();
}

// A failure at any step starts the next attempt from the removal, and `last` carries the error of
// the latest failure out of the loop.
MountResult DomainManagement::AddDomainByUid() {
  if (!PlatformSupported()) return {"", PlatformTooOldError()};
  MaybeError last;
  std::optional<std::string> path;
  for (int attempt = 1; attempt <= kAddByUidAttempts; ++attempt) {
    // Done on the first attempt as well, to clear a registration left from before. The pause is
    // skipped there, so three failed attempts contain two pauses of 1000 ms.
    RemoveDomain();
    if (attempt > 1) {
      HELPER_INFO("Retrying domain addition (attempt " << attempt << "/" << kAddByUidAttempts << ")");
      Sleep(kRetryPause);
    }
    if (auto e = AddDomain()) {
      HELPER_ERROR("Failed to add domain: " << ErrorDescription(*e));
      last = e;
      continue;
    }
    if (auto e = GetUserVisiblePath(path, true)) {
      HELPER_ERROR("Failed to get user visible path: " << ErrorDescription(*e));
      last = e;
      continue;
    }
    // The platform may answer with neither an error nor a path, and a mount without a path is of
    // no use to the caller.
    if (!path || path->empty()) {
      HELPER_ERROR("Mount path is null or empty after domain add");
      last = MountPathEmptyError();
      continue;
    }
    // Nothing is evicted: signalling the working set shows whether the extension answers.
    if (auto e = SignalEnumeratorWithEvictionOfIdentifiers({})) {
      HELPER_ERROR("File provider extension not operational after domain add: " << ErrorDescription(*e));
      last = e;
      continue;
    }
    if (auto e = CheckOperational()) {
      last = e;
      continue;
    }
    // Stored after the last check, so a failed add leaves no mount point for a later cleanup to
    // find.
    SaveMountPoint(*path);
    HELPER_INFO("Domain added at " << *path);
    return {*path, std::nullopt};
  }
  HELPER_ERROR("Failed to add domain after " << kAddByUidAttempts << " attempts");
  // Takes back what the last attempt may have registered before it failed.
  RemoveDomain();
  return {"", last};
}

// The order matters: the first call may register the domain just so that the second can remove it
// together with its leftover folder.
void DomainManagement::RemoveDomainByUid() {
  AddDomainForCleanupIfNeeded();
  RemoveDomain();
  HELPER_INFO("Domain removed");
}

MaybeError DomainManagement::UpdateWorkingSetByUid(const std::set<std::string>& evicted_identifiers) {
  HELPER_DEBUG("Updating working set...");
  auto e = SignalEnumeratorWithEvictionOfIdentifiers(evicted_identifiers);
  if (e)
    HELPER_ERROR("Unable to update working set: " << ErrorDescription(*e));
  else
    HELPER_INFO("Working set updated");
  return e;
}

}  // namespace Harbrix
