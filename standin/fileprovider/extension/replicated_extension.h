// What the system asks of a replicated extension: enumerators, items, the content of files
// and the changes the user made, plus whether user interaction is suppressed. The system
// loads the extension's shared library, makes one extension object per domain through the
// library's one exported factory, calls it from threads of its own and invalidates it before
// letting go of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "standin/fileprovider/extension/enumerator.h"
#include "standin/fileprovider/extension/errors.h"
#include "standin/fileprovider/extension/item.h"
#include "standin/fileprovider/extension/progress.h"

namespace FileProvider {

// The domain an extension object serves.
struct ExtensionDomain {
  std::string identifier;
  std::string display_name;
  std::string Describe() const { return "<domain " + identifier + " (" + display_name + ")>"; }
};

// The system's view of the domain's folders, as the extension may ask for them.
class ExtensionManager {
 public:
  virtual ~ExtensionManager() = default;
  // Where the extension writes content before handing it to the system; none when the
  // domain has no such folder.
  virtual std::optional<std::string> TemporaryDirectoryURL() const = 0;
};

// Who asked, for log lines.
struct Request {
  std::string requesting_executable;
  std::string Describe() const { return "<request from " + requesting_executable + ">"; }
};

using ItemFields = std::uint64_t;
using ItemCompletion = std::function<void(std::shared_ptr<const Item>, std::optional<Error>)>;
using FetchCompletion =
    std::function<void(std::optional<std::string> file_url, std::shared_ptr<const Item>, std::optional<Error>)>;
using CreateCompletion = std::function<void(std::shared_ptr<const Item>, ItemFields still_pending,
                                            bool should_fetch_content, std::optional<Error>)>;
using DeleteCompletion = std::function<void(std::optional<Error>)>;
using ModifyCompletion = CreateCompletion;

class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  // The domain's extension instance is torn down; no other call follows.
  virtual void Invalidate() = 0;

  // The enumerator of a container, or none with the error set.
  virtual std::shared_ptr<Enumerator> EnumeratorForContainer(const ItemIdentifier& container, const Request& request,
                                                             std::optional<Error>& error) = 0;
  // Each returns the work's progress, or none.
  virtual std::shared_ptr<Progress> ItemForIdentifier(const ItemIdentifier& identifier, const Request& request,
                                                      ItemCompletion completion) = 0;
  virtual std::shared_ptr<Progress> FetchContents(const ItemIdentifier& identifier,
                                                  const std::optional<ItemVersion>& version, const Request& request,
                                                  FetchCompletion completion) = 0;
  virtual std::shared_ptr<Progress> CreateItem(std::shared_ptr<const Item> item_template, ItemFields fields,
                                               const std::optional<std::string>& contents_url, const Request& request,
                                               CreateCompletion completion) = 0;
  virtual std::shared_ptr<Progress> DeleteItem(const ItemIdentifier& identifier, const ItemVersion& base_version,
                                               const Request& request, DeleteCompletion completion) = 0;
  virtual std::shared_ptr<Progress> ModifyItem(std::shared_ptr<const Item> item, const ItemVersion& base_version,
                                               ItemFields changed_fields,
                                               const std::optional<std::string>& contents_url, const Request& request,
                                               ModifyCompletion completion) = 0;

  // Whether the system should keep from asking the user about an item's alerts.
  virtual bool IsInteractionSuppressed(const ItemIdentifier& identifier) = 0;
  virtual void SetInteractionSuppressed(bool suppressed, const ItemIdentifier& identifier) = 0;
};

// The library's one exported function: makes the extension object of a domain, or leaves
// `out` empty when the extension cannot serve it.
using ExtensionFactory = void (*)(const ExtensionDomain* domain, std::shared_ptr<ExtensionManager>* manager,
                                  std::shared_ptr<ReplicatedExtension>* out);
inline constexpr const char* kExtensionFactorySymbol = "FileProviderExtensionCreate";

}  // namespace FileProvider
