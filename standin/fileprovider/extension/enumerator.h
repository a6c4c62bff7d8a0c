// How the system lists a container and follows its changes: it asks the extension for one
// enumerator per container and hands it an observer for each listing or change set. Every
// observer call may come from any thread; each listing and change set ends with exactly one
// finishing call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/fileprovider/extension/errors.h"
#include "standin/fileprovider/extension/item.h"

namespace FileProvider {

using ItemList = std::vector<std::shared_ptr<const Item>>;
// Opaque bytes of the extension's making.
using SyncAnchor = std::string;
using Page = std::string;

class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void DidEnumerateItems(const ItemList& items) = 0;
  // No next page: the listing is complete.
  virtual void FinishEnumeratingUpToPage(const std::optional<Page>& next_page) = 0;
  virtual void FinishEnumeratingWithError(const Error& error) = 0;
};

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void DidUpdateItems(const ItemList& items) = 0;
  virtual void DidDeleteItemsWithIdentifiers(const std::vector<ItemIdentifier>& identifiers) = 0;
  virtual void FinishEnumeratingChangesUpToSyncAnchor(const SyncAnchor& anchor, bool more_coming) = 0;
  virtual void FinishEnumeratingWithError(const Error& error) = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void Invalidate() = 0;
  virtual void EnumerateItems(std::shared_ptr<EnumerationObserver> observer, const Page& page) = 0;
  virtual void EnumerateChanges(std::shared_ptr<ChangeObserver> observer, const SyncAnchor& anchor) = 0;
  // None when the extension has no anchor to give.
  virtual void CurrentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

// The page value the system passes for a first listing sorted by name.
inline constexpr const char* kInitialPageSortedByName = "NSFileProviderInitialPageSortedByName";

}  // namespace FileProvider
