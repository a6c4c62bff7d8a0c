/*
 * Turns a content dictionary into the fixed properties an item reports. The constructor looks up
 * each key by its expected kind, sends the version through StringToVersionData and the type
 * through GetItemContentType, then logs the finished item. Description reads those stored fields
 * back as one line of text.
 */
#include "file_provider_extension/file_provider_item.h"

#include "file_provider_extension/extension_log.h"

namespace Tandrel {

std::string VersionDataToString(const std::optional<std::string>& data) { return data.value_or(""); }

std::string StringToVersionData(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string("1");
}

std::string GetItemContentType(const ContentItem& item) {
  if (BoolOf(item, Key::kIsFolder).value_or(false)) return FileProvider::kTypeFolder;
  if (Find(item, Key::kSymlinkTarget)) return FileProvider::kTypeSymbolicLink;
  return FileProvider::kTypeData;
}

FileProviderItem::FileProviderItem(const ContentItem& item)
    : filename_(TextOf(item, Key::kName)), identifier_(TextOf(item, Key::kId)), parent_(TextOf(item, Key::kParentId)) {
  const std::string version = StringToVersionData(TextOf(item, Key::kVersion));
  // One text fills both halves, so the content and metadata versions change together.
  version_ = FileProvider::ItemVersion{version, version};
  content_type_ = GetItemContentType(item);
  size_ = IntegerOf(item, Key::kSize);
  created_ = DateOf(item, Key::kCreationDate);
  modified_ = DateOf(item, Key::kModificationDate);
  symlink_target_ = TextOf(item, Key::kSymlinkTarget);
  // Logging comes last because Description reads the type and version set above.
  LogDebug("New: " + Description());
}

std::string FileProviderItem::Description() const {
  auto shown = [](const std::optional<std::string>& id) {
    if (!id) return std::string("(null)");
    return *id == FileProvider::kRootContainerItemIdentifier ? std::string() : *id;
  };
  // A symbolic link also prints as File, since only the folder type is tested.
  const char* kind = content_type_ == FileProvider::kTypeFolder ? "Folder" : "File";
  return std::string(kind) + " (name: " + filename_.value_or("(null)") + ", id: " + shown(identifier_) +
         ", parent: " + shown(parent_) + ", version: " + VersionText() + ")";
}

}  // namespace Tandrel
