// The File Provider domain manager: the domains of a user, the folders the system keeps for
// each, and the calls a program makes to add, remove, list and refresh them. Calls that the
// platform answers through a completion handler answer here on one completion thread of the
// process, never on the caller's thread.
//
// The store: one folder per user, $FILEPROVIDER_STANDIN_DIR when set, else
// $HOME/.local/share/fileprovider; made with mode 0700. Its layout, which the extension's
// host reads too:
//
//   <store>/lock                          flock(2) taken by every change, in any process
//   <store>/faults                        optional fault file (below)
//   <store>/domains/<identifier>/domain.json
//       {"identifier": text, "displayName": text, "hidden": bool, "supportsSyncingTrash": bool}
//       written whole (temporary file and rename), mode 0600; its presence is the registration
//   <store>/domains/<identifier>/tmp/      the domain's temporary folder (the extension's downloads)
//   <store>/domains/<identifier>/journal   one JSON object per line, appended per call:
//       {"call": "evict", "item": identifier} or {"call": "signal", "container": identifier}
//   <store>/CloudStorage/<identifier>/     the user-visible folder of the domain (its root)
//
// An identifier names folders, so only plain names are domains: 1 to 128 of letters, digits,
// '.', '-' and '_', not starting with '.'. Entries of domains/ that are not plain names, or
// whose record is missing, malformed or names another identifier, are no domains.
//
// The fault file makes the manager misbehave as the platform can; it is read at every call,
// one directive a line ('#' starts a comment):
//   fail [CALL...]              the calls complete with an error (kFaultErrorCode)
//   never-complete [CALL...]    the calls never call their completion handler
//   hidden                      every listed domain reports itself hidden
//   platform-version X[.Y[.Z]]  the platform version OperatingSystemVersion reports
// CALL is one of add, remove, list, visible-url, evict, signal; without one, every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace FileProvider {

inline constexpr const char* kStoreVariable = "FILEPROVIDER_STANDIN_DIR";

inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr const char* kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";

inline constexpr const char* kErrorDomain = "NSFileProviderErrorDomain";
// No such domain registered.
inline constexpr std::int64_t kProviderNotFound = -2001;
// An item the call cannot know.
inline constexpr std::int64_t kNoSuchItem = -1005;
// A domain identifier that is no plain name.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::int64_t kInvalidArgument = 22;
// What a "fail" directive answers, in the stand-in's own domain.
inline constexpr const char* kFaultErrorDomain = "FileProviderStandInFault";
inline constexpr std::int64_t kFaultErrorCode = 1;

// A completion's error. Not named Error: the extension's interfaces (extension/errors.h) name
// theirs so, with other members, and a program may hold both halves of the framework.
struct ManagerError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};
using MaybeError = std::optional<ManagerError>;

class Domain {
 public:
  Domain(std::string identifier, std::string display_name)
      : identifier_(std::move(identifier)), display_name_(std::move(display_name)) {}
  const std::string& Identifier() const { return identifier_; }
  const std::string& DisplayName() const { return display_name_; }
  bool IsHidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  bool SupportsSyncingTrash() const { return supports_syncing_trash_; }
  void SetSupportsSyncingTrash(bool on) { supports_syncing_trash_ = on; }
  // A short form for log lines.
  std::string Description() const;

 private:
  std::string identifier_;
  std::string display_name_;
  bool hidden_ = false;
  bool supports_syncing_trash_ = true;
};

bool IsPlainIdentifier(const std::string& identifier);

// The store folder of the process's user.
std::string StoreFolder();

struct Version {
  int major = 0, minor = 0, patch = 0;
};
// The platform's version: 14.0.0 unless the fault file names another.
Version OperatingSystemVersion();
bool IsAtLeast(const Version& v, int major, int minor = 0);

using Completion = std::function<void(MaybeError)>;

// The calls of one domain. The class calls act on the store of the process's user.
class Manager {
 public:
  // Registers the domain (or updates its record) and makes its folders.
  static void AddDomain(const Domain& domain, Completion done);
  // Unregisters the domain and removes its folders, the user-visible one with its content.
  static void RemoveDomain(const Domain& domain, Completion done);
  // Every registered domain, in the order of their identifiers.
  static void GetDomains(std::function<void(std::vector<Domain>, MaybeError)> done);
  // The manager of a domain; none for an identifier that is no plain name.
  static std::shared_ptr<Manager> ForDomain(const Domain& domain);

  // The path of an item in the user-visible folder; only the root container is known here.
  void GetUserVisibleUrl(const std::string& item_identifier,
                         std::function<void(std::optional<std::string>, MaybeError)> done);
  // Drops the downloaded content of the item (recorded in the journal).
  void EvictItem(const std::string& item_identifier, Completion done);
  // Tells the extension to enumerate the container again (recorded in the journal).
  void SignalEnumerator(const std::string& container_identifier, Completion done);
  // The domain's temporary folder, made when missing; none when the domain is not registered.
  std::optional<std::string> TemporaryDirectory() const;

  const std::string& Identifier() const { return identifier_; }

 private:
  explicit Manager(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string identifier_;
};

// The record of a registered domain as the store holds it, read at once and outside the
// fault file, as the system reads its own records; none when the identifier is no plain name
// or names no registered domain.
std::optional<Domain> RegisteredDomain(const std::string& identifier);

// Where a registered domain's pieces lie (the layout above).
std::string DomainFolder(const std::string& identifier);
std::string UserVisibleFolder(const std::string& identifier);

// The fault file's directives as the manager reads them (exposed for its fuzz target).
struct Faults {
  std::vector<std::string> fail;  // call names; "*" for every call
  std::vector<std::string> never_complete;
  bool hidden = false;
  std::optional<Version> platform_version;
  bool Fails(const std::string& call) const;
  bool NeverCompletes(const std::string& call) const;
};
Faults ParseFaults(const std::string& text);

// A domain record as stored; none when the text is no valid record.
std::optional<Domain> ParseDomainRecord(const std::string& text);

}  // namespace FileProvider
