// The item the extension reports for every remote file and folder, made from its ContentItem.
// Every property is set once, when the item is made; a key the dictionary lacks (or holds
// with another kind of value) leaves its property empty.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file_provider_extension/content_item.h"
#include "standin/fileprovider/extension/item.h"

namespace Tandrel {

// Reading (which for a folder also allows listing) and evicting; the drive is read-only.
inline constexpr std::uint64_t kItemCapabilities = FileProvider::kAllowsReading | FileProvider::kAllowsEvicting;
inline constexpr std::uint64_t kItemFileSystemFlags = FileProvider::kUserReadable | FileProvider::kUserWritable;

// The empty text for no data, else the data as UTF-8.
std::string VersionDataToString(const std::optional<std::string>& data);
// The text's bytes, or "1" for no text or an empty one.
std::string StringToVersionData(const std::optional<std::string>& text);
// A folder when "isFolder" is true, else a link when "symlinkTarget" is there, else data.
std::string GetItemContentType(const ContentItem& item);

class FileProviderItem : public FileProvider::Item {
 public:
  explicit FileProviderItem(const ContentItem& item);
  static std::shared_ptr<const FileProviderItem> Make(const ContentItem& item) {
    return std::make_shared<FileProviderItem>(item);
  }

  std::string Filename() const override { return filename_.value_or(""); }
  FileProvider::ItemIdentifier Identifier() const override { return identifier_.value_or(""); }
  FileProvider::ItemIdentifier ParentIdentifier() const override { return parent_.value_or(""); }
  std::uint64_t Capabilities() const override { return kItemCapabilities; }
  FileProvider::ItemVersion Version() const override { return version_; }
  std::string ContentType() const override { return content_type_; }
  std::optional<std::int64_t> DocumentSize() const override { return size_; }
  std::optional<double> CreationDate() const override { return created_; }
  std::optional<double> ContentModificationDate() const override { return modified_; }
  std::optional<std::string> SymlinkTargetPath() const override { return symlink_target_; }
  std::uint64_t FileSystemFlags() const override { return kItemFileSystemFlags; }
  // "Folder (name: N, id: I, parent: P, version: V)"; the root's identifier shows as "".
  std::string Description() const override;

  // The version text of the content version.
  std::string VersionText() const { return VersionDataToString(version_.content); }

 private:
  std::optional<std::string> filename_, identifier_, parent_;
  FileProvider::ItemVersion version_;
  std::string content_type_;
  std::optional<std::int64_t> size_;
  std::optional<double> created_, modified_;
  std::optional<std::string> symlink_target_;
};

}  // namespace Tandrel
