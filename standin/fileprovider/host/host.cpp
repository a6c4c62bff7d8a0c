/*
 * Turns each line of a text protocol into a call on an extension object and each outcome into one
 * line of JSON. HandleLine numbers and parses the line, then starts a detached thread whose Run
 * makes the call; the callbacks and observers handed to the extension fill in the answer and end
 * in Emit. m_ guards the running count, the invalidated flag and the downloads, while output_m_
 * keeps printed lines whole. running_ counts threads still inside Run, not answers still owed, so
 * an idle host may have answers to come. The callbacks hold a plain pointer to the host, which has
 * to outlive them.
 */
#include "standin/fileprovider/host/host.h"

#include <dlfcn.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace FileProviderHost {

namespace {

using nlohmann::json;

// Commands at once at most; more wait their turn on the reader's thread.
constexpr std::size_t kMaxRunning = 64;

// An indent of -1 keeps the text on one line, as the protocol needs. The replace handler writes
// U+FFFD for bytes that are not valid UTF-8, where the default one would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json ErrorJson(const FileProvider::Error& e) {
  // Made an object at once, so an error without user info gives {} and not null.
  json info = json::object();
  for (const auto& [k, v] : e.user_info) info[k] = v;
  return {{"domain", e.domain}, {"code", e.code}, {"userInfo", info}};
}

json ItemJson(const std::shared_ptr<const FileProvider::Item>& item) {
  if (!item) return nullptr;
  json j = {{"id", item->Identifier()},
            {"parentId", item->ParentIdentifier()},
            {"filename", item->Filename()},
            {"capabilities", item->Capabilities()},
            {"fileSystemFlags", item->FileSystemFlags()},
            {"contentType", item->ContentType()},
            {"contentVersion", item->Version().content},
            {"metadataVersion", item->Version().metadata},
            {"description", item->Description()}};
  // Writes null for an absent value instead of leaving the key out, so a reader finds the same
  // keys on each item.
  auto optional = [&j](const char* key, const auto& value) {
    if (value)
      j[key] = *value;
    else
      j[key] = nullptr;
  };
  optional("documentSize", item->DocumentSize());
  optional("creationDate", item->CreationDate());
  optional("contentModificationDate", item->ContentModificationDate());
  optional("symlinkTargetPath", item->SymlinkTargetPath());
  return j;
}

// The record every answer of a command starts from.
json Answer(long seq, Verb verb) { return {{"seq", seq}, {"op", VerbName(verb)}}; }

// Collects what an observer is told and prints it as one answer when it is finished. Holds
// the enumerator until then: the system keeps an enumerator while it enumerates.
class Collector {
 public:
  Collector(Host& host, json answer, std::shared_ptr<FileProvider::Enumerator> enumerator)
      : host_(host), answer_(std::move(answer)), enumerator_(std::move(enumerator)) {}

 protected:
  // Locked because an extension may report batches from threads of its own.
  void Append(const char* key, json value) {
    std::lock_guard<std::mutex> l(m_);
    answer_[key].push_back(std::move(value));
  }
  // Ends the enumeration: lets go of the enumerator, copies the answer, then lets `fill` add the
  // closing keys to the copy.
  void Finish(const std::function<void(json&)>& fill) {
    json a;
    {
      std::lock_guard<std::mutex> l(m_);
      // If the enumerator keeps its observer, the two hold each other; dropping it here breaks
      // that circle.
      enumerator_.reset();
      a = answer_;
    }
    fill(a);
    host_.Emit(Dump(a));
  }
  // What was appended before the failure stays in the answer beside "error".
  void FinishWithError(const FileProvider::Error& error) {
    Finish([&error](json& a) { a["error"] = ErrorJson(error); });
  }

 private:
  Host& host_;
  std::mutex m_;
  json answer_;
  std::shared_ptr<FileProvider::Enumerator> enumerator_;
};

class ListObserver : public FileProvider::EnumerationObserver, Collector {
 public:
  ListObserver(Host& host, json answer, std::shared_ptr<FileProvider::Enumerator> enumerator)
      : Collector(host, WithLists(std::move(answer)), std::move(enumerator)) {}
  void DidEnumerateItems(const FileProvider::ItemList& items) override {
    for (const auto& item : items) Append("items", ItemJson(item));
  }
  // Only the first page is ever asked for; a further one is named in "nextPage" and not followed.
  void FinishEnumeratingUpToPage(const std::optional<FileProvider::Page>& next) override {
    Finish([&next](json& a) { a["nextPage"] = next ? json(*next) : json(nullptr); });
  }
  void FinishEnumeratingWithError(const FileProvider::Error& error) override { FinishWithError(error); }

 private:
  // Puts the empty array in before the base class takes the answer, so an empty folder prints []
  // and not a missing key.
  static json WithLists(json a) {
    a["items"] = json::array();
    return a;
  }
};

class ChangesObserver : public FileProvider::ChangeObserver, Collector {
 public:
  ChangesObserver(Host& host, json answer, std::shared_ptr<FileProvider::Enumerator> enumerator)
      : Collector(host, WithLists(std::move(answer)), std::move(enumerator)) {}
  void DidUpdateItems(const FileProvider::ItemList& items) override {
    for (const auto& item : items) Append("updated", ItemJson(item));
  }
  void DidDeleteItemsWithIdentifiers(const std::vector<FileProvider::ItemIdentifier>& ids) override {
    for (const auto& id : ids) Append("deleted", id);
  }
  void FinishEnumeratingChangesUpToSyncAnchor(const FileProvider::SyncAnchor& anchor, bool more) override {
    // The references captured here are used in time, since Finish calls the function before it
    // returns.
    Finish([&](json& a) {
      a["anchor"] = anchor;
      a["moreComing"] = more;
    });
  }
  void FinishEnumeratingWithError(const FileProvider::Error& error) override { FinishWithError(error); }

 private:
  static json WithLists(json a) {
    a["updated"] = json::array();
    a["deleted"] = json::array();
    return a;
  }
};

}  // namespace

std::optional<StoredDomain> LookUpDomain(const std::string& identifier, std::string& error) {
  auto entry = FindRegisteredDomain(identifier, error);
  if (!entry) return std::nullopt;
  StoredDomain d;
  d.domain.identifier = entry->identifier;
  d.domain.display_name = entry->display_name;
  d.manager = std::make_shared<StoreManager>(entry->identifier);
  d.user_visible_directory = entry->user_visible_directory;
  return d;
}

std::unique_ptr<Host> Host::Load(const std::string& extension_path, const StoredDomain& domain, Output output,
                                 std::string& error) {
  // Never closed: the extension's code runs until the process ends.
  void* library = dlopen(extension_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // Read right after the failure, as a later dl call may replace the message. dlerror can return
    // null, which must not reach std::string.
    const char* why = dlerror();
    error = std::string("unable to load the extension: ") + (why ? why : "?");
    return nullptr;
  }
  // The cast takes the function's signature on faith: dlsym matches by name alone.
  auto factory =
      reinterpret_cast<FileProvider::ExtensionFactory>(dlsym(library, FileProvider::kExtensionFactorySymbol));
  if (!factory) {
    error = std::string("the extension exports no ") + FileProvider::kExtensionFactorySymbol;
    return nullptr;
  }
  std::shared_ptr<FileProvider::ExtensionManager> manager = domain.manager;
  std::shared_ptr<FileProvider::ReplicatedExtension> extension;
  // The pointer to manager leads into this stack frame, so an extension that keeps the manager has
  // to copy the shared_ptr during the call.
  factory(&domain.domain, &manager, &extension);
  if (!extension) {
    error = "the extension refused the domain " + domain.domain.identifier;
    return nullptr;
  }
  return std::make_unique<Host>(std::move(extension), std::move(output));
}

// Takes an extension object from anywhere, so the host also runs without a library, as the tests
// do with a fake.
Host::Host(std::shared_ptr<FileProvider::ReplicatedExtension> extension, Output output)
    : extension_(std::move(extension)), output_(std::move(output)) {}

// Command threads are detached and use this host's members, so they get up to five seconds to
// leave. The extension is not invalidated here.
Host::~Host() { (void)WaitIdle(std::chrono::seconds(5)); }

// The output function runs with output_m_ held, so it must not call Emit itself: the mutex is not
// recursive and the thread would hang.
void Host::Emit(const std::string& line) {
  std::lock_guard<std::mutex> l(output_m_);
  output_(line);
}

bool Host::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(m_);
  return idle_cv_.wait_for(l, limit, [this] { return running_ == 0; });
}

// A negative `seq` marks a call that no command line asked for, and prints nothing.
void Host::InvalidateOnce(long seq) {
  bool first;
  {
    std::lock_guard<std::mutex> l(m_);
    // Test and set share one lock, so of two threads at once just one gets to call the extension.
    first = !invalidated_;
    invalidated_ = true;
  }
  // Called without m_, which command threads need in order to finish; an Invalidate that waited
  // for them would otherwise hang.
  if (first) extension_->Invalidate();
  if (seq < 0) return;
  json answer = Answer(seq, Verb::Invalidate);
  answer["already"] = !first;
  Emit(Dump(answer));
}

bool Host::HandleLine(const std::string& line) {
  // Refused lines use up a number too, so numbers match line positions from 1. The counter has no
  // lock: lines must come from one thread at a time.
  const long seq = ++next_seq_;
  std::string error;
  auto command = ParseCommand(line, error);
  if (!command) {
    Emit(Dump({{"seq", seq}, {"op", "error"}, {"error", error}}));
    return true;
  }
  if (command->verb == Verb::Quit) return false;
  {
    std::unique_lock<std::mutex> l(m_);
    idle_cv_.wait(l, [this] { return running_ < kMaxRunning; });
    // Counted before the thread exists, so a WaitIdle right after HandleLine cannot see 0 and miss
    // the new command.
    ++running_;
  }
  std::thread([this, seq, c = *command] {
    // One command's failure is that command's answer, never the end of the host.
    try {
      Run(seq, c);
    } catch (const std::exception& e) {
      Emit(Dump({{"seq", seq}, {"op", "error"}, {"error", std::string("the command failed: ") + e.what()}}));
    }
    std::lock_guard<std::mutex> l(m_);
    --running_;
    // Notified while m_ is held: once it is free and running_ is 0, the destructor may go on and
    // destroy idle_cv_. Both the reader waiting for a slot and WaitIdle sleep on it, hence
    // notify_all.
    idle_cv_.notify_all();
  }).detach();
  return true;
}

void Host::RunEnumeration(long seq, const Command& c) {
  json answer = Answer(seq, c.verb);
  answer["container"] = c.args[0];
  std::optional<FileProvider::Error> error;
  auto enumerator = extension_->EnumeratorForContainer(c.args[0], FileProvider::Request{"fileprovider_host"}, error);
  if (!enumerator) {
    // "error" is an object when the extension gave a reason and a plain string when it gave none.
    answer["error"] = error ? ErrorJson(*error) : json("no enumerator");
    return Emit(Dump(answer));
  }
  if (c.verb == Verb::List) {
    enumerator->EnumerateItems(std::make_shared<ListObserver>(*this, answer, enumerator),
                               FileProvider::kInitialPageSortedByName);
  } else if (c.verb == Verb::Changes) {
    const std::string anchor = c.args.size() > 1 ? c.args[1] : std::string();
    enumerator->EnumerateChanges(std::make_shared<ChangesObserver>(*this, answer, enumerator), anchor);
  } else {
    // `enumerator` is captured just to keep it alive until the completion has run.
    enumerator->CurrentSyncAnchor([this, answer, enumerator](std::optional<FileProvider::SyncAnchor> anchor) mutable {
      answer["anchor"] = anchor ? json(*anchor) : json(nullptr);
      Emit(Dump(answer));
    });
  }
}

// Callbacks capture `answer` by value because the extension may call them long after Run has
// returned.
void Host::Run(long seq, const Command& c) {
  const FileProvider::Request request{"fileprovider_host"};
  json answer = Answer(seq, c.verb);
  switch (c.verb) {
    case Verb::List:
    case Verb::Changes:
    case Verb::Anchor:
      return RunEnumeration(seq, c);
    case Verb::Item: {
      answer["id"] = c.args[0];
      auto progress = extension_->ItemForIdentifier(
          c.args[0], request,
          [this, answer](std::shared_ptr<const FileProvider::Item> item, std::optional<FileProvider::Error> e) mutable {
            if (e)
              answer["error"] = ErrorJson(*e);
            else
              answer["item"] = ItemJson(item);
            Emit(Dump(answer));
          });
      (void)progress;
      return;
    }
    case Verb::Fetch: {
      const std::string id = c.args[0];
      answer["id"] = id;
      auto progress = extension_->FetchContents(
          id, std::nullopt, request,
          [this, answer](std::optional<std::string> url, std::shared_ptr<const FileProvider::Item> item,
                         std::optional<FileProvider::Error> e) mutable {
            if (e)
              answer["error"] = ErrorJson(*e);
            else
              answer["url"] = url ? json(*url) : json(nullptr);
            answer["item"] = ItemJson(item);
            Emit(Dump(answer));
          });
      // Without a progress there is nothing to follow or cancel; the answer still comes through
      // the completion.
      if (!progress) return;
      {
        std::lock_guard<std::mutex> l(m_);
        // A second fetch of the same id takes the first one's place, so a cancel reaches the
        // latest.
        downloads_[id] = progress;
      }
      // These lines carry the fetch's own number, and "op" tells them from its final answer.
      progress->SetCompletedChangeHandler([this, seq, id](std::int64_t completed, std::int64_t total) {
        Emit(Dump({{"seq", seq}, {"op", "progress"}, {"id", id}, {"completed", completed}, {"total", total}}));
      });
      return;
    }
    case Verb::Cancel: {
      std::shared_ptr<FileProvider::Progress> progress;
      {
        std::lock_guard<std::mutex> l(m_);
        // find, because operator[] would add an empty entry for an unknown id.
        auto it = downloads_.find(c.args[0]);
        if (it != downloads_.end()) progress = it->second;
      }
      answer["id"] = c.args[0];
      answer["cancelled"] = progress != nullptr;
      // Called after m_ is released, since cancelling may run the extension's code and the fetch's
      // completion on this very thread.
      if (progress) progress->Cancel();
      return Emit(Dump(answer));
    }
    case Verb::Create:
    case Verb::Delete:
    // Create and modify pass no item, no fields and no contents, so the id shows up just in their
    // answer; delete hands it to the extension.
    case Verb::Modify: {
      answer["id"] = c.args[0];
      // Printed once both the completion has come and the call has returned its progress,
      // in whichever order they happen.
      struct Outcome {
        std::mutex m;
        json answer;
        int parts = 0;
      };
      auto outcome = std::make_shared<Outcome>();
      outcome->answer = answer;
      // Each of the two sides calls this once. If the completion runs inside the call, it stores
      // "error" and makes parts 1; the returned progress then makes it 2 and prints.
      auto part = [this, outcome](const std::function<void(json&)>& fill) {
        std::lock_guard<std::mutex> l(outcome->m);
        fill(outcome->answer);
        if (++outcome->parts == 2) Emit(Dump(outcome->answer));
      };
      auto report = [part](std::optional<FileProvider::Error> e) {
        part([&e](json& a) { a["error"] = e ? ErrorJson(*e) : json(nullptr); });
      };
      // Fits the longer completion of create and modify to `report`, dropping all but the error.
      auto done = [report](std::shared_ptr<const FileProvider::Item>, FileProvider::ItemFields, bool,
                           std::optional<FileProvider::Error> e) { report(e); };
      const FileProvider::ItemVersion version{"1", "1"};
      std::shared_ptr<FileProvider::Progress> progress;
      if (c.verb == Verb::Delete)
        progress = extension_->DeleteItem(c.args[0], version, request, report);
      else if (c.verb == Verb::Create)
        progress = extension_->CreateItem(nullptr, 0, std::nullopt, request, done);
      else
        progress = extension_->ModifyItem(nullptr, version, 0, std::nullopt, request, done);
      part([&progress](json& a) { a["progress"] = progress != nullptr; });
      return;
    }
    case Verb::Invalidate:
      return InvalidateOnce(seq);
    // HandleLine returns before starting a thread for quit; the case completes the switch.
    case Verb::Quit:
      return;
  }
}

}  // namespace FileProviderHost
