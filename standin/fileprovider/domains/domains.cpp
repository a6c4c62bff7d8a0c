/*
 * Keeps a registry of domains as folders and small JSON records on disk, and answers calls on it
 * asynchronously. The manager's calls go through Submit, which queues them on one process-wide
 * thread, consults the fault file, takes the store's file lock, runs the store work and then calls
 * the handler with the lock released. Results other than an error travel from the work to the
 * handler in a shared object that both closures hold. A few direct reads, such as
 * RegisteredDomain, TemporaryDirectory and OperatingSystemVersion, skip the queue and the lock and
 * run on the caller's thread. The record file decides whether a domain exists, so it is written
 * last on adding and removed first on removing.
 */
#include "standin/fileprovider/domains/domains.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "standin/userdefaults/json_text.h"
#include "standin/userdefaults/state_files.h"

namespace FileProvider {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordSize = 64 * 1024;
constexpr std::size_t kMaxFaultFileSize = 64 * 1024;
constexpr Version kDefaultVersion{14, 0, 0};

// The one thread on which completion handlers run, as the platform's own queue would run
// them: in the order the calls were made, never on the caller's thread. It lives as long as
// the process; calls still queued at exit are dropped with it.
class CompletionThread {
 public:
  static CompletionThread& Get() {
    // Initialisation of a function-local static is thread-safe, so simultaneous first calls still
    // start just one thread.
    static CompletionThread* thread = new CompletionThread();  // never destroyed: see above
    return *thread;
  }
  void Post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> l(m_);
      work_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  CompletionThread() {
    // The members below are already constructed when the constructor's body runs, so Loop can use
    // them at once.
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return !work_.empty(); });
        next = std::move(work_.front());
        work_.pop_front();
      }
      // Runs with the mutex released, so a handler may post further calls. A handler must not wait
      // for the completion of another call, though: that call needs this same thread.
      next();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
};

ManagerError MakeError(const char* domain, std::int64_t code, std::string text) {
  return ManagerError{domain, code, std::move(text)};
}

ManagerError NotRegistered(const std::string& identifier) {
  return MakeError(kErrorDomain, kProviderNotFound, "The domain " + identifier + " is not registered");
}

ManagerError BadIdentifier() {
  return MakeError(kPosixErrorDomain, kInvalidArgument, "The domain identifier is not valid");
}

ManagerError StoreError(const std::string& what) {
  // Reads errno, so call it right after the operation that failed, before anything else can change
  // it. An errno of 0 becomes EIO, so the error never carries code 0.
  return MakeError(kPosixErrorDomain, errno ? errno : EIO, "Unable to " + what + " in the domain store");
}

std::string RecordPath(const std::string& identifier) { return DomainFolder(identifier) + "/domain.json"; }

Faults ReadFaults() {
  auto text = StandinFiles::ReadSmallFile(StoreFolder() + "/faults", kMaxFaultFileSize);
  return text ? ParseFaults(*text) : Faults{};
}

// The record of a registered domain, read as it stands.
std::optional<Domain> ReadRecord(const std::string& identifier) {
  // Checked before the identifier becomes part of a path; a name such as "../x" gets no file
  // access at all.
  if (!IsPlainIdentifier(identifier)) return std::nullopt;
  auto text = StandinFiles::ReadSmallFile(RecordPath(identifier), kMaxRecordSize);
  if (!text) return std::nullopt;
  auto domain = ParseDomainRecord(*text);
  // A record counts only in the folder of its own name: a record for "good" lying in domains/other
  // registers neither of the two there.
  if (!domain || domain->Identifier() != identifier) return std::nullopt;
  return domain;
}

std::string RecordText(const Domain& d) {
  Json::Value v(Json::objectValue);
  v["identifier"] = d.Identifier();
  v["displayName"] = d.DisplayName();
  v["hidden"] = d.IsHidden();
  v["supportsSyncingTrash"] = d.SupportsSyncingTrash();
  return StandinFiles::JsonDocument(v);
}

// Runs the store work of a call on the completion thread under the store's lock, unless the
// fault file says the call fails or never completes.
void Submit(const char* call, std::function<MaybeError()> work, Completion done) {
  // The closure outlives the caller's frame, so work and done are moved into it. Only the pointer
  // of call is kept, which is why callers pass string literals.
  CompletionThread::Get().Post([call, work = std::move(work), done = std::move(done)] {
    // The fault file is read when the call's turn comes, not when it was made. Changing the file
    // while calls are queued therefore affects those calls as well.
    const Faults faults = ReadFaults();
    // Only this handler is dropped; the thread goes on with the next call. The check comes before
    // Fails, so a call named in both directives stays unanswered.
    if (faults.NeverCompletes(call)) return;  // the handler goes unanswered, as a hung platform call's would
    if (faults.Fails(call))
      return done(MakeError(kFaultErrorDomain, kFaultErrorCode, std::string("Injected failure of ") + call));
    MaybeError result;
    {
      const std::string store = StoreFolder();
      if (store.empty() || !StandinFiles::MakeFolders(store, 0700)) {
        result = StoreError("make the store folder");
      } else {
        // The lock is held for this block only. The handler below runs after its release, so slow
        // handler code does not keep other processes out of the store.
        StandinFiles::FileLock lock(store + "/lock");
        result = lock.Held() ? work() : StoreError("lock the store");
      }
    }
    done(std::move(result));
  });
}

MaybeError AppendJournal(const std::string& identifier, const char* call, const char* key, const std::string& value) {
  // Runs as store work under the lock, so a removal that takes the same lock cannot slip in
  // between this check and the append.
  if (!ReadRecord(identifier)) return NotRegistered(identifier);
  Json::Value v(Json::objectValue);
  v["call"] = call;
  v[key] = value;
  if (!StandinFiles::AppendLine(DomainFolder(identifier) + "/journal", StandinFiles::JsonLine(v)))
    return StoreError("write the journal");
  return std::nullopt;
}

// Accepts one to three dot-separated numbers and leaves missing parts at 0: "12.6" gives 12, 6, 0.
// The output is written only on success, so a refused text leaves it as it was.
bool ParseVersion(const std::string& text, Version& out) {
  int parts[3] = {0, 0, 0};
  int n = 0;
  std::size_t i = 0;
  while (i < text.size() && n < 3) {
    if (text[i] < '0' || text[i] > '9') return false;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      // Checked after each digit, so value never exceeds 9999 * 10 + 9 = 99999 and cannot overflow
      // however long the digits run.
      if (value > 9999) return false;
      ++i;
    }
    parts[n++] = static_cast<int>(value);
    if (i < text.size()) {
      if (text[i] != '.') return false;
      ++i;
      // A dot must be followed by something, which refuses "13.".
      if (i == text.size()) return false;
    }
  }
  // Refuses the empty text and anything left after the third number: for "1.2.3.4.5" the loop ends
  // with i at the 4.
  if (n == 0 || i != text.size()) return false;
  out = Version{parts[0], parts[1], parts[2]};
  return true;
}

bool IsCallName(const std::string& word) {
  static const char* const kCalls[] = {"add", "remove", "list", "visible-url", "evict", "signal"};
  return std::any_of(std::begin(kCalls), std::end(kCalls), [&](const char* c) { return word == c; });
}

}  // namespace

std::string Domain::Description() const {
  return "<Domain identifier: " + identifier_ + ", displayName: \"" + display_name_ +
         "\", hidden: " + (hidden_ ? "YES" : "NO") +
         ", supportsSyncingTrash: " + (supports_syncing_trash_ ? "YES" : "NO") + ">";
}

bool IsPlainIdentifier(const std::string& identifier) { return StandinFiles::IsPlainName(identifier, 128); }

std::string StoreFolder() {
  const char* over = std::getenv(kStoreVariable);
  // A variable that is set but empty counts as unset. The environment is read anew on each call,
  // so a process can switch stores while it runs.
  if (over && *over) return over;
  const std::string home = StandinFiles::HomeFolder();
  // Without a home folder the result is empty, which Submit turns into an error instead of making
  // folders relative to the root.
  return home.empty() ? "" : home + "/.local/share/fileprovider";
}

std::optional<Domain> RegisteredDomain(const std::string& identifier) { return ReadRecord(identifier); }

// Joins strings without checking the identifier; callers test it with IsPlainIdentifier first when
// it comes from outside.
std::string DomainFolder(const std::string& identifier) { return StoreFolder() + "/domains/" + identifier; }
std::string UserVisibleFolder(const std::string& identifier) { return StoreFolder() + "/CloudStorage/" + identifier; }

Version OperatingSystemVersion() {
  const Faults f = ReadFaults();
  return f.platform_version ? *f.platform_version : kDefaultVersion;
}

bool IsAtLeast(const Version& v, int major, int minor) {
  // The minor number matters only when the major ones are equal: 14.0 is at least 13.5, while 12.6
  // is not at least 13.0. The patch number is not compared.
  return v.major > major || (v.major == major && v.minor >= minor);
}

bool Faults::Fails(const std::string& call) const {
  return std::any_of(fail.begin(), fail.end(), [&](const std::string& c) { return c == "*" || c == call; });
}

bool Faults::NeverCompletes(const std::string& call) const {
  return std::any_of(never_complete.begin(), never_complete.end(),
                     [&](const std::string& c) { return c == "*" || c == call; });
}

Faults ParseFaults(const std::string& text) {
  Faults f;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string directive, word;
    // Blank lines and lines that hold only a comment yield no word and are skipped.
    if (!(words >> directive)) continue;
    std::vector<std::string> args;
    while (words >> word) args.push_back(word);
    if (directive == "fail" || directive == "never-complete") {
      auto& into = directive == "fail" ? f.fail : f.never_complete;
      // Only a directive without arguments stands for every call. One whose names are all unknown,
      // such as "fail bogus", adds nothing.
      if (args.empty()) into.push_back("*");
      for (const auto& a : args)
        if (IsCallName(a)) into.push_back(a);
    } else if (directive == "hidden") {
      f.hidden = true;
    } else if (directive == "platform-version" && args.size() == 1) {
      Version v;
      // The last valid version wins; a malformed one leaves an earlier value in place.
      if (ParseVersion(args[0], v)) f.platform_version = v;
    }
  }
  return f;
}

std::optional<Domain> ParseDomainRecord(const std::string& text) {
  auto parsed = StandinFiles::ReadJsonObject(text, 16);
  if (!parsed) return std::nullopt;
  // The const reference matters: operator[] on a const Json::Value gives null for a missing key,
  // where the non-const one would insert it.
  const Json::Value& v = *parsed;
  const Json::Value& id = v["identifier"];
  const Json::Value& name = v["displayName"];
  // The identifier is required and must be a plain name. The display name may be missing or null,
  // giving an empty one, but any other type spoils the record.
  if (!id.isString() || !IsPlainIdentifier(id.asString()) || (!name.isNull() && !name.isString())) return std::nullopt;
  Domain d(id.asString(), name.isString() ? name.asString() : "");
  // A flag that is missing or not a bool keeps the default of Domain: not hidden, and syncing
  // trash supported.
  if (v["hidden"].isBool()) d.SetHidden(v["hidden"].asBool());
  if (v["supportsSyncingTrash"].isBool()) d.SetSupportsSyncingTrash(v["supportsSyncingTrash"].asBool());
  return d;
}

void Manager::AddDomain(const Domain& domain, Completion done) {
  Submit(
      "add",
      [domain]() -> MaybeError {
        const std::string& id = domain.Identifier();
        if (!IsPlainIdentifier(id)) return BadIdentifier();
        if (!StandinFiles::MakeFolders(DomainFolder(id) + "/tmp", 0700) ||
            !StandinFiles::MakeFolders(UserVisibleFolder(id), 0700))
          return StoreError("make the domain's folders");
        // Written after the folders, since the record is what registers the domain. If a step
        // before it fails, folders may remain, but they do not list as a new domain.
        if (!StandinFiles::WriteAtomically(RecordPath(id), RecordText(domain), 0600))
          return StoreError("write the domain record");
        return std::nullopt;
      },
      std::move(done));
}

void Manager::RemoveDomain(const Domain& domain, Completion done) {
  Submit(
      "remove",
      [domain]() -> MaybeError {
        const std::string& id = domain.Identifier();
        if (!IsPlainIdentifier(id)) return BadIdentifier();
        if (!ReadRecord(id)) return NotRegistered(id);
        // The record goes first: once it is gone the domain is unregistered, whatever of its
        // folders could not be removed. remove_all removes links, never what they point to.
        if (::unlink(RecordPath(id).c_str()) != 0) return StoreError("remove the domain record");
        // The overloads taking an error_code report failures there instead of throwing, and an
        // exception leaving the completion thread would end the process.
        std::error_code ec;
        fs::remove_all(UserVisibleFolder(id), ec);
        fs::remove_all(DomainFolder(id), ec);
        return std::nullopt;
      },
      std::move(done));
}

void Manager::GetDomains(std::function<void(std::vector<Domain>, MaybeError)> done) {
  // Filled by the work and emptied by the handler, which run one after the other on the same
  // thread and so need no lock for it.
  auto found = std::make_shared<std::vector<Domain>>();
  Submit(
      "list",
      [found]() -> MaybeError {
        const bool hidden = ReadFaults().hidden;
        std::error_code ec;
        // Before the first domain is added the folder does not exist; ec is then set, the loop is
        // skipped, and the answer is an empty list without an error.
        for (fs::directory_iterator it(StoreFolder() + "/domains", ec), end; !ec && it != end; it.increment(ec)) {
          auto d = ReadRecord(it->path().filename().string());
          if (!d) continue;
          // Changes only the returned copy; the stored record keeps its own value.
          if (hidden) d->SetHidden(true);
          found->push_back(std::move(*d));
        }
        // Directory iteration has no defined order, so the order promised to callers is made here.
        std::sort(found->begin(), found->end(),
                  [](const Domain& a, const Domain& b) { return a.Identifier() < b.Identifier(); });
        return std::nullopt;
      },
      [found, done = std::move(done)](MaybeError e) {
        if (e) return done({}, std::move(e));
        done(std::move(*found), std::nullopt);
      });
}

std::shared_ptr<Manager> Manager::ForDomain(const Domain& domain) {
  if (!IsPlainIdentifier(domain.Identifier())) return nullptr;
  // The constructor is private, which rules out make_shared. Registration is not checked, so a
  // manager may be made before its domain is added.
  return std::shared_ptr<Manager>(new Manager(domain.Identifier()));
}

void Manager::GetUserVisibleUrl(const std::string& item_identifier,
                                std::function<void(std::optional<std::string>, MaybeError)> done) {
  auto path = std::make_shared<std::optional<std::string>>();
  Submit(
      "visible-url",
      [id = identifier_, item_identifier, path]() -> MaybeError {
        // Registration is checked first, so an unregistered domain answers kProviderNotFound
        // whatever the item is.
        if (!ReadRecord(id)) return NotRegistered(id);
        if (item_identifier != kRootContainerItemIdentifier)
          return MakeError(kErrorDomain, kNoSuchItem, "No such item: " + item_identifier);
        *path = UserVisibleFolder(id);
        return std::nullopt;
      },
      [path, done = std::move(done)](MaybeError e) {
        if (e) return done(std::nullopt, std::move(e));
        done(*path, std::nullopt);
      });
}

void Manager::EvictItem(const std::string& item_identifier, Completion done) {
  Submit(
      "evict", [id = identifier_, item_identifier] { return AppendJournal(id, "evict", "item", item_identifier); },
      std::move(done));
}

void Manager::SignalEnumerator(const std::string& container_identifier, Completion done) {
  Submit(
      "signal",
      [id = identifier_, container_identifier] {
        return AppendJournal(id, "signal", "container", container_identifier);
      },
      std::move(done));
}

std::optional<std::string> Manager::TemporaryDirectory() const {
  // Reads the store immediately on the caller's thread, so wait for the completion of AddDomain
  // before relying on a result here.
  if (!ReadRecord(identifier_)) return std::nullopt;
  const std::string tmp = DomainFolder(identifier_) + "/tmp";
  if (!StandinFiles::MakeFolders(tmp, 0700)) return std::nullopt;
  return tmp;
}

}  // namespace FileProvider
