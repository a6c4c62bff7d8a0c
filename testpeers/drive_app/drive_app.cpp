/*
 * Plays the app behind a file provider, with a fixture folder as its content. Start connects to
 * the helper and registers an observer; the helper's events then reach OnEvent, which records them
 * and queues the work. Browse, Download and Changes run on one serial queue and answer with events
 * of their own through Send or Post. The mutex guards the connection, the proxy and the recorded
 * events, and is not held during calls to the helper.
 */
#include "testpeers/drive_app/drive_app.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"

namespace DriveApp {

namespace {

using Xpc::Value;
namespace M = Harbrix::Method;
// Names the top folder. PathOf maps it to the fixture itself, and items directly inside the
// fixture have it as their parent.
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";

// A missing key, a value that is not text and an argument that is not a dictionary all give the
// empty text.
std::string Text(const Value& dictionary, const char* key) {
  if (dictionary.kind() != Value::Kind::Dictionary) return "";
  auto it = dictionary.AsDictionary().find(key);
  return it != dictionary.AsDictionary().end() && it->second.kind() == Value::Kind::String ? it->second.AsText() : "";
}

// The pointer leads into the dictionary, so it must not be used after that is gone; null means
// absent.
const Value* Member(const Value& dictionary, const char* key) {
  if (dictionary.kind() != Value::Kind::Dictionary) return nullptr;
  auto it = dictionary.AsDictionary().find(key);
  return it == dictionary.AsDictionary().end() ? nullptr : &it->second;
}

}  // namespace

App::App(Options options, Log log)
    : options_(std::move(options)), log_(std::move(log)), work_(Dispatch::CreateSerialQueue("drive app")) {}

App::~App() { Stop(); }

bool App::Start(std::string& error) {
  const std::string service = options_.service_name.empty() ? Harbrix::MachServiceName() : options_.service_name;
  auto c = Xpc::Connection::ToMachService(service, options_.privileged ? Xpc::Connection::kPrivileged : 0);
  c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
  c->Resume();
  if (!c->IsValid()) {
    error = "unable to reach the helper: " + c->EndReason();
    return false;
  }
  auto observer = std::make_shared<Xpc::MethodTable>();
  observer->On(M::kDidReceiveUpdateEvent, [this](Xpc::Values& args, Xpc::ReplyHandle) {
    // An event with any other number of arguments is ignored.
    if (args.size() == 2) OnEvent(args[0].AsText(), args[1]);
  });
  auto helper = c->RemoteObjectProxy();
  {
    // Stored before the registration, so an event that comes while it is still under way can
    // already be answered.
    std::lock_guard<std::mutex> l(m_);
    connection_ = c;
    helper_ = helper;
  }
  auto r = helper->CallAndWait(
      M::kRegisterUpdateObserver,
      {Value::LocalObject(observer), Value::String(kObserverRole), Value::Int(getpid()), Value::Int(getuid())},
      std::chrono::seconds(5));
  // The connection stays stored after a failure here, and Stop still invalidates it.
  if (!r.ok()) {
    error = "registration failed: " + Harbrix::ErrorDescription(*r.error);
    return false;
  }
  return true;
}

void App::Stop() {
  std::shared_ptr<Xpc::Connection> c;
  {
    std::lock_guard<std::mutex> l(m_);
    // Taken out under the lock but invalidated outside it, so a handler that needs the mutex
    // meanwhile is not held up. A second call finds no connection and does nothing.
    c = std::move(connection_);
    helper_.reset();
  }
  if (c) c->Invalidate();
}

std::vector<ReceivedEvent> App::Events() const {
  std::lock_guard<std::mutex> l(m_);
  return events_;
}

void App::OnEvent(const std::string& name, const Value& data) {
  {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back({name, data});
  }
  if (log_) log_({name, data});
  // The connection's thread only takes the event; the work is done on our own queue.
  if (name == "browseRequest") {
    const std::string id = Text(data, "id");
    if (options_.slow.count(id)) {
      // Late, and off our queue: other requests are answered meanwhile.
      auto delay = options_.browse_delay;
      std::thread([this, id, delay] {
        std::this_thread::sleep_for(delay);
        work_->Async([this, id] { Browse(id); });
      }).detach();
    } else {
      work_->Async([this, id] { Browse(id); });
    }
  } else if (name == "downloadRequest") {
    const Value* item = Member(data, "item");
    const std::string path = Text(data, "path");
    // The item is copied into the task, because the event data may be gone when the queue gets to
    // it. A request without an item gets no answer.
    if (item) work_->Async([this, item = *item, path] { Download(item, path); });
  } else if (name == "changesRequest") {
    work_->Async([this, data] { Changes(data); });
  }
}

// Returns nothing on success and the error text otherwise.
std::optional<std::string> App::Send(const char* name, Value::Dictionary data) {
  std::shared_ptr<Xpc::Proxy> helper;
  {
    std::lock_guard<std::mutex> l(m_);
    // The copy keeps the proxy alive for the call even if Stop resets helper_ meanwhile.
    helper = helper_;
  }
  if (!helper) return "not connected to the helper";
  auto error = helper->Send(M::kSendUpdateEvent,
                            {Value::String(name), Value::MakeDictionary(std::move(data)), Value::Int(getuid())});
  if (!error) return std::nullopt;
  return Harbrix::ErrorDescription(*error);
}

// For events whose loss the caller does not handle: a failure only goes to stderr.
void App::Post(const char* name, Value::Dictionary data) {
  if (auto error = Send(name, std::move(data)))
    fprintf(stderr, "drive_app: unable to send %s: %s\n", name, error->c_str());
}

std::optional<std::string> App::PathOf(const std::string& identifier) const {
  if (identifier == kRoot) return options_.fixture;
  // A path inside the fixture, component by component: nothing empty, "." or "..".
  std::size_t start = 0;
  // The "<=" also examines the empty part after a final slash: in "a/b/" the third part starts at
  // 4, equal to the size, and the identifier is refused. An empty identifier is refused the same
  // way.
  while (start <= identifier.size()) {
    std::size_t end = identifier.find('/', start);
    if (end == std::string::npos) end = identifier.size();
    const std::string part = identifier.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return options_.fixture + "/" + identifier;
}

Value App::ItemOf(const std::string& identifier, const std::string& path) const {
  struct stat st {};
  Value::Dictionary item;
  // "docs/a.txt" gets the parent "docs" and the name "a.txt"; a plain "a.txt" gets the root as its
  // parent.
  const auto slash = identifier.rfind('/');
  item["id"] = Value::String(identifier);
  item["parentId"] = Value::String(slash == std::string::npos ? kRoot : identifier.substr(0, slash));
  item["name"] = Value::String(slash == std::string::npos ? identifier : identifier.substr(slash + 1));
  // lstat describes a link itself, not what it points to. If it fails, the item carries only its
  // id, parent and name.
  if (lstat(path.c_str(), &st) == 0) {
    item["isFolder"] = Value::Bool(S_ISDIR(st.st_mode));
    item["size"] = Value::Int(st.st_size);
    item["creationDate"] = Value::Date(static_cast<double>(st.st_ctim.tv_sec));
    item["modificationDate"] = Value::Date(static_cast<double>(st.st_mtim.tv_sec));
    // The modification time in whole seconds, so two changes within one second give the same
    // version.
    item["version"] = Value::String(std::to_string(st.st_mtim.tv_sec));
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      // readlink does not end the text with a zero, so the length comes from its result.
      if (n >= 0) item["symlinkTarget"] = Value::String(std::string(target, static_cast<std::size_t>(n)));
    }
  }
  return Value::MakeDictionary(std::move(item));
}

// Nothing means that there is no such item, while an empty array is a valid listing.
std::optional<Value::Array> App::Listing(const std::string& identifier) const {
  auto path = PathOf(identifier);
  if (!path) return std::nullopt;
  struct stat st {};
  if (lstat(path->c_str(), &st) != 0) return std::nullopt;
  Value::Array content;
  if (!S_ISDIR(st.st_mode)) return content;  // a file has no listing of its own
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty listing, as the error code takes the place of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(*path, ec)) names.push_back(entry.path().filename());
  // The directory's own order is unspecified; sorting makes listings repeatable.
  std::sort(names.begin(), names.end());
  // Items in the root have bare names as identifiers, which is the form PathOf joins to the
  // fixture.
  const std::string prefix = identifier == kRoot ? "" : identifier + "/";
  for (const auto& name : names) content.push_back(ItemOf(prefix + name, *path + "/" + name));
  return content;
}

void App::Browse(const std::string& identifier) {
  // Returns without any event, so the requester is left waiting; this comes before the failure
  // test and wins over it.
  if (options_.silent.count(identifier)) return;
  const Value item = Value::MakeDictionary({{"id", Value::String(identifier)}});
  if (options_.fail_browse.count(identifier))
    return Post("browseFailed", {{"item", item}, {"errorDescription", Value::String(kBrowseRefused)}});
  auto content = Listing(identifier);
  if (!content) return Post("browseFailed", {{"item", item}, {"errorDescription", Value::String("No such item")}});
  // A listing too large to send still gets its answer, as a failure the extension can give on.
  if (auto error = Send("browseCompleted", {{"item", item}, {"content", Value::MakeArray(std::move(*content))}}))
    Post("browseFailed",
         {{"item", item}, {"errorDescription", Value::String("Unable to send the listing: " + *error)}});
}

// Posts progress from 0 to 100 and then the completion, or a failure at whichever step goes wrong.
// Only a silent item gets no answer.
void App::Download(const Value& item, const std::string& target) {
  const std::string identifier = Text(item, "id");
  if (options_.silent.count(identifier)) return;
  auto fail = [&](const std::string& text) {
    Post("downloadFailed", {{"item", item}, {"errorDescription", Value::String(text)}});
  };
  if (options_.fail_download.count(identifier)) return fail(kDownloadRefused);
  auto source = PathOf(identifier);
  if (!source) return fail("No such item");
  // O_NOFOLLOW makes the open fail when the item itself is a link.
  int in = open(source->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(std::string("Unable to read the item: ") + strerror(errno));
  // The extension made the file; we only fill it, and never through a link.
  int out = open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) {
    close(in);
    return fail(std::string("Unable to write the download: ") + strerror(errno));
  }
  struct stat st {};
  // Used only for the percentages; when it is 0, no progress is posted between 0 and 100.
  const off_t size = fstat(in, &st) == 0 ? st.st_size : 0;
  Post("progressUpdated", {{"item", item}, {"value", Value::Int(0)}});
  char buffer[64 * 1024];
  off_t done = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    // A write that takes fewer bytes than were read counts as a failure and is not continued.
    if (n < 0 || write(out, buffer, static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
    done += n;
    // A file of 204800 bytes read in full 65536-byte chunks posts 32, 64 and 96. The last chunk
    // makes done equal to size and posts nothing, so 100 comes only after the files are closed.
    if (size > 0 && done < size) Post("progressUpdated", {{"item", item}, {"value", Value::Int(done * 100 / size)}});
  }
  close(in);
  // Some write errors show up only at close, so its result decides success too.
  if (close(out) != 0) ok = false;
  if (!ok) return fail(std::string("Unable to copy the item: ") + strerror(errno));
  Post("progressUpdated", {{"item", item}, {"value", Value::Int(100)}});
  // If the completion cannot be sent, a failure is tried instead, so that the request may still
  // end.
  if (auto error = Send("downloadCompleted", {{"item", item}, {"path", Value::String(target)}}))
    fail("Unable to report the download: " + *error);
}

void App::Changes(const Value& data) {
  const Value* anchor = Member(data, "anchor");
  // The answer carries the current anchor in both cases, so even a requester with an expired one
  // learns where to go on from.
  Value::Dictionary answer{{"anchor", Value::Bytes(kAnchor)}};
  // Without an anchor, or from the current one, nothing changed; any other is expired (no
  // lists at all).
  if (!anchor || anchor->AsText() == kAnchor) {
    answer["updatedItems"] = Value::MakeArray({});
    answer["deletedIdentifiers"] = Value::MakeArray({});
  }
  Post("changesCompleted", std::move(answer));
}

}  // namespace DriveApp
