/*
 * Looks a domain up through the domain manager and hands the result on as plain strings, so that
 * callers need none of the manager's types.
 */
#include "standin/fileprovider/host/store.h"

#include "standin/fileprovider/domains/domains.h"

namespace FileProviderHost {

bool IsDomainIdentifier(const std::string& identifier) { return FileProvider::IsPlainIdentifier(identifier); }

std::optional<StoreEntry> FindRegisteredDomain(const std::string& identifier, std::string& error) {
  if (!IsDomainIdentifier(identifier)) {
    // Not echoed: it may hold anything.
    error = "the domain identifier is no plain identifier";
    return std::nullopt;
  }
  // The identifier goes into folder paths, so the store is asked only after the check above.
  auto record = FileProvider::RegisteredDomain(identifier);
  if (!record) {
    error = "the domain " + identifier + " is not registered in " + FileProvider::StoreFolder();
    return std::nullopt;
  }
  return StoreEntry{record->Identifier(), record->DisplayName(), FileProvider::UserVisibleFolder(identifier)};
}

std::optional<std::string> StoreTemporaryDirectory(const std::string& identifier) {
  // The lookup goes by the identifier, so the display name can stay empty.
  auto manager = FileProvider::Manager::ForDomain(FileProvider::Domain(identifier, ""));
  return manager ? manager->TemporaryDirectory() : std::nullopt;
}

}  // namespace FileProviderHost
