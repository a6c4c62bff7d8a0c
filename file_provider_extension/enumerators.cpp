/*
 * Turns the system's listing requests into requests to the content source, and the source's
 * replies into observer calls. A request takes a strong pointer to the source for its duration and
 * hands it a callback. The reply may come later on another queue, so the callbacks own the
 * observer or completion they need and never touch the enumerator. Items are reported before the
 * finishing call that closes an enumeration. The empty enumerator has no source and answers at
 * once, inside the call.
 */
#include "file_provider_extension/enumerators.h"

#include <cstdio>

#include "file_provider_extension/extension_log.h"
#include "file_provider_extension/file_provider_item.h"

namespace Tandrel {

namespace {

FileProvider::ItemList ItemsOf(const Xpc::Value::Array& content) {
  FileProvider::ItemList items;
  items.reserve(content.size());
  for (const auto& entry : content) items.push_back(FileProviderItem::Make(entry));
  return items;
}

// An observer as log lines show it: by its address.
std::string Address(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "<%p>", p);
  return text;
}

// Gives "(a, b)" for two identifiers and "()" for none.
std::string DescribeIdentifiers(const std::vector<std::string>& ids) {
  std::string text = "(";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + ids[i];
  return text + ")";
}

}  // namespace

std::string DescribeItems(const FileProvider::ItemList& items) {
  std::string text = "(";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i]->Description();
  return text + ")";
}

FileProviderEnumerator::FileProviderEnumerator(std::string container, std::weak_ptr<FileProviderContentSource> source)
    : container_(std::move(container)), source_(std::move(source)) {
  LogDebug("Enumerator initialized for container " + container_);
}

// Locking the weak pointer gives shared ownership, so the source cannot vanish while a request is
// being made on it. The result is null after Invalidate, or once the source's owners have let it
// go.
std::shared_ptr<FileProviderContentSource> FileProviderEnumerator::Source() const {
  std::lock_guard<std::mutex> l(m_);
  return source_.lock();
}

// Stops later requests only. A reply already on its way still reaches its observer, because the
// callback does not look at this pointer.
void FileProviderEnumerator::Invalidate() {
  std::lock_guard<std::mutex> l(m_);
  source_.reset();
}

void FileProviderEnumerator::EnumerateItems(std::shared_ptr<FileProvider::EnumerationObserver> observer,
                                            const FileProvider::Page& page) {
  LogDebug("Request to enumerate items for " + container_ + ". Observer: " + Address(observer.get()) +
           ". Page: " + page);
  auto source = Source();
  if (!source) return;
  // The callback captures this copy and not the member, since the enumerator may be gone when the
  // reply arrives.
  const std::string container = container_;
  source->RequestContents(container, [observer, container](std::optional<Xpc::Value::Array> content) {
    if (!content) {
      FileProvider::Error error =
          FileProvider::Error::Of(FileProvider::kErrorDomain, FileProvider::kErrorCannotSynchronize);
      LogError("Failed to enumerate items for " + container + ". Error: " + error.Describe());
      observer->FinishEnumeratingWithError(error);
      return;
    }
    // An empty listing takes this path too and is a success; only a missing one is an error. The
    // finishing call names no next page, because the whole folder was delivered in one.
    observer->DidEnumerateItems(ItemsOf(*content));
    observer->FinishEnumeratingUpToPage(std::nullopt);
  });
}

void FileProviderEnumerator::CurrentSyncAnchor(
    std::function<void(std::optional<FileProvider::SyncAnchor>)> completion) {
  LogDebug("Anchor for " + container_ + " request...");
  auto source = Source();
  if (!source) return;
  // Asking for changes without a starting anchor is how the current one is found. The two lists in
  // the reply are ignored, and a missing anchor is passed on as missing.
  source->RequestChanges(std::nullopt,
                         [completion](std::optional<std::string> anchor, std::optional<Xpc::Value::Array>,
                                      std::optional<std::vector<std::string>>) { completion(std::move(anchor)); });
}

void FileProviderEnumerator::EnumerateChanges(std::shared_ptr<FileProvider::ChangeObserver> observer,
                                              const FileProvider::SyncAnchor& anchor) {
  LogDebug("Request to enumerate changes for " + container_ + ". Observer: " + Address(observer.get()) +
           ". Anchor: " + VersionDataToString(anchor));
  auto source = Source();
  if (!source) return;
  source->RequestChanges(
      anchor, [observer](std::optional<std::string> new_anchor, std::optional<Xpc::Value::Array> updated,
                         std::optional<std::vector<std::string>> deleted) {
        // Only when both lists are missing is the anchor reported as expired. If one is there, the
        // other counts as empty: no updates and one deleted identifier "7" give an empty update
        // call, then the deletion of "7".
        if (!updated && !deleted) {
          FileProvider::Error error =
              FileProvider::Error::Of(FileProvider::kErrorDomain, FileProvider::kErrorSyncAnchorExpired);
          LogError("Requested anchor is expired. Error: " + error.Describe());
          observer->FinishEnumeratingWithError(error);
          return;
        }
        const FileProvider::ItemList items = updated ? ItemsOf(*updated) : FileProvider::ItemList{};
        LogDebug("Updated items: " + DescribeItems(items));
        observer->DidUpdateItems(items);
        const std::vector<std::string> ids = deleted.value_or(std::vector<std::string>{});
        LogDebug("Deleted items: " + DescribeIdentifiers(ids));
        observer->DidDeleteItemsWithIdentifiers(ids);
        // An answer without an anchor ends at the empty one: the system asks again from there.
        observer->FinishEnumeratingChangesUpToSyncAnchor(new_anchor.value_or(""), false);
      });
}

// Reports one empty page and finishes, whatever page was asked for.
void EmptyFileProviderEnumerator::EnumerateItems(std::shared_ptr<FileProvider::EnumerationObserver> observer,
                                                 const FileProvider::Page&) {
  observer->DidEnumerateItems({});
  observer->FinishEnumeratingUpToPage(std::nullopt);
}

// The caller's anchor is ignored: nothing can have changed, so no update or deletion is reported.
// The anchor returned is the one CurrentSyncAnchor gives, so the two answers agree.
void EmptyFileProviderEnumerator::EnumerateChanges(std::shared_ptr<FileProvider::ChangeObserver> observer,
                                                   const FileProvider::SyncAnchor&) {
  observer->FinishEnumeratingChangesUpToSyncAnchor(CurrentAnchor(), false);
}

void EmptyFileProviderEnumerator::CurrentSyncAnchor(
    std::function<void(std::optional<FileProvider::SyncAnchor>)> completion) {
  completion(std::string(CurrentAnchor()));
}

}  // namespace Tandrel
