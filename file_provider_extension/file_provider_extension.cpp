/*
 * Serves a read-only drive by turning the system's calls into events for a helper over XPC and
 * matching later events to the callers that wait. Three optional tables hold the waiting browse,
 * change and download replies, each under its own mutex; they exist between SetUpConnection and
 * Invalidate, so a missing table means that nothing can be answered. A request enters its table
 * before its event is sent, and its answer arrives through ProcessEvent, which hands the replies
 * to a queue and drops the entry. Item lookup and fetching block on the same browse path through
 * WaitForContents.
 */
#include "file_provider_extension/file_provider_extension.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>

#include "file_provider_extension/enumerators.h"
#include "file_provider_extension/extension_log.h"
#include "file_provider_extension/file_provider_item.h"
#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "standin/dispatch/dispatch.h"

namespace Tandrel {

namespace {

using Xpc::Value;
namespace M = Harbrix::Method;
using FileProvider::Error;

// Many callers hold a table's mutex when they answer, so they hand the replies to this queue
// rather than run them in place. The queue is concurrent: two replies put here may run in either
// order.
Dispatch::Queue& UserInitiatedQueue() { return Dispatch::GlobalQueue(Dispatch::Qos::UserInitiated); }

// One per process, made on first use: every content reply that answers an event runs here,
// one at a time.
Dispatch::Queue& ReceivedContentQueue() {
  // Held through a pointer that is not deleted, so a reply still queued while the process ends
  // finds the queue alive.
  static auto* queue = new std::shared_ptr<Dispatch::Queue>(Dispatch::CreateSerialQueue("Received Content Queue"));
  return **queue;
}

// A fresh globally unique text, as the process gives one for every ask.
std::string GloballyUniqueString() {
  // The text form of the identifier has 36 characters, hence 37 with the terminating zero.
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

// The root appears in no parent's listing, so its entry is built here. It names itself as its
// parent, in line with ParentIdentifier, which maps the root to the root.
Value RootContentItem() {
  return Value::MakeDictionary({{Key::kId, Value::String(FileProvider::kRootContainerItemIdentifier)},
                                {Key::kName, Value::String("root")},
                                {Key::kIsFolder, Value::Bool(true)},
                                {Key::kParentId, Value::String(FileProvider::kRootContainerItemIdentifier)}});
}

// Returns a pointer into the array, valid only while that array lives and is unchanged. The first
// match wins, an entry without a text id matches nothing, and null means absent.
const Value* FindById(const Value::Array& content, const std::string& identifier) {
  for (const auto& entry : content)
    if (TextOf(entry, Key::kId) == identifier) return &entry;
  return nullptr;
}

Error NoSuchItem() { return Error::Of(FileProvider::kErrorDomain, FileProvider::kErrorNoSuchItem); }

// The text goes into the error as its debug description; without one the info map stays empty.
Error CannotSynchronize(const std::optional<std::string>& text) {
  std::map<std::string, std::string> info;
  if (text) info[FileProvider::kDebugDescriptionKey] = *text;
  return Error::Of(FileProvider::kErrorDomain, FileProvider::kErrorCannotSynchronize, std::move(info));
}

std::string Describe(const std::shared_ptr<const FileProvider::Item>& item) {
  return item ? item->Description() : std::string("(null)");
}

}  // namespace

// Cuts the identifier at its last slash: "a/b/1" gives "a/b", and "a", having no slash, gives the
// root. The root and the empty text give the root as well, so going up step by step ends there.
std::string ParentIdentifier(const std::string& identifier) {
  std::string text = identifier == FileProvider::kRootContainerItemIdentifier ? std::string() : identifier;
  if (!text.empty()) {
    auto slash = text.rfind('/');
    text = slash == std::string::npos ? std::string() : text.substr(0, slash);
  }
  // A slash in first place, as in "/a", leaves an empty text, which also stands for the root.
  return text.empty() ? std::string(FileProvider::kRootContainerItemIdentifier) : text;
}

ExtensionSettings ExtensionSettings::ForProcess() {
  ExtensionSettings s;
  s.service_name = Harbrix::MachServiceName();
  s.uid = getuid();
  s.pid = getpid();
  const std::string name = s.service_name;
  // The name is captured by value because the function is kept in the settings and called after
  // this one has returned.
  s.connect = [name] { return Xpc::Connection::ToMachService(name, 0); };
  if (const char* ms = getenv("TANDREL_EXTENSION_WAIT_MS")) {
    char* end = nullptr;
    const long long n = strtoll(ms, &end, 10);
    // The whole text must be a positive number: "1500" sets 1500 ms, while "1500ms" stops at the
    // "m" and leaves the default, as do "", "0" and "-5".
    if (end != ms && *end == '\0' && n > 0) s.wait_limit = std::chrono::milliseconds(n);
  }
  return s;
}

ZentrikFileProviderExtension::ZentrikFileProviderExtension(FileProvider::ExtensionDomain domain,
                                                           std::shared_ptr<FileProvider::ExtensionManager> manager,
                                                           ExtensionSettings settings, std::string temporary_directory)
    : domain_(std::move(domain)),
      manager_(std::move(manager)),
      settings_(std::move(settings)),
      temporary_directory_(std::move(temporary_directory)) {}

// The watchdog thread works on a bare this, so it has to be joined before any member is destroyed.
// After an Invalidate both steps find nothing to do, as the thread and the connection have already
// been moved out.
ZentrikFileProviderExtension::~ZentrikFileProviderExtension() {
  StopWatchdog();
  std::shared_ptr<Xpc::Connection> connection;
  {
    std::lock_guard<std::mutex> l(state_m_);
    connection = std::move(connection_);
  }
  // A connection lives until it is closed; one left open would keep its thread.
  if (connection) connection->Invalidate();
}

// Gives null when there is no manager or it has no temporary directory, since download files are
// made in that directory.
std::shared_ptr<ZentrikFileProviderExtension> ZentrikFileProviderExtension::InitWithDomain(
    const FileProvider::ExtensionDomain& domain, std::shared_ptr<FileProvider::ExtensionManager> manager,
    ExtensionSettings settings) {
  LogDebug("Initializing with domain " + domain.Describe());
  std::optional<std::string> temporary = manager ? manager->TemporaryDirectoryURL() : std::nullopt;
  if (!temporary) {
    LogError("Unable to get temporary directory URL for domain: " + domain.Describe());
    return nullptr;
  }
  std::shared_ptr<ZentrikFileProviderExtension> self(
      new ZentrikFileProviderExtension(domain, std::move(manager), std::move(settings), *temporary));
  // Called after construction because it needs weak_from_this, which yields nothing until a
  // shared_ptr owns the object.
  self->SetUpConnection();
  return self;
}

// The order matters. The tables, the callbacks and the active flag are in place before Resume,
// because events may arrive from then on and an answer that finds no table is dropped. The
// observer is registered last, over the resumed connection.
void ZentrikFileProviderExtension::SetUpConnection() {
  auto connection = settings_.connect ? settings_.connect() : nullptr;
  // Without a connection the object stays inactive and without tables.
  if (!connection) return;
  {
    std::lock_guard<std::mutex> l(browse_m_);
    browse_requests_.emplace();
  }
  {
    std::lock_guard<std::mutex> l(changes_m_);
    changes_requests_.emplace();
  }
  {
    std::lock_guard<std::mutex> l(downloads_m_);
    download_progress_.emplace();
  }
  // The helper's protocol declares the observer argument of the registration as an object
  // the helper calls back through this connection.
  connection->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
  // The connection and the observer are held by this object, so their callbacks take weak
  // references; strong ones would form a cycle and keep the object from being destroyed.
  std::weak_ptr<ZentrikFileProviderExtension> weak = weak_from_this();
  connection->SetInvalidationHandler([weak] {
    // Our own invalidation ends it on purpose; any other end is the helper going away.
    auto self = weak.lock();
    bool ours = false;
    if (self) {
      std::lock_guard<std::mutex> l(self->state_m_);
      ours = self->invalidating_;
    }
    LogError(ours ? "XPC connection invalidated" : "XPC connection interrupted");
  });
  auto observer = UpdateEventObserver::Make([weak](const std::string& name, const Value& data) {
    if (auto self = weak.lock()) self->ProcessEvent(name, data);
  });
  {
    std::lock_guard<std::mutex> l(state_m_);
    active_ = true;
    connection_ = connection;
    event_observer_ = observer;
  }
  connection->Resume();
  auto helper = connection->RemoteObjectProxy();
  {
    std::lock_guard<std::mutex> l(state_m_);
    helper_ = helper;
  }
  LogDebug("Registering event observer...");
  // Invalidate unregisters with the same pid and uid, so the two calls have to stay in step.
  helper->Call(M::kRegisterUpdateObserver,
               {Value::LocalObject(observer), Value::String(kObserverRole), Value::Int(settings_.pid),
                Value::Int(settings_.uid)},
               LoggedReply("Event observer registered"));
}

// For calls whose outcome is only logged. The callback captures the text and not the object, so it
// may run after the object is gone.
Xpc::ReplyCallback ZentrikFileProviderExtension::LoggedReply(std::string what) {
  return [what](Xpc::CallResult r) {
    if (r.ok())
      LogDebug(what);
    else
      LogError("XPC remoteObjectProxy error: " + Harbrix::ErrorDescription(*r.error));
  };
}

bool ZentrikFileProviderExtension::IsActive() const {
  std::lock_guard<std::mutex> l(state_m_);
  return active_;
}

// Hands out a counted reference, so a caller can send without holding state_m_ and the proxy
// outlives an Invalidate that resets helper_ in the meantime.
std::shared_ptr<Xpc::Proxy> ZentrikFileProviderExtension::Helper() const {
  std::lock_guard<std::mutex> l(state_m_);
  return helper_;
}

// True means only that the send reported no error; an answer, where one is due, comes later as an
// event. A caller with a reply waiting must act on false, because no event will follow. The
// callers send with no table's mutex held, as their failure paths take that mutex again.
bool ZentrikFileProviderExtension::SendEvent(const char* name, Value::Dictionary data) {
  auto helper = Helper();
  if (!helper) {
    LogError(std::string("Unable to send ") + name + ": no connection to the helper");
    return false;
  }
  auto error = helper->Send(M::kSendUpdateEvent,
                            {Value::String(name), Value::MakeDictionary(std::move(data)), Value::Int(settings_.uid)});
  if (!error) return true;
  LogError(std::string("Unable to send ") + name + ": " + Harbrix::ErrorDescription(*error));
  return false;
}

// The object is marked inactive first, so content already on its way is turned into null by the
// wrapper made in EnqueueContents. The observer is then unregistered while the connection still
// stands, waiting browse and change replies get null, and the connection is closed last. A second
// call finds the tables and the proxy gone and has nothing left to answer.
void ZentrikFileProviderExtension::Invalidate() {
  LogDebug("Invalidating extension");
  std::shared_ptr<Xpc::Proxy> helper;
  {
    std::lock_guard<std::mutex> l(state_m_);
    active_ = false;
    invalidating_ = true;
    helper = helper_;
  }
  if (helper)
    helper->Call(M::kUnregisterUpdateObserver, {Value::Int(settings_.pid), Value::Int(settings_.uid)},
                 LoggedReply("Event observer unregistered"));
  {
    std::lock_guard<std::mutex> l(browse_m_);
    if (browse_requests_)
      for (auto& [identifier, replies] : *browse_requests_)
        for (auto& queued : replies) UserInitiatedQueue().Async([reply = queued.reply] { reply(std::nullopt); });
    // Done under the same lock as the answers above: a request either got in earlier and was
    // answered here, or finds no table and is refused.
    browse_requests_.reset();
  }
  {
    std::lock_guard<std::mutex> l(changes_m_);
    if (changes_requests_)
      for (auto& reply : *changes_requests_)
        UserInitiatedQueue().Async([reply] { reply(std::nullopt, std::nullopt, std::nullopt); });
    changes_requests_.reset();
  }
  {
    // Pending downloads are dropped: the system lets go of them with the extension, and
    // their files with them.
    std::lock_guard<std::mutex> l(downloads_m_);
    if (download_progress_)
      for (auto& [identifier, download] : *download_progress_) DiscardDownloadFile(download.progress);
    download_progress_.reset();
  }
  StopWatchdog();
  std::shared_ptr<Xpc::Connection> connection;
  {
    std::lock_guard<std::mutex> l(state_m_);
    event_observer_.reset();
    helper_.reset();
    connection = std::move(connection_);
  }
  // Closed with state_m_ free, because the connection's invalidation handler takes that mutex
  // itself.
  if (connection) connection->Invalidate();
}

// Enumerators -------------------------------------------------------------------------------

std::shared_ptr<FileProvider::Enumerator> ZentrikFileProviderExtension::EnumeratorForContainer(
    const FileProvider::ItemIdentifier& requested, const FileProvider::Request&, std::optional<FileProvider::Error>&) {
  // Answered before anything is sent: the trash has an enumerator of its own that takes no source.
  if (requested == FileProvider::kTrashContainerItemIdentifier) return std::make_shared<EmptyFileProviderEnumerator>();
  std::string container = requested == FileProvider::kWorkingSetContainerItemIdentifier
                              ? std::string(FileProvider::kRootContainerItemIdentifier)
                              : requested;
  // Only news for the application: nothing waits for it, and a failure is logged.
  if (container != FileProvider::kRootContainerItemIdentifier)
    (void)SendEvent(Event::kDirectoryEntered, {{"id", Value::String(container)}});
  // The enumerator must not keep the extension alive; once the extension is gone, the enumerator
  // simply has no source to ask.
  std::weak_ptr<FileProviderContentSource> source =
      std::static_pointer_cast<FileProviderContentSource>(shared_from_this());
  return std::make_shared<FileProviderEnumerator>(std::move(container), std::move(source));
}

// Content requests --------------------------------------------------------------------------

void ZentrikFileProviderExtension::RequestContents(const std::optional<std::string>& identifier, ContentReply reply) {
  (void)EnqueueContents(identifier, std::move(reply));
}

// Requests for one identifier share one browse event. If two listings of "a/b" are asked for
// together, the first creates the entry and sends the event, the second only joins the list, and
// one answer serves both. The token is for WithdrawContents; zero means that nothing is left to
// withdraw, not that the reply stays silent.
std::uint64_t ZentrikFileProviderExtension::EnqueueContents(const std::optional<std::string>& identifier,
                                                            ContentReply reply) {
  // This is the one answer given on the caller's own thread; the others go through the queues.
  if (!identifier) {
    LogError("Unable to send content request for empty identifier");
    reply(std::nullopt);
    return 0;
  }
  std::weak_ptr<ZentrikFileProviderExtension> weak = weak_from_this();
  // The wrapper reads the active flag when the answer arrives, not when the request was made, so
  // an answer that crosses with Invalidate reaches the caller as null.
  QueuedContentReply queued = [weak, reply](std::optional<Value::Array> answer) {
    auto self = weak.lock();
    if (!self || !self->IsActive()) answer.reset();  // after the end no content goes out
    ReceivedContentQueue().Async([reply, answer] { reply(answer); });
  };
  bool first = false;
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> l(browse_m_);
    if (browse_requests_) {
      auto [it, inserted] = browse_requests_->try_emplace(*identifier);
      first = inserted;
      token = next_token_++;
      it->second.push_back({token, std::move(queued)});
    }
  }
  if (!token) {
    // No table: before the connection or after invalidation nothing could ever answer.
    LogError("Unable to send content request for " + *identifier + ": the extension is not active");
    // The wrapper was moved only where a token was given, so it is still whole on this path.
    UserInitiatedQueue().Async([queued] { queued(std::nullopt); });
    return 0;
  }
  // Sent after browse_m_ has been released, since OnBrowseAnswer takes it on failure. Other
  // requests may have joined by then, and they fail together with the first.
  if (first) {
    LogDebug("Requesting contents of " + *identifier + "...");
    // A browse that cannot be asked for is never answered: every listing waiting on it fails
    // now.
    if (!SendEvent(Event::kBrowseRequest, {{"id", Value::String(*identifier)}})) {
      OnBrowseAnswer(*identifier, std::nullopt);
      return 0;
    }
  }
  return token;
}

// Takes out one waiter and leaves the others on the same identifier in place. Finding nothing is
// normal: the answer may have removed the entry between the caller's timeout and this call.
void ZentrikFileProviderExtension::WithdrawContents(const std::string& identifier, std::uint64_t token) {
  std::lock_guard<std::mutex> l(browse_m_);
  if (!browse_requests_) return;
  auto it = browse_requests_->find(identifier);
  if (it == browse_requests_->end()) return;
  auto& replies = it->second;
  replies.erase(
      std::remove_if(replies.begin(), replies.end(), [token](const QueuedContent& q) { return q.token == token; }),
      replies.end());
  // An empty entry left behind would make the next request look like a follower, and no browse
  // event would be sent for it.
  if (replies.empty()) browse_requests_->erase(it);
}

// The waiting replies form a plain list without keys, so the next change set or failed send
// answers all of them, whichever request brought it about.
void ZentrikFileProviderExtension::RequestChanges(const std::optional<std::string>& anchor, ChangesReply reply) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> l(changes_m_);
    if (changes_requests_) {
      changes_requests_->push_back(reply);
      queued = true;
    }
  }
  if (!queued) {
    LogError("Unable to request changes: the extension is not active");
    UserInitiatedQueue().Async([reply] { reply(std::nullopt, std::nullopt, std::nullopt); });
    return;
  }
  LogDebug("Requesting changes...");
  Value::Dictionary data;
  // The anchor travels as bytes and is read back as bytes in OnChangesCompleted. Without an anchor
  // the key is left out rather than sent empty.
  if (anchor) data["anchor"] = Value::Bytes(*anchor);
  // Without its request no change set is coming: the waiting replies get nothing now.
  if (!SendEvent(Event::kChangesRequest, std::move(data))) OnChangesCompleted(Value::MakeDictionary({}));
}

// Turns the asynchronous browse into a blocking call by waiting on a semaphore that the reply
// signals. It must not run on the Received Content Queue: that queue is serial and also delivers
// the reply, so the wait would use up its whole limit. A failed browse, an inactive extension and
// a timeout all give null.
std::optional<Value::Array> ZentrikFileProviderExtension::WaitForContents(const std::string& identifier) {
  struct Answer {
    std::mutex m;
    std::optional<Value::Array> content;
    Dispatch::Semaphore done;
  };
  auto answer = std::make_shared<Answer>();
  const std::uint64_t token = EnqueueContents(identifier, [answer](std::optional<Value::Array> content) {
    {
      std::lock_guard<std::mutex> l(answer->m);
      answer->content = std::move(content);
    }
    answer->done.Signal();
  });
  if (!answer->done.WaitFor(settings_.wait_limit)) {
    // A late answer, if one comes, lands in `answer`, which it keeps alive.
    if (token) WithdrawContents(identifier, token);
    LogError("No contents of " + identifier + " within " + std::to_string(settings_.wait_limit.count()) + " ms");
    return std::nullopt;
  }
  std::lock_guard<std::mutex> l(answer->m);
  return answer->content;
}

// Builds one item and its listing from up to two browses. For "a/b" it lists "a" and searches it
// for the entry, then lists "a/b" itself. Each browse has its own wait limit, so a caller can be
// blocked for about twice that time.
std::optional<ContentItem> ZentrikFileProviderExtension::RequestContentsSync(const std::string& identifier) {
  Value::Dictionary item;
  if (identifier == FileProvider::kRootContainerItemIdentifier) {
    // The root is made here; only its listing is asked for.
    item = RootContentItem().AsDictionary();
  } else {
    auto parent_content = WaitForContents(ParentIdentifier(identifier));
    if (!parent_content) return std::nullopt;
    // The pointer leads into parent_content, so the entry is copied out before that array goes.
    const Value* entry = FindById(*parent_content, identifier);
    if (!entry || entry->kind() != Value::Kind::Dictionary) return std::nullopt;
    item = entry->AsDictionary();
  }
  // A listing that fails leaves the key out instead of failing the call, so an item that can't be
  // listed is still found.
  if (auto own = WaitForContents(identifier)) item[Key::kSubContent] = Value::MakeArray(std::move(*own));
  return Value::MakeDictionary(std::move(item));
}

// The system's item and content requests --------------------------------------------------

std::shared_ptr<FileProvider::Progress> ZentrikFileProviderExtension::ItemForIdentifier(
    const FileProvider::ItemIdentifier& identifier, const FileProvider::Request& request,
    FileProvider::ItemCompletion completion) {
  // Both are refused at once, with no browse sent and no waiting.
  if (identifier == FileProvider::kTrashContainerItemIdentifier ||
      identifier == FileProvider::kWorkingSetContainerItemIdentifier) {
    completion(nullptr, Error::Of(FileProvider::kCocoaErrorDomain, FileProvider::kCocoaFeatureUnsupported));
    return nullptr;
  }
  LogDebug("Request for item. Item: " + identifier + ". Request: " + request.Describe());
  // The item is looked up in its parent's listing. For "a/b/1" this call asks for "a/b", which
  // lists "a" to find that entry and then "a/b" to find its children.
  auto parent = RequestContentsSync(ParentIdentifier(identifier));
  if (parent) {
    // The root is its own parent, so what came back is already the item; it is given even if its
    // listing failed.
    if (identifier == FileProvider::kRootContainerItemIdentifier) {
      completion(FileProviderItem::Make(*parent), std::nullopt);
      return std::make_shared<FileProvider::Progress>();
    }
    if (const Value::Array* sub = ArrayOf(*parent, Key::kSubContent))
      if (const Value* entry = FindById(*sub, identifier)) {
        completion(FileProviderItem::Make(*entry), std::nullopt);
        return std::make_shared<FileProvider::Progress>();
      }
  }
  // A timeout, a failed browse and an entry missing from the listing all end here, so the system
  // sees the same error for each.
  completion(nullptr, NoSuchItem());
  return nullptr;
}

// Leaves an empty file under a unique name and returns its path. The descriptor is closed because
// the download request carries the path alone. On failure the reason is put in error and no new
// file stays behind.
std::optional<std::string> ZentrikFileProviderExtension::CreateDownloadFile(std::string& error) const {
  const std::string path = temporary_directory_ + "/" + settings_.service_name + "_" + GloballyUniqueString() + ".tmp";
  // Exclusive and without following links: a name someone placed there first (a link into
  // another folder, say) is never written through; only we may read what lands in it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "Unable to create " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  // The mode stands whatever the process's umask.
  if (fchmod(fd, 0600) != 0) {
    // The text is built before close and unlink, as either may change errno.
    error = "Unable to set the mode of " + path + ": " + strerror(errno);
    close(fd);
    unlink(path.c_str());
    return std::nullopt;
  }
  close(fd);
  return path;
}

// Starts a download or joins one that is running. The item is looked up before downloads_m_ is
// taken, because the lookup can block for about two wait limits and incoming download events need
// that mutex. The entry is then stored before the request is sent, so that even an immediate
// answer finds it.
std::shared_ptr<FileProvider::Progress> ZentrikFileProviderExtension::FetchContents(
    const FileProvider::ItemIdentifier& identifier, const std::optional<FileProvider::ItemVersion>& version,
    const FileProvider::Request& request, FileProvider::FetchCompletion completion) {
  LogDebug("Fetching contents. Item: " + identifier +
           ". Version: " + (version ? VersionDataToString(version->content) : std::string("(null)")) +
           ". Request: " + request.Describe());
  auto item = RequestContentsSync(identifier);
  if (!item) {
    // Nothing to ask the application for: the fetch fails now rather than never.
    LogError("Unable to find item " + identifier + " to fetch");
    completion(std::nullopt, nullptr, NoSuchItem());
    return std::make_shared<FileProvider::Progress>();
  }
  // Stays null when no download was started; the failure text then says why.
  std::shared_ptr<FileProvider::Progress> progress;
  std::string path, failure;
  {
    std::lock_guard<std::mutex> l(downloads_m_);
    if (!download_progress_) {
      failure = "the extension is not active";
    } else if (auto it = download_progress_->find(identifier); it != download_progress_->end()) {
      LogDebug("Download of " + identifier + " already requested. Adding another completion handler.");
      // The caller joins the running download and shares its progress object; no second file is
      // made and no second request is sent.
      it->second.handlers.push_back(std::move(completion));
      return it->second.progress;
    } else if (auto created = CreateDownloadFile(failure)) {
      path = *created;
      LogDebug("File " + item->Describe() + " will be saved to " + path);
      // OnProgressUpdated stores the reported value unchanged as the completed count, so a value
      // of 40 stands for 40 of these 100 units.
      progress = std::make_shared<FileProvider::Progress>(100);
      progress->SetCancellable(true);
      progress->SetPausable(false);
      progress->SetFileURL(path);
      std::weak_ptr<ZentrikFileProviderExtension> weak = weak_from_this();
      const Value cancelled_item = *item;
      // The identifier and the item are captured as copies because the handler can run after this
      // call has returned. The object is captured weakly because its own table holds the progress.
      progress->SetCancellationHandler([weak, identifier, cancelled_item] {
        auto self = weak.lock();
        if (!self) return;
        LogDebug("Cancel handler for download of " + identifier);
        // The download ends with the application's answer or at the time limit, either way
        // with its file removed; a failure to tell is logged.
        (void)self->SendEvent(Event::kDownloadCancel, {{"item", cancelled_item}});
      });
      // Handlers are kept as a list, starting with this one, since later fetches of the same item
      // may add theirs.
      download_progress_->emplace(
          identifier, Download{progress, {completion}, std::chrono::steady_clock::now() + settings_.wait_limit});
      EnsureWatchdog();
    }
  }
  if (!progress) {
    LogError("Unable to download item " + identifier + ": " + failure);
    completion(std::nullopt, nullptr, CannotSynchronize(failure));
    return std::make_shared<FileProvider::Progress>();
  }
  // Sent after the lock has been released, because FailUnsentDownload takes downloads_m_ again.
  if (!SendEvent(Event::kDownloadRequest, {{"item", *item}, {"path", Value::String(path)}}))
    FailUnsentDownload(identifier, "The download could not be requested");
  return progress;
}

// A file that is already gone counts as removed, and an empty path means there is nothing to
// remove. Other failures are logged and do not stop the caller.
void ZentrikFileProviderExtension::DiscardDownloadFile(const std::shared_ptr<FileProvider::Progress>& progress) {
  const std::string path = progress->FileURL();
  if (path.empty()) return;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) LogError("Unable to remove " + path + ": " + strerror(errno));
}

// The lock was free while the request was being sent, so other fetches may have joined and the
// entry's whole handler list is failed. The entry or the table may also be gone by now, in which
// case there is nobody left to tell.
void ZentrikFileProviderExtension::FailUnsentDownload(const std::string& identifier, const std::string& why) {
  std::lock_guard<std::mutex> l(downloads_m_);
  if (!download_progress_) return;
  auto it = download_progress_->find(identifier);
  if (it == download_progress_->end()) return;
  LogError("Unable to download item " + identifier + ": " + why);
  DiscardDownloadFile(it->second.progress);
  const Error error = CannotSynchronize(why);
  for (auto& handler : it->second.handlers)
    UserInitiatedQueue().Async([handler, error] { handler(std::nullopt, nullptr, error); });
  download_progress_->erase(it);
}

// Refused changes: the drive is read-only ----------------------------------------------------

std::shared_ptr<FileProvider::Progress> ZentrikFileProviderExtension::CreateItem(
    std::shared_ptr<const FileProvider::Item> item_template, FileProvider::ItemFields,
    const std::optional<std::string>& contents_url, const FileProvider::Request& request,
    FileProvider::CreateCompletion completion) {
  LogError("Request to create item: Template: " + Describe(item_template) +
           ". URL: " + contents_url.value_or("(null)") + ". Request: " + request.Describe());
  // The refusal is given before the call returns and nothing is sent to the helper. The progress
  // returned afterwards tracks no work.
  completion(item_template, 0, false, NoSuchItem());
  return std::make_shared<FileProvider::Progress>();
}

std::shared_ptr<FileProvider::Progress> ZentrikFileProviderExtension::DeleteItem(
    const FileProvider::ItemIdentifier& identifier, const FileProvider::ItemVersion& base_version,
    const FileProvider::Request& request, FileProvider::DeleteCompletion completion) {
  LogError("Request to delete item. Identifier: " + identifier +
           ". Version: " + VersionDataToString(base_version.content) + ". Request: " + request.Describe());
  // The item is not looked up first: the same error is given whether or not it exists.
  completion(NoSuchItem());
  return std::make_shared<FileProvider::Progress>();
}

std::shared_ptr<FileProvider::Progress> ZentrikFileProviderExtension::ModifyItem(
    std::shared_ptr<const FileProvider::Item> item, const FileProvider::ItemVersion& base_version,
    FileProvider::ItemFields, const std::optional<std::string>&, const FileProvider::Request& request,
    FileProvider::ModifyCompletion completion) {
  LogError("Request to modify item. Item: " + Describe(item) +
           ". Version: " + VersionDataToString(base_version.content) + ". Request: " + request.Describe());
  // Unlike CreateItem, which hands the template back, this refusal carries no item.
  completion(nullptr, 0, false, NoSuchItem());
  return std::make_shared<FileProvider::Progress>();
}

// The answer does not depend on SetInteractionSuppressed, which logs the wish and keeps nothing.
bool ZentrikFileProviderExtension::IsInteractionSuppressed(const FileProvider::ItemIdentifier& identifier) {
  LogDebug("System asks suppression state of " + identifier);
  return false;
}

void ZentrikFileProviderExtension::SetInteractionSuppressed(bool suppressed,
                                                            const FileProvider::ItemIdentifier& identifier) {
  LogDebug("System asks to set suppression state of " + identifier + " to " + (suppressed ? "YES" : "NO"));
}

// Events ------------------------------------------------------------------------------------

void ZentrikFileProviderExtension::ProcessEvent(const std::string& name, const Value& data) {
  // A name without a branch here is passed over without a log entry. Events can be handled
  // concurrently, so the branches rely on the mutex that each table's handler takes.
  if (name == Event::kBrowseCompleted) {
    const auto identifier = ItemIdOf(data);
    const Value::Array* content = ArrayOf(data, "content");
    LogDebug("Content update received: " + (content ? Value::MakeArray(*content).Describe() : std::string("(null)")));
    if (!identifier || !content) return LogError("Ignored " + name + " without an item id and a content list");
    OnBrowseAnswer(*identifier, *content);
  } else if (name == Event::kBrowseFailed) {
    const auto identifier = ItemIdOf(data);
    LogError("Unable to browse item " + identifier.value_or("(null)") + ": " +
             TextOf(data, "errorDescription").value_or("(null)"));
    // Waiters are found by identifier, so a failure that names no item can only be logged.
    if (identifier) OnBrowseAnswer(*identifier, std::nullopt);
  } else if (name == Event::kDownloadFailed) {
    const auto text = TextOf(data, "errorDescription");
    LogError("Unable to download item " + ItemIdOf(data).value_or("(null)") + ": " + text.value_or("(null)"));
    OnDownloadEnd(data, CannotSynchronize(text));
  } else if (name == Event::kDownloadCompleted) {
    LogDebug("Item " + ItemIdOf(data).value_or("(null)") + " downloaded: " + TextOf(data, "path").value_or("(null)"));
    if (TextOf(data, "path")) OnDownloadEnd(data, std::nullopt);
  } else if (name == Event::kProgressUpdated) {
    OnProgressUpdated(data);
  } else if (name == Event::kChangesCompleted) {
    OnChangesCompleted(data);
  }
}

// Gives one answer to everyone waiting on the identifier and drops the entry, so the next request
// asks afresh. Null marks a failed browse, while an empty array is a folder with nothing in it. An
// answer that comes after its waiters have withdrawn finds no entry and is dropped.
void ZentrikFileProviderExtension::OnBrowseAnswer(const std::string& identifier, std::optional<Value::Array> answer) {
  std::lock_guard<std::mutex> l(browse_m_);
  if (!browse_requests_) return;
  auto it = browse_requests_->find(identifier);
  if (it == browse_requests_->end()) return;
  // Queued rather than called in place, so no reply runs with browse_m_ held; one that asked for
  // contents again would otherwise lock it twice.
  for (auto& queued : it->second) UserInitiatedQueue().Async([reply = queued.reply, answer] { reply(answer); });
  browse_requests_->erase(it);
}

// The entry is looked up and erased under one lock, so a download ends once: the first of
// completion, failure, timeout or failed send decides, and those that follow find nothing.
void ZentrikFileProviderExtension::OnDownloadEnd(const Value& data, std::optional<Error> error) {
  const auto identifier = ItemIdOf(data);
  if (!identifier) return;
  const Value* item_data = Find(data, "item");
  std::lock_guard<std::mutex> l(downloads_m_);
  if (!download_progress_) return;
  auto it = download_progress_->find(*identifier);
  if (it == download_progress_->end()) return;
  std::shared_ptr<const FileProvider::Item> item = FileProviderItem::Make(*item_data);
  // The system gets the file we made, whatever path the event names.
  std::optional<std::string> url;
  // Only a failed download loses its file; after a success it stays, because its path goes to the
  // handlers.
  if (error) DiscardDownloadFile(it->second.progress);
  if (!error) {
    url = it->second.progress->FileURL();
    // Events are handled concurrently: the last progress news may be handled after the
    // completion, so a finished download says so itself.
    it->second.progress->SetCompletedUnitCount(it->second.progress->TotalUnitCount());
  }
  for (auto& handler : it->second.handlers)
    UserInitiatedQueue().Async([handler, url, item, error] { handler(error ? std::nullopt : url, item, error); });
  download_progress_->erase(it);
}

// News without an item id or an integer value, or for a download that has ended, is logged and
// changes nothing.
void ZentrikFileProviderExtension::OnProgressUpdated(const Value& data) {
  const auto identifier = ItemIdOf(data);
  const auto value = IntegerOf(data, "value");
  const Value* raw = Find(data, "value");
  LogDebug("Download progress of item " + identifier.value_or("(null)") +
           " changed: " + (raw ? raw->Describe() : std::string("(null)")));
  if (!identifier || !value) return;
  // Under the lock, so no news can land after the download's end has set its progress.
  std::lock_guard<std::mutex> l(downloads_m_);
  if (!download_progress_) return;
  auto it = download_progress_->find(*identifier);
  if (it == download_progress_->end()) return;
  // News from the application: the download is alive, its time starts again.
  it->second.deadline = std::chrono::steady_clock::now() + settings_.wait_limit;
  it->second.progress->SetCompletedUnitCount(*value);
}

// A missing list becomes null and a present but empty one stays an empty list. The difference
// counts, since the enumerator reports an anchor with both lists null as an expired one. The empty
// dictionary that RequestChanges passes after a failed send gives three nulls.
void ZentrikFileProviderExtension::OnChangesCompleted(const Value& data) {
  const auto anchor = BytesOf(data, "anchor");
  std::optional<Value::Array> updated;
  if (const Value::Array* a = ArrayOf(data, "updatedItems")) updated = *a;
  std::optional<std::vector<std::string>> deleted;
  if (const Value::Array* a = ArrayOf(data, "deletedIdentifiers")) {
    deleted.emplace();
    // Entries that are not strings are skipped: a list of "x", 5 and "y/z" gives "x" and "y/z".
    for (const auto& id : *a)
      if (id.kind() == Value::Kind::String) deleted->push_back(id.AsText());
  }
  std::lock_guard<std::mutex> l(changes_m_);
  if (!changes_requests_) return;
  for (auto& reply : *changes_requests_)
    UserInitiatedQueue().Async([reply, anchor, updated, deleted] { reply(anchor, updated, deleted); });
  // Cleared and not reset, because a missing table would mark the extension as inactive and turn
  // later requests away.
  changes_requests_->clear();
}

// The time limit of pending downloads ----------------------------------------------------------

void ZentrikFileProviderExtension::EnsureWatchdog() {
  // Under downloads_m_.
  if (watchdog_.joinable() || watchdog_stop_) return;
  watchdog_ = std::thread([this] { WatchdogLoop(); });
}

// Holds downloads_m_ except while waiting, so testing a deadline and erasing its entry is one step
// as seen from an arriving answer: either the answer or the timeout ends the download, not both.
void ZentrikFileProviderExtension::WatchdogLoop() {
  // Holds no reference to the object: the last one is never let go of on this thread.
  std::unique_lock<std::mutex> l(downloads_m_);
  while (!watchdog_stop_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    if (download_progress_) {
      for (auto it = download_progress_->begin(); it != download_progress_->end();) {
        if (it->second.deadline > now) {
          next = std::min(next, it->second.deadline);
          ++it;
          continue;
        }
        LogError("Download of " + it->first + " got no answer within " + std::to_string(settings_.wait_limit.count()) +
                 " ms");
        const Error error = CannotSynchronize(std::string("The download got no answer in time"));
        for (auto& handler : it->second.handlers)
          UserInitiatedQueue().Async([handler, error] { handler(std::nullopt, nullptr, error); });
        // Tells the application to stop, through the progress's own cancellation; what it
        // wrote so far goes.
        auto progress = it->second.progress;
        DiscardDownloadFile(progress);
        // Cancelling runs the handler set in FetchContents, which sends an event to the helper. On
        // the queue this happens without downloads_m_ held.
        UserInitiatedQueue().Async([progress] { progress->Cancel(); });
        // The erase returns the following entry, so the loop goes on from there without a step of
        // its own.
        it = download_progress_->erase(it);
      }
    }
    watchdog_cv_.wait_until(l, next);
  }
}

// The thread is moved out under the lock but joined after its release, because the loop must get
// downloads_m_ back before it can see the flag and leave. The flag stays set, so EnsureWatchdog
// starts no thread afterwards, and a second call finds nothing to join.
void ZentrikFileProviderExtension::StopWatchdog() {
  std::thread watchdog;
  {
    std::lock_guard<std::mutex> l(downloads_m_);
    watchdog_stop_ = true;
    watchdog = std::move(watchdog_);
  }
  watchdog_cv_.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

}  // namespace Tandrel
