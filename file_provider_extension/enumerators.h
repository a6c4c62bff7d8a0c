// The enumerators the system lists the drive through: one per folder, asking the content
// source for the folder's listing and the drive's changes, and the trash's, which is always
// empty. Listings are one page each.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "file_provider_extension/content_source.h"
#include "standin/fileprovider/extension/enumerator.h"

namespace Tandrel {

class FileProviderEnumerator : public FileProvider::Enumerator {
 public:
  // The source is held weakly: an enumerator the system keeps does not keep the extension.
  FileProviderEnumerator(std::string container, std::weak_ptr<FileProviderContentSource> source);

  void Invalidate() override;
  void EnumerateItems(std::shared_ptr<FileProvider::EnumerationObserver> observer,
                      const FileProvider::Page& page) override;
  void EnumerateChanges(std::shared_ptr<FileProvider::ChangeObserver> observer,
                        const FileProvider::SyncAnchor& anchor) override;
  void CurrentSyncAnchor(std::function<void(std::optional<FileProvider::SyncAnchor>)> completion) override;

  const std::string& Container() const { return container_; }

 private:
  std::shared_ptr<FileProviderContentSource> Source() const;

  const std::string container_;
  mutable std::mutex m_;  // only for the source's pointer, never held across a call
  std::weak_ptr<FileProviderContentSource> source_;
};

class EmptyFileProviderEnumerator : public FileProvider::Enumerator {
 public:
  static const char* CurrentAnchor() { return "empty"; }

  void Invalidate() override {}
  void EnumerateItems(std::shared_ptr<FileProvider::EnumerationObserver> observer,
                      const FileProvider::Page& page) override;
  void EnumerateChanges(std::shared_ptr<FileProvider::ChangeObserver> observer,
                        const FileProvider::SyncAnchor& anchor) override;
  void CurrentSyncAnchor(std::function<void(std::optional<FileProvider::SyncAnchor>)> completion) override;
};

// Descriptions for log lines.
std::string DescribeItems(const FileProvider::ItemList& items);

}  // namespace Tandrel
