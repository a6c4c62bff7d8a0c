// What the system knows of one item of a domain: its identifiers, name, type, size, dates,
// version and what the user may do with it. The extension supplies the values; the system
// only reads them, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace FileProvider {

using ItemIdentifier = std::string;

// The containers the system names itself.
inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr const char* kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";

// What the user may do with an item.
enum ItemCapabilities : std::uint64_t {
  kAllowsReading = 1,  // for a folder, also listing its content
  kAllowsWriting = 2,
  kAllowsReparenting = 4,
  kAllowsRenaming = 8,
  kAllowsTrashing = 16,
  kAllowsDeleting = 32,
  kAllowsEvicting = 64,
};

enum FileSystemFlags : std::uint64_t {
  kUserExecutable = 1,
  kUserReadable = 2,
  kUserWritable = 4,
  kHidden = 8,
  kPathExtensionHidden = 16,
};

// Uniform type identifiers of the kinds of item the system tells apart.
inline constexpr const char* kTypeFolder = "public.folder";
inline constexpr const char* kTypeSymbolicLink = "public.symlink";
inline constexpr const char* kTypeData = "public.data";

// Opaque bytes of the extension's making: content and metadata change separately.
struct ItemVersion {
  std::string content;
  std::string metadata;
};

class Item {
 public:
  virtual ~Item() = default;
  virtual std::string Filename() const = 0;
  virtual ItemIdentifier Identifier() const = 0;
  virtual ItemIdentifier ParentIdentifier() const = 0;
  virtual std::uint64_t Capabilities() const = 0;
  virtual ItemVersion Version() const = 0;
  virtual std::string ContentType() const = 0;
  virtual std::optional<std::int64_t> DocumentSize() const = 0;
  // Seconds since 1970-01-01 UTC.
  virtual std::optional<double> CreationDate() const = 0;
  virtual std::optional<double> ContentModificationDate() const = 0;
  virtual std::optional<std::string> SymlinkTargetPath() const = 0;
  virtual std::uint64_t FileSystemFlags() const = 0;
  virtual std::string Description() const = 0;
};

}  // namespace FileProvider
