// The extension object of the cloud drive, one per File Provider domain. It never talks to
// the cloud: it connects to the helper's service, registers an update-event observer there,
// asks for listings, change sets and downloads with update events, and answers the system
// from the events the main application sends back through the helper. The drive is
// read-only: every change the system asks for is refused.
//
// Three tables hold what waits for an answer: listings by identifier, change sets, and
// downloads by identifier. Each has its own lock; no reply or completion is called under a
// lock, all go through the global user-initiated queue, listings then through the one
// received-content queue of the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_provider_extension/content_item.h"
#include "file_provider_extension/content_source.h"
#include "file_provider_extension/update_event_observer.h"
#include "standin/fileprovider/extension/replicated_extension.h"
#include "standin/xpc/connection.h"

namespace Tandrel {

namespace Event {
// Sent by the extension.
inline constexpr const char* kDirectoryEntered = "directoryEntered";
inline constexpr const char* kBrowseRequest = "browseRequest";
inline constexpr const char* kChangesRequest = "changesRequest";
inline constexpr const char* kDownloadRequest = "downloadRequest";
inline constexpr const char* kDownloadCancel = "downloadCancel";
// Handled by the extension.
inline constexpr const char* kBrowseCompleted = "browseCompleted";
inline constexpr const char* kBrowseFailed = "browseFailed";
inline constexpr const char* kDownloadCompleted = "downloadCompleted";
inline constexpr const char* kDownloadFailed = "downloadFailed";
inline constexpr const char* kProgressUpdated = "progressUpdated";
inline constexpr const char* kChangesCompleted = "changesCompleted";
}  // namespace Event

// The role the extension registers its observer with.
inline constexpr const char* kObserverRole = "viewer";

struct ExtensionSettings {
  // The helper's service: names the connection and the temporary files of downloads.
  std::string service_name;
  // Makes the (not yet resumed) connection to the helper; none when it cannot be made.
  std::function<std::shared_ptr<Xpc::Connection>()> connect;
  // How long a synchronous lookup waits for each listing, and how long a download may go
  // without news from the application before its fetches fail.
  std::chrono::milliseconds wait_limit{60000};
  uid_t uid = 0;
  pid_t pid = 0;

  // The process's own: the helper's service for this user, its ids, and the wait limit from
  // TANDREL_EXTENSION_WAIT_MS when that holds a positive number.
  static ExtensionSettings ForProcess();
};

class ZentrikFileProviderExtension : public FileProvider::ReplicatedExtension,
                                     public FileProviderContentSource,
                                     public std::enable_shared_from_this<ZentrikFileProviderExtension> {
 public:
  // None when the domain has no temporary folder (no connection is made then).
  static std::shared_ptr<ZentrikFileProviderExtension> InitWithDomain(
      const FileProvider::ExtensionDomain& domain, std::shared_ptr<FileProvider::ExtensionManager> manager,
      ExtensionSettings settings);
  ~ZentrikFileProviderExtension() override;

  void Invalidate() override;
  std::shared_ptr<FileProvider::Enumerator> EnumeratorForContainer(const FileProvider::ItemIdentifier& container,
                                                                   const FileProvider::Request& request,
                                                                   std::optional<FileProvider::Error>& error) override;
  std::shared_ptr<FileProvider::Progress> ItemForIdentifier(const FileProvider::ItemIdentifier& identifier,
                                                            const FileProvider::Request& request,
                                                            FileProvider::ItemCompletion completion) override;
  std::shared_ptr<FileProvider::Progress> FetchContents(const FileProvider::ItemIdentifier& identifier,
                                                        const std::optional<FileProvider::ItemVersion>& version,
                                                        const FileProvider::Request& request,
                                                        FileProvider::FetchCompletion completion) override;
  std::shared_ptr<FileProvider::Progress> CreateItem(std::shared_ptr<const FileProvider::Item> item_template,
                                                     FileProvider::ItemFields fields,
                                                     const std::optional<std::string>& contents_url,
                                                     const FileProvider::Request& request,
                                                     FileProvider::CreateCompletion completion) override;
  std::shared_ptr<FileProvider::Progress> DeleteItem(const FileProvider::ItemIdentifier& identifier,
                                                     const FileProvider::ItemVersion& base_version,
                                                     const FileProvider::Request& request,
                                                     FileProvider::DeleteCompletion completion) override;
  std::shared_ptr<FileProvider::Progress> ModifyItem(std::shared_ptr<const FileProvider::Item> item,
                                                     const FileProvider::ItemVersion& base_version,
                                                     FileProvider::ItemFields changed_fields,
                                                     const std::optional<std::string>& contents_url,
                                                     const FileProvider::Request& request,
                                                     FileProvider::ModifyCompletion completion) override;
  bool IsInteractionSuppressed(const FileProvider::ItemIdentifier& identifier) override;
  void SetInteractionSuppressed(bool suppressed, const FileProvider::ItemIdentifier& identifier) override;

  // The content source of the enumerators.
  void RequestContents(const std::optional<std::string>& identifier, ContentReply reply) override;
  void RequestChanges(const std::optional<std::string>& anchor, ChangesReply reply) override;

  // The item's ContentItem with its own listing under "subContent", or none. Blocks the
  // calling thread (never the received-content queue) for at most two waits.
  std::optional<ContentItem> RequestContentsSync(const std::string& identifier);

  // An update event relayed by the helper.
  void ProcessEvent(const std::string& name, const Xpc::Value& data);

  bool IsActive() const;
  const std::string& TemporaryDirectory() const { return temporary_directory_; }

 private:
  struct Download {
    std::shared_ptr<FileProvider::Progress> progress;
    std::vector<FileProvider::FetchCompletion> handlers;
    std::chrono::steady_clock::time_point deadline;
  };
  // A queued content reply. Every one is answered exactly once: an answer that comes while
  // the extension is no longer active (or gone) reaches its caller as a failed listing, never
  // as content and never not at all, so nobody waits for good.
  using QueuedContentReply = std::function<void(std::optional<Xpc::Value::Array>)>;
  struct QueuedContent {
    std::uint64_t token = 0;
    QueuedContentReply reply;
  };

  ZentrikFileProviderExtension(FileProvider::ExtensionDomain domain,
                               std::shared_ptr<FileProvider::ExtensionManager> manager, ExtensionSettings settings,
                               std::string temporary_directory);
  void SetUpConnection();
  // Sends the event through the helper, with our user id. False (and logged) when it could not
  // be sent: no proxy any more, or the connection refused it or could not carry it.
  [[nodiscard]] bool SendEvent(const char* name, Xpc::Value::Dictionary data);
  std::shared_ptr<Xpc::Proxy> Helper() const;
  // The reply of a call to the helper: its failure reaches only the log.
  static Xpc::ReplyCallback LoggedReply(std::string what);

  void OnBrowseAnswer(const std::string& identifier, std::optional<Xpc::Value::Array> answer);
  void OnDownloadEnd(const Xpc::Value& data, std::optional<FileProvider::Error> error);
  void OnProgressUpdated(const Xpc::Value& data);
  void OnChangesCompleted(const Xpc::Value& data);
  // Queues the reply (sending the browse when it is the first); returns its token, or 0 when
  // it was answered at once.
  std::uint64_t EnqueueContents(const std::optional<std::string>& identifier, ContentReply reply);
  // Takes back a reply nobody waits for any more; a browse nothing waits for is forgotten, so
  // the next request asks again.
  void WithdrawContents(const std::string& identifier, std::uint64_t token);
  std::optional<Xpc::Value::Array> WaitForContents(const std::string& identifier);
  // The file a download is written to: new, ours alone, never through a link.
  [[nodiscard]] std::optional<std::string> CreateDownloadFile(std::string& error) const;
  // Removes the file of a download that did not complete, so a failed, cancelled or timed-out
  // download leaves nothing in the temporary folder to take its space.
  static void DiscardDownloadFile(const std::shared_ptr<FileProvider::Progress>& progress);
  // Fails a download whose request could not be sent: its fetches get the error at once.
  void FailUnsentDownload(const std::string& identifier, const std::string& why);

  void EnsureWatchdog();
  void WatchdogLoop();
  void StopWatchdog();

  const FileProvider::ExtensionDomain domain_;
  const std::shared_ptr<FileProvider::ExtensionManager> manager_;
  const ExtensionSettings settings_;
  const std::string temporary_directory_;

  mutable std::mutex state_m_;
  bool active_ = false;
  bool invalidating_ = false;
  std::shared_ptr<Xpc::Connection> connection_;
  std::shared_ptr<Xpc::Proxy> helper_;
  std::shared_ptr<UpdateEventObserver> event_observer_;

  // Each table is absent before the connection is set up and after invalidation.
  std::mutex browse_m_;
  std::optional<std::map<std::string, std::vector<QueuedContent>>> browse_requests_;
  std::uint64_t next_token_ = 1;
  std::mutex changes_m_;
  std::optional<std::vector<ChangesReply>> changes_requests_;
  std::mutex downloads_m_;
  std::optional<std::map<std::string, Download>> download_progress_;

  std::condition_variable watchdog_cv_;  // with downloads_m_
  bool watchdog_stop_ = false;
  std::thread watchdog_;
};

// The parent of an identifier: its last "/" component dropped; the root for a top-level
// item, for the root itself and for the empty text.
std::string ParentIdentifier(const std::string& identifier);

}  // namespace Tandrel
