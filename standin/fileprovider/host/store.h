// The domain as the host finds it in the File Provider store of the process's user (the
// layout is the domain manager's, standin/fileprovider/domains/domains.h). Kept apart from the
// extension's interfaces: the manager's header and theirs each define the framework's error
// domain and container names for their own side, so no file can include both.
#pragma once

#include <optional>
#include <string>

namespace FileProviderHost {

struct StoreEntry {
  std::string identifier;
  std::string display_name;
  std::string user_visible_directory;
};

// Whether the identifier can name a domain at all (a plain name).
bool IsDomainIdentifier(const std::string& identifier);

// The registered domain's record and folder; none with the reason when the identifier is no
// plain name or no domain is registered under it.
[[nodiscard]] std::optional<StoreEntry> FindRegisteredDomain(const std::string& identifier, std::string& error);

// The domain's temporary folder as the store keeps it now, made when missing; none once the
// domain is not registered.
std::optional<std::string> StoreTemporaryDirectory(const std::string& identifier);

}  // namespace FileProviderHost
