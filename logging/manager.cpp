#include "logging/manager.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

#include "logging/assert.h"
#include "logging/channel_pattern.h"
#include "logging/commands.h"
#include "logging/console_write.h"
#include "logging/file_backend.h"
#include "logging/hot_filter.h"
#include "logging/platform.h"
#include "logging/trace_redirector.h"
#include "logging/txt_writer.h"
#include "logging/worker.h"

namespace Logging {

const char* const STDNULL_CHANNEL = "null";
const char* const STDDBGR_CHANNEL = "debugger";
const char* const STDPANIC_CHANNEL = "panic";
const char* const LoggingTrace = "logging-trace";

namespace {

std::atomic<LoggingManager::ConfigurationReader> g_configurationReader{nullptr};
std::atomic<std::uint64_t> g_nextInstance{1};
std::atomic<LoggingManager::CommandRunner> g_commandRunner{nullptr};
// The manager once GetLogger has made it, so that the printf entry reaches it with one load.
std::atomic<LoggingManager*> g_madeLogger{nullptr};

bool IsPattern(const char* name) { return name != nullptr && name != NoChannel && std::strncmp(name, "re:", 3) == 0; }

// The static storage of one event entry point, used for critical events so that they can be
// built when the stack is short.
template <int Point>
struct CriticalStorage {
  alignas(LogEvent) static unsigned char bytes[sizeof(LogEvent)];
  static std::atomic<bool> inUse;
};
template <int Point>
alignas(LogEvent) unsigned char CriticalStorage<Point>::bytes[sizeof(LogEvent)];
template <int Point>
std::atomic<bool> CriticalStorage<Point>::inUse{false};

// Builds the event from args and hands it to send. Inlined, as the delivery below it is, so that
// few frames lie between the caller and the write of the line: every return that the write
// leaves behind it costs a mispredicted return once the system call is back.
template <int Point, class Send, class... Args>
__attribute__((always_inline)) inline void WithEventTo(int level, Send&& send, Args&&... args) {
  using Storage = CriticalStorage<Point>;
  if (level >= 5 && !Storage::inUse.exchange(true, std::memory_order_acquire)) {
    auto* event = new (Storage::bytes) LogEvent(std::forward<Args>(args)...);
    send(*event);
    event->~LogEvent();
    Storage::inUse.store(false, std::memory_order_release);
    return;
  }
  LogEvent event(std::forward<Args>(args)...);
  send(event);
}

template <int Point, class... Args>
void WithEvent(int level, LoggingManager& manager, const char* channel, bool async, Args&&... args) {
  if (async) {
    WithEventTo<Point>(
        level, [&](LogEvent& event) { manager.SendEventAsync(channel, event); }, std::forward<Args>(args)...);
  } else {
    WithEventTo<Point>(
        level, [&](LogEvent& event) { manager.SendEvent(channel, event); }, std::forward<Args>(args)...);
  }
}

// The channel an event is delivered to: its text up to the first '#'. The event itself keeps
// the whole text, so that a folder channel finds the subchannel (the hive) behind the '#'.
class ChannelId {
 public:
  explicit ChannelId(const char* channel) {
    if (channel == nullptr || channel == NoChannel) {
      value_ = channel;
      return;
    }
    const char* hash = std::strchr(channel, '#');
    if (hash == nullptr) {
      value_ = channel;
    } else {
      copy_.assign(channel, static_cast<std::size_t>(hash - channel));
      value_ = copy_.c_str();
    }
  }
  const char* get() const { return value_; }

 private:
  const char* value_;
  std::string copy_;
};

void TracerAddRef(_log_tracer_t*) {}
int TracerRelease(_log_tracer_t*) { return 1; }
void TracerTrace(_log_tracer_t*, const char* channel, int level, std::uint16_t module, std::uint16_t code,
                 const unsigned short* text) {
  GetLogger().Trace(channel, level, module, code, text);
}
void TracerTraceWithFields(_log_tracer_t*, const char* channel, int level, std::uint16_t module, std::uint16_t code,
                           const unsigned short* text, const _log_event_field* fields, int count) {
  GetLogger().TraceWithFields(channel, level, module, code, text, fields, count);
}
void TracerTraceError(_log_tracer_t*, const char* channel, int level, const _log_error_t* error) {
  GetLogger().TraceError(channel, level, error);
}

std::uint32_t DrawCookie() {
  static std::mutex mutex;
  static std::mt19937 generator(std::random_device{}());
  std::lock_guard<std::mutex> guard(mutex);
  std::uint32_t cookie = 0;
  while (cookie == 0 || cookie > 0x7FFFFFFFu) cookie = generator();  // the flat interface returns an int
  return cookie;
}

}  // namespace

bool IsPredefinedChannel(const char* name) {
  return name != nullptr && name != NoChannel &&
         (std::strcmp(name, STDNULL_CHANNEL) == 0 || std::strcmp(name, STDDBGR_CHANNEL) == 0 ||
          std::strcmp(name, STDPANIC_CHANNEL) == 0);
}

ChannelConfig* CreatePredefinedChannelConfig(const char* name) {
  if (name == nullptr || name == NoChannel) return nullptr;
  if (std::strcmp(name, STDNULL_CHANNEL) == 0) return new NullConfig();
  if (std::strcmp(name, STDDBGR_CHANNEL) == 0 || std::strcmp(name, STDPANIC_CHANNEL) == 0) {
    return new DebuggerConfig();
  }
  return nullptr;
}

const char* PredefinedChannels::NormalizeChannelID(const char* name) const {
  if (name == NoChannel) return name;
  if (name == nullptr || *name == '\0') return defaultChannel_.c_str();
  return name;
}

void PredefinedChannels::AdjustDefaultChannel(bool exists) {
  if (exists || IsPredefinedChannel(defaultChannel_.c_str())) return;
  defaultChannel_ = STDDBGR_CHANNEL;
}

// The channels an event has reached; a few live inline so that delivery rarely allocates.
class LoggingManager::Visited {
 public:
  bool Contains(std::string_view name) const {
    for (std::size_t i = 0; i < size_ && i < kInline; ++i) {
      if (inline_[i] == name) return true;
    }
    for (const auto& entry : more_) {
      if (entry == name) return true;
    }
    return false;
  }
  void Add(std::string_view name) {
    if (size_ < kInline) {
      inline_[size_] = name;
    } else {
      more_.push_back(name);
    }
    ++size_;
  }

 private:
  static constexpr std::size_t kInline = 8;
  std::string_view inline_[kInline];
  std::size_t size_ = 0;
  std::vector<std::string_view> more_;
};

LoggingManager::LoggingManager()
    : tracer_{TracerAddRef, TracerRelease, TracerTrace, TracerTraceWithFields, TracerTraceError},
      instance_(g_nextInstance.fetch_add(1)) {
  InstallCommandSources();
}

LoggingManager::~LoggingManager() {
  stopping_.store(true, std::memory_order_release);
  RemoveAllChannels();
}

void LoggingManager::SetConfigurationReader(ConfigurationReader reader) { g_configurationReader.store(reader); }
void LoggingManager::SetCommandRunner(CommandRunner runner) { g_commandRunner.store(runner); }

std::uint32_t LoggingManager::InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer) {
  if (config == nullptr) return 0;
  std::uint32_t expected = 0;
  // Claim initialisation with a placeholder so that a racing second call sees a cookie.
  if (!cookie_.compare_exchange_strong(expected, ~0u)) return 0;

  InitConfigCopy copy;
  copy.HasLogDir = config->LogDir != nullptr;
  copy.HasConfigDir = config->ConfigDir != nullptr;
  copy.HasConfigFile = config->ConfigFile != nullptr;
  if (copy.HasLogDir) copy.LogDir = config->LogDir;
  if (copy.HasConfigDir) copy.ConfigDir = config->ConfigDir;
  if (copy.HasConfigFile) copy.ConfigFile = config->ConfigFile;
  copy.ControlPipe = config->ControlPipe != 0 ? 1 : 0;
  copy.Listener = config->Listener != 0 ? 1 : 0;
  copy.MinPort = config->MinPort;
  copy.MaxPort = config->MaxPort;
  copy.XmlConfig = config->XmlConfig;
  {
    WriteLocker guard(lock_);
    init_ = copy;
  }
  if (config->MinPort != 0 && config->MaxPort != 0) {
    if (!(config->MaxPort >= config->MinPort)) {
      AssertionFailed("config->MaxPort >= config->MinPort", __FILE__, __LINE__);
    }
    if (!(config->MaxPort > config->MinPort || !config->Listener)) {
      AssertionFailed("config->MaxPort > config->MinPort || !config->Listener", __FILE__, __LINE__);
    }
    lowestPort_ = static_cast<std::uint16_t>(config->MinPort);
    highestPort_ = static_cast<std::uint16_t>(config->MaxPort);
  }
  {
    std::lock_guard<std::mutex> guard(panicMutex_);
    if (panicTracer_ != nullptr && panicTracer_->Release != nullptr) panicTracer_->Release(panicTracer_);
    panicTracer_ = panicTracer;
  }
  LogEvent::Initialize();
  const std::uint32_t cookie = DrawCookie();
  pendingXml_.store(copy.XmlConfig, std::memory_order_release);
  TableChanged();  // filter summaries wait for the configuration
  controlPipeName_ = "logging-control-" + std::to_string(GetCurrentProcessId());
  cookie_.store(cookie);
  if (const CommandRunner runner = g_commandRunner.load(); runner != nullptr) {
    runner(*this, "LOGGING_INIT_CMD");
    if (copy.XmlConfig == 0) runner(*this, "LOGGING_POST_INIT_CMD");
  }
  StartWorker(*this);
  return cookie;
}

int LoggingManager::Deinitialize(std::uint32_t cookie) {
  std::uint32_t expected = cookie;
  if (cookie == 0 || cookie == ~0u || !cookie_.compare_exchange_strong(expected, ~0u)) return 0;
  stopping_.store(true, std::memory_order_release);
  StopWorker(*this);
  RemoveAllChannels();
  GzCompressor::Shutdown();
  {
    std::lock_guard<std::mutex> guard(panicMutex_);
    if (panicTracer_ != nullptr && panicTracer_->Release != nullptr) panicTracer_->Release(panicTracer_);
    panicTracer_ = nullptr;
  }
  cookie_.store(0);
  return 1;
}

void LoggingManager::ReadConfiguration() {
  pendingXml_.store(init_.XmlConfig, std::memory_order_release);
  TableChanged();
  CompleteInitialization();
}

void LoggingManager::CompleteInitialization() {
  if (pendingXml_.load(std::memory_order_acquire) == 0) return;
  WriteLocker guard(lock_);
  const std::uint32_t type = pendingXml_.exchange(0);
  if (type == 0) return;
  if (const ConfigurationReader reader = g_configurationReader.load(); reader != nullptr) reader(*this, type);
  if (const CommandRunner runner = g_commandRunner.load(); runner != nullptr) runner(*this, "LOGGING_POST_INIT_CMD");
}

void LoggingManager::Log(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list args,
                         bool async) {
  if (async) {
    const ChannelId id(channel);
    WithEvent<0>(level, *this, id.get(), true, channel, level, tag, format, args);
    return;
  }
  if (FilteredOutFast(channel, level)) return;
  LogUnlessFilteredOut(channel, level, tag, format, args);
}

// Inlined, with the delivery below it, into LogPrintf at the end of this file.
__attribute__((always_inline)) inline void LoggingManager::LogUnlessFilteredOut(const char* channel, int level,
                                                                                const _log_line_tag* tag,
                                                                                const char* format, va_list args) {
  DirectRoute route;
  if (!RouteFromLast(channel, level, route) && FilteredOutSlow(channel, level, &route)) return;
  if (route.channel != nullptr) {
    // A cached name holds neither a subchannel nor a pattern: the event's channel is the name.
    WithEventTo<0>(
        level, [&](LogEvent & event) __attribute__((always_inline)) { SendDirect(channel, route, event); }, channel,
        level, tag, format, args);
    return;
  }
  const ChannelId id(channel);
  WithEvent<0>(level, *this, id.get(), false, channel, level, tag, format, args);
}

void LoggingManager::Trace(const char* channel, int level, std::uint16_t module, std::uint16_t code,
                           const unsigned short* text) {
  if (FilteredOut(channel, level)) return;
  const ChannelId id(channel);
  WithEvent<1>(level, *this, id.get(), false, channel, module, code, level, text,
               static_cast<const _log_event_field*>(nullptr), 0);
}

void LoggingManager::TraceWithFields(const char* channel, int level, std::uint16_t module, std::uint16_t code,
                                     const unsigned short* text, const _log_event_field* fields, int count) {
  if (FilteredOut(channel, level)) return;
  const ChannelId id(channel);
  WithEvent<2>(level, *this, id.get(), false, channel, module, code, level, text, fields, count);
}

void LoggingManager::TraceError(const char* channel, int level, const _log_error_t* error) {
  if (FilteredOut(channel, level)) return;
  const ChannelId id(channel);
  WithEvent<3>(level, *this, id.get(), false, channel, level, error);
}

void LoggingManager::SendEvent(const char* channel, LogEvent& event) {
  if (channel == NoChannel) return;
  if (channel == nullptr || std::strcmp(channel, LoggingTrace) != 0) CompleteInitialization();
  Visited visited;
  if (IsPattern(channel)) {
    const PatternMatch matched = MatchPattern(channel);
    ReadLocker guard(lock_);
    for (const std::string& name : matched.names) {
      if (Channels.find(name) != Channels.end()) DeliverEvent(name, event, visited);
    }
    return;
  }
  ReadLocker guard(lock_);
  const Channel* known = nullptr;
  const char* name = NormalizeChannelID(channel);
  auto it = Channels.find(std::string_view(name));
  if (it == Channels.end() && IsPredefinedChannel(name)) {
    const std::string copy(name);
    AutoCreateUnderReadLock(copy.c_str());
    name = NormalizeChannelID(channel);
    it = Channels.find(std::string_view(name));
  }
  if (it != Channels.end()) known = &it->second;
  DeliverEvent(name, event, visited, known);
}

void LoggingManager::SendEventAsync(const char*, LogEvent& event) {
  if (Deinitializing()) return;
  // Asynchronous events travel through the trace redirector, which exists only while the
  // network receiver runs; without it they are dropped.
  RedirectEventAsync(event);
}

void LoggingManager::DeliverEvent(std::string_view name, LogEvent& event, Visited& visited, const Channel* known) {
  if (visited.Contains(name)) return;
  visited.Add(name);
  if (known == nullptr) {
    const auto it = Channels.find(name);
    if (it != Channels.end()) known = &it->second;
  }
  if (known == nullptr) {
    UpdateAccessStat(name, nullptr);
    return;
  }
  UpdateAccessStat(name, known->access);
  Backend& backend = *known->backend;
  const std::string& redirection = backend.GetRedirection();
  if (!redirection.empty()) {
    DeliverEvent(redirection, event, visited);
    return;
  }
  if (!backend.SkipEvent(event)) CallHandler(backend, event);
  for (const auto& link : backend.GetLinks()) {
    if (Channels.find(std::string_view(link)) == Channels.end()) {
      AssertionFailed("it != Channels.end() || !\"logging: Invalid link\"", __FILE__, __LINE__);
      continue;
    }
    DeliverEvent(link, event, visited);
  }
}

__attribute__((always_inline)) inline void LoggingManager::CallHandler(Backend& backend, LogEvent& event) {
  backend.IncreaseUsageCount();
  if (!backend.IsSerialized()) {
    backend.HandleEvent(event);
    return;
  }
  // Under the channel table's read lock, so the back end's configuration stays as it is.
  backend.PrepareEvent(event);
  Mutex* lock = backend.GetLock();
  // A caller that finds the lock taken may leave its line to the holder.
  if (!lock->TryLock()) {
    if (backend.HandOver(event)) return;
    lock->Lock();
  }
  struct Release {
    Mutex* lock;
    ~Release() { lock->Unlock(); }
  } const release{lock};
  switch (backend.GetInlined()) {
    case Backend::Inlined::Console:
      static_cast<ConsoleBackend&>(backend).HandleEventInline(event);
      break;
    case Backend::Inlined::PlainFile:
      static_cast<FileBackend&>(backend).HandleEventInline(event);
      break;
    case Backend::Inlined::None:
      backend.HandleEvent(event);
      break;
  }
}

LoggingManager::AccessCount* LoggingManager::MarkAccessed(std::string_view name) {
  Common::Locker<Mutex> guard(accessLock_);
  auto it = accessMap_.find(name);
  if (it == accessMap_.end()) it = accessMap_.try_emplace(std::string(name)).first;
  return &it->second;
}

namespace {

constexpr unsigned kOwnedShards = 15;  // the shards below the shared one
static_assert(kOwnedShards < 32, "one bit of g_shardOwners per owned shard");

// Bit i is set while a thread owns shard i of every access count.
std::atomic<std::uint32_t> g_shardOwners{0};
// Both constant-initialised, so that reading them costs no initialisation check on the hot path.
thread_local unsigned t_shard = ~0u;
struct FilterCache;
// Read first by every filtered-out call. In the shared library the general model would look it up
// through a call each time; one word of the static TLS reserve is enough, also when the library
// is loaded at run time.
__attribute__((tls_model("initial-exec"))) thread_local FilterCache* t_filter = nullptr;
// Set at thread exit, when the thread's shard or its filter cache goes: the summaries add to
// the owned shard without a locked instruction and are not used again.
thread_local bool t_retired = false;

// Gives the thread's shard back when the thread ends. Code that still logs from a later
// thread-exit destructor counts on the shared shard, not on one a new thread may own by then.
struct ShardOwnership {
  unsigned shard = ~0u;
  ~ShardOwnership() {
    if (shard >= kOwnedShards) return;
    t_shard = kOwnedShards;
    t_filter = nullptr;
    t_retired = true;
    ClearHotFilter();
    // Release: the next owner's plain additions continue from this thread's last ones.
    g_shardOwners.fetch_and(~(1u << shard), std::memory_order_release);
  }
};
thread_local ShardOwnership t_ownership;

unsigned ThreadShard() {
  if (t_shard != ~0u) return t_shard;
  std::uint32_t owners = g_shardOwners.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t free = ~owners & ((1u << kOwnedShards) - 1);
    if (free == 0) {
      t_shard = kOwnedShards;
      break;
    }
    const unsigned bit = static_cast<unsigned>(__builtin_ctz(free));
    if (g_shardOwners.compare_exchange_weak(owners, owners | (1u << bit), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      t_ownership.shard = bit;
      t_shard = bit;
      break;
    }
  }
  return t_shard;
}

// One addition to a shard of the calling thread.
inline void AddToShard(std::atomic<std::uint32_t>& count, bool shared) {
  if (shared) {
    count.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Only this thread writes its shard: readers see the old or the new total, never a lost one.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

}  // namespace

void LoggingManager::AccessCount::Add() {
  static_assert(kSharedShard == kOwnedShards, "the shard past the owned ones is the shared one");
  const unsigned shard = ThreadShard();
  AddToShard(shards[shard].count, shard == kSharedShard);
}

std::uint32_t LoggingManager::AccessCount::Total() const {
  std::uint32_t total = 0;
  for (const auto& shard : shards) total += shard.count.load(std::memory_order_relaxed);
  return total;
}

void LoggingManager::UpdateAccessStat(std::string_view name, AccessCount* known) {
  if (known == nullptr) known = MarkAccessed(name);
  known->Add();
}

namespace {

// What one name reached when the filter cache was filled.
struct FilterEntry {
  std::uint64_t instance = 0;  // 0: empty
  std::uint64_t generation = 0;
  int minimumLevel = 0;     // events below it reach no back end
  bool forDefault = false;  // filled for the default channel (a null or empty name)
  bool shared = false;      // the thread counts on the shared shard
  // The calling thread's shard of the count of every name an event would pass through; a name
  // that reaches more names than this takes the full path.
  static constexpr unsigned kCounts = 4;
  unsigned countCount = 0;
  std::atomic<std::uint32_t>* counts[kCounts] = {};
  // The one channel the name reaches when it has no redirection and no links, else null.
  const void* direct = nullptr;
  std::string name;
};

constexpr unsigned kFilterEntries = 4;

struct FilterCache {
  FilterEntry entries[kFilterEntries];
  unsigned next = 0;
  // The entry that answered the previous call: most call sites repeat a name.
  FilterEntry* last = &entries[0];
  // A thread-exit destructor that logs after this one takes the full path.
  ~FilterCache() {
    t_filter = nullptr;
    t_retired = true;
    ClearHotFilter();
  }
};

// The entries need construction; the pointer to them does not, so the hot path reads a plain
// thread-local word.
thread_local FilterCache t_filterStorage;

// Channel names are short: a byte loop inline beats measuring the caller's text and comparing
// it through the library calls.
inline bool SameName(const std::string& cached, const char* name) {
  const char* known = cached.c_str();
  for (;; ++known, ++name) {
    if (*known != *name) return false;
    if (*known == '\0') return true;
  }
}

inline bool ForName(const FilterEntry& entry, const char* channel) {
  if (channel == nullptr || *channel == '\0') return entry.forDefault;
  return !entry.forDefault && SameName(entry.name, channel);
}

// The manager's direct route (a type of its own) from an entry that has one.
template <class Route>
void FillRoute(const FilterEntry& entry, Route& route) {
  route.channel = static_cast<decltype(route.channel)>(entry.direct);
  route.generation = entry.generation;
  route.count = entry.counts[0];
  route.shared = entry.shared;
}

inline void CountFiltered(const FilterEntry& entry) {
  for (unsigned i = 0; i < entry.countCount; ++i) AddToShard(*entry.counts[i], entry.shared);
}

}  // namespace

__attribute__((always_inline)) inline bool LoggingManager::FilteredOutFast(const char* channel, int level) {
  // The call site that logged last logs again: one entry, read without a locked instruction.
  if (const FilterCache* cache = t_filter; cache != nullptr) {
    const FilterEntry& entry = *cache->last;
    if (level < entry.minimumLevel && entry.generation == Generation() && entry.instance == instance_ &&
        channel != NoChannel && ForName(entry, channel)) {
      CountFiltered(entry);
      return true;
    }
  }
  return false;
}

__attribute__((always_inline)) inline bool LoggingManager::RouteFromLast(const char* channel, int level,
                                                                         DirectRoute& route) {
  // A thread whose cache has gone (at its exit) has no pointer to it any more.
  const FilterCache* cache = t_filter;
  if (cache == nullptr) return false;
  const FilterEntry& entry = *cache->last;
  if (entry.direct == nullptr || level < entry.minimumLevel || entry.generation != Generation() ||
      entry.instance != instance_ || channel == NoChannel || !ForName(entry, channel))
    return false;
  FillRoute(entry, route);
  return true;
}

__attribute__((always_inline)) inline bool LoggingManager::FilteredOut(const char* channel, int level) {
  return FilteredOutFast(channel, level) || FilteredOutSlow(channel, level);
}

bool LoggingManager::FilteredOutSlow(const char* channel, int level, DirectRoute* route) {
  if (channel == NoChannel || t_retired) return false;
  // Read before the pending check: a configuration made pending later also moves it.
  const std::uint64_t generation = Generation();
  if (pendingXml_.load(std::memory_order_acquire) != 0) return false;
  const bool forDefault = channel == nullptr || *channel == '\0';
  if (t_filter == nullptr) t_filter = &t_filterStorage;
  FilterCache& cache = *t_filter;
  FilterEntry* entry = nullptr;
  for (unsigned i = 0; i < kFilterEntries; ++i) {
    if (cache.entries[i].instance == instance_ && ForName(cache.entries[i], channel)) {
      entry = &cache.entries[i];
      cache.last = entry;
      break;
    }
  }
  if (entry == nullptr || entry->generation != generation) {
    // Patterns and subchannels take the full path; cached names never hold either.
    if (!forDefault && (std::strncmp(channel, "re:", 3) == 0 || std::strchr(channel, '#') != nullptr)) return false;
    if (entry == nullptr) {
      entry = &cache.entries[cache.next++ % kFilterEntries];
      cache.last = entry;
    }
    entry->instance = 0;
    ReadLocker guard(lock_);
    const char* name = NormalizeChannelID(channel);
    if (Channels.find(std::string_view(name)) == Channels.end() && IsPredefinedChannel(name)) return false;
    // Walk the channels an event would reach, as delivery does.
    int minimum = INT_MAX;
    std::vector<AccessCount*> counts;
    std::vector<std::string_view> seen;
    struct Step {
      std::string_view name;
      bool link;  // a link to a missing channel is an assertion of the full path
    };
    std::vector<Step> pending{{std::string_view(name), false}};
    bool exact = true;
    const Channel* direct = nullptr;
    while (!pending.empty() && exact) {
      const Step step = pending.back();
      const std::string_view next = step.name;
      pending.pop_back();
      const auto it = Channels.find(next);
      if (it == Channels.end() && step.link) {
        exact = false;
        continue;
      }
      bool already = false;
      for (const auto& s : seen) already |= s == next;
      if (already) continue;
      seen.push_back(next);
      if (it == Channels.end()) {
        counts.push_back(MarkAccessed(next));
        continue;
      }
      counts.push_back(it->second.access);
      const Backend& backend = *it->second.backend;
      if (!backend.GetRedirection().empty()) {
        pending.push_back({backend.GetRedirection(), false});
        continue;
      }
      const int level = backend.MinimumLevel();
      if (level == INT_MIN) exact = false;
      minimum = std::min(minimum, level);
      const auto& links = backend.GetLinks();
      if (counts.size() == 1 && links.empty()) direct = &it->second;
      for (auto link = links.rbegin(); link != links.rend(); ++link) pending.push_back({*link, true});
    }
    if (!exact || counts.size() > FilterEntry::kCounts) return false;
    const unsigned shard = ThreadShard();
    entry->countCount = static_cast<unsigned>(counts.size());
    for (unsigned i = 0; i < entry->countCount; ++i) entry->counts[i] = &counts[i]->shards[shard].count;
    entry->name = forDefault ? std::string() : std::string(channel);
    entry->forDefault = forDefault;
    entry->shared = shard == AccessCount::kSharedShard;
    entry->minimumLevel = minimum;
    entry->generation = generation;
    entry->direct = direct;
    entry->instance = instance_;
  }
  if (level >= entry->minimumLevel) {
    if (route != nullptr && entry->direct != nullptr) FillRoute(*entry, *route);
    return false;
  }
  CountFiltered(*entry);
  // The exported printf entry answers for the process-wide manager alone, and only a name that
  // reaches one channel counted on a shard of this thread's own.
  if (!forDefault && entry->countCount == 1 && !entry->shared && this == g_madeLogger.load(std::memory_order_relaxed))
    FillHotFilter(channel, entry->minimumLevel, lock_.ChangeCounter(), entry->generation, entry->counts[0]);
  return true;
}

__attribute__((always_inline)) inline void LoggingManager::SendDirect(const char* channel, const DirectRoute& route,
                                                                      LogEvent& event) {
  if (pendingXml_.load(std::memory_order_acquire) == 0) {
    ReadLocker guard(lock_);
    // Under the read lock an unchanged generation means the table is the one the route was
    // found in: the channel is still there, without redirection or links.
    if (Generation() == route.generation) {
      AddToShard(*route.count, route.shared);
      Backend& backend = *route.channel->backend;
      if (!backend.SkipEvent(event)) CallHandler(backend, event);
      return;
    }
  }
  SendEvent(channel, event);
}

constinit thread_local HotFilter t_hotFilter{INT_MIN, 0, nullptr, 0, nullptr, {}};

void FillHotFilter(const char* channel, int minimumLevel, const std::atomic<std::uint64_t>& changes,
                   std::uint64_t generation, std::atomic<std::uint32_t>* count) {
  HotFilter& slot = t_hotFilter;
  const std::size_t length = std::strlen(channel);
  if (length >= sizeof slot.name) {
    slot.minimumLevel = INT_MIN;
    return;
  }
  std::memset(slot.name, 0, sizeof slot.name);
  std::memcpy(slot.name, channel, length);
  slot.nameBits = (2u << length) - 1;  // the name's bytes and its terminating zero
  slot.changes = &changes;
  slot.generation = generation;
  slot.count = count;
  slot.minimumLevel = minimumLevel;
}

// ---- self-trace and panic

void LoggingManager::LogTraceV(int level, const char* format, va_list args) {
  if (Deinitializing()) return;
  if (format == nullptr) {
    AssertionFailed("format", __FILE__, __LINE__);
    return;
  }
  LogEvent event(LoggingTrace, level, nullptr, format, args);
  SendEvent(LoggingTrace, event);
}

void LoggingManager::LogTrace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogTraceV(level, format, args);
  va_end(args);
}

// Reports go out only while the library runs, and a missing format is a programming error.
bool LoggingManager::MayReport(const char* format) const {
  if (Deinitializing()) return false;
  if (format == nullptr) {
    AssertionFailed("format", __FILE__, __LINE__);
    return false;
  }
  return true;
}

void LoggingManager::LogTraceAsync(const char* format, ...) {
  if (!MayReport(format)) return;
  va_list args;
  va_start(args, format);
  LogEvent event(LoggingTrace, 2, nullptr, format, args);
  SendEventAsync(LoggingTrace, event);
  va_end(args);
}

_log_tracer_t* LoggingManager::PanicTracer() {
  std::lock_guard<std::mutex> guard(panicMutex_);
  return panicTracer_;
}

namespace {

constexpr std::uint32_t kPanicFlags = OF_TZD | OF_DUMPERROR | OF_TID | OF_TIMESTAMP | OF_NATIVE_EOL;

// The panic channel's back end reports its own failures (a file it cannot open, lock or write)
// through PanicMessage again, which would run the same back end once more without end. Such a
// nested report goes to standard error instead, and marks the report it interrupted, whose
// text the failing back end has lost, for standard error as well.
struct PanicReentry {
  static thread_local int depth;
  static thread_local bool nestedFailed;
};
thread_local int PanicReentry::depth = 0;
thread_local bool PanicReentry::nestedFailed = false;

void PanicToStandardError(LogEvent& event) {
  std::vector<char> line;
  const std::size_t length = event.GetOutputBuffer(kPanicFlags, {nullptr, true}, line);
  if (length == 0) return;
  std::fwrite(line.data(), 1, length, stderr);
  std::fflush(stderr);
}

}  // namespace

void LoggingManager::PanicMessage(const char* format, ...) {
  if (!MayReport(format)) return;
  va_list args;
  va_start(args, format);
  if (PanicReentry::depth > 0) {
    {
      LogEvent event(STDPANIC_CHANNEL, 4, nullptr, format, args);
      PanicToStandardError(event);
    }
    va_end(args);
    PanicReentry::nestedFailed = true;
    return;
  }
  struct Depth {
    Depth() {
      ++PanicReentry::depth;
      PanicReentry::nestedFailed = false;
    }
    ~Depth() { --PanicReentry::depth; }
  } depth;
  {
    LogEvent event(STDPANIC_CHANNEL, 4, nullptr, format, args);
    _log_tracer_t* tracer = nullptr;
    {
      // Hold a reference while the tracer runs: a panic channel tuned meanwhile replaces it.
      std::lock_guard<std::mutex> guard(panicMutex_);
      tracer = panicTracer_;
      if (tracer != nullptr && tracer->AddRef != nullptr) tracer->AddRef(tracer);
    }
    if (tracer != nullptr) {
      std::vector<char> line;
      const std::size_t length = event.GetOutputBuffer(kPanicFlags, {nullptr, true}, line);
      std::vector<unsigned short> wide(length + 1, 0);
      for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(line[i]);
      const CommonData& common = event.GetCommonData();
      if (tracer->Trace != nullptr)
        tracer->Trace(tracer, nullptr, common.level, common.module, common.code, wide.data());
      if (tracer->Release != nullptr) tracer->Release(tracer);
      if (PanicReentry::nestedFailed) PanicToStandardError(event);
    } else {
      DebuggerBackend fallback;
      fallback.SetConfig(STDPANIC_CHANNEL, DebuggerConfig());
      fallback.HandleEvent(event);
    }
  }
  va_end(args);
  va_start(args, format);
  {
    LogEvent event(LoggingTrace, 5, nullptr, format, args);
    SendEventAsync(LoggingTrace, event);
  }
  va_end(args);
}

namespace {

constexpr std::uint32_t PANIC_LOGIC_STUB_SIGN = 0x62736c70;

struct PanicStub {
  _log_tracer_t table;
  std::uint32_t Signature;
  std::atomic<std::int64_t> RefCount;
  std::shared_ptr<Backend> backend;
};

PanicStub* CheckStub(_log_tracer_t* tracer) {
  auto* me = reinterpret_cast<PanicStub*>(tracer);
  if (!(me && me->Signature == PANIC_LOGIC_STUB_SIGN)) {
    AssertionFailed("me && me->Signature == PANIC_LOGIC_STUB_SIGN", __FILE__, __LINE__);
    return nullptr;
  }
  if (!(me->RefCount.load() > 0)) {
    AssertionFailed("me->RefCount > 0", __FILE__, __LINE__);
    return nullptr;
  }
  return me;
}

void StubAddRef(_log_tracer_t* tracer) {
  if (PanicStub* me = CheckStub(tracer); me != nullptr) me->RefCount.fetch_add(1);
}

int StubRelease(_log_tracer_t* tracer) {
  PanicStub* me = CheckStub(tracer);
  if (me == nullptr) return 0;
  const std::int64_t left = me->RefCount.fetch_sub(1) - 1;
  if (left == 0) {
    me->Signature = 0;
    delete me;
  }
  return static_cast<int>(left);
}

void StubHandle(PanicStub* me, LogEvent& event) {
  Backend& backend = *me->backend;
  Mutex* lock = backend.IsSerialized() ? backend.GetLock() : nullptr;
  Common::Locker<Mutex> guard(lock);
  backend.HandleEvent(event);
}

void StubTrace(_log_tracer_t* tracer, const char*, int level, std::uint16_t module, std::uint16_t code,
               const unsigned short* text) {
  if (PanicStub* me = CheckStub(tracer); me != nullptr) {
    LogEvent event(STDPANIC_CHANNEL, module, code, level, text, nullptr, 0);
    StubHandle(me, event);
  }
}

void StubTraceWithFields(_log_tracer_t* tracer, const char*, int level, std::uint16_t module, std::uint16_t code,
                         const unsigned short* text, const _log_event_field* fields, int count) {
  if (PanicStub* me = CheckStub(tracer); me != nullptr) {
    LogEvent event(STDPANIC_CHANNEL, module, code, level, text, fields, count);
    StubHandle(me, event);
  }
}

void StubTraceError(_log_tracer_t* tracer, const char*, int level, const _log_error_t* error) {
  if (PanicStub* me = CheckStub(tracer); me != nullptr) {
    LogEvent event(STDPANIC_CHANNEL, level, error);
    StubHandle(me, event);
  }
}

}  // namespace

void LoggingManager::SetPanicLogic(const std::shared_ptr<Backend>& backend) {
  auto* stub = new PanicStub{
      {StubAddRef, StubRelease, StubTrace, StubTraceWithFields, StubTraceError}, PANIC_LOGIC_STUB_SIGN, {1}, backend};
  _log_tracer_t* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(panicMutex_);
    old = panicTracer_;
    panicTracer_ = &stub->table;
  }
  if (old != nullptr && old->Release != nullptr) old->Release(old);
}

void LoggingManager::ReleaseAtExit() {
  Deinitialize(Cookie());
  stopping_.store(true, std::memory_order_release);
  RemoveAllChannels();
  WriteLocker guard(lock_);
  // Other threads' filter summaries point into the statistics; the write lock has changed the
  // table's generation, so none of them is used again.
  {
    Common::Locker<Mutex> access(accessLock_);
    accessMap_.clear();
  }
  init_ = InitConfigCopy();
  std::string().swap(controlPipeName_);
  std::string(STDDBGR_CHANNEL).swap(defaultChannel_);
}

LoggingManager& GetLogger() {
  alignas(LoggingManager) static unsigned char storage[sizeof(LoggingManager)];
  static LoggingManager* manager = new (storage) LoggingManager();
  // A static object's destructor runs at exit, and at the unloading of the shared library
  // that carries it; an atexit handler would outlive the unloaded code.
  struct Stopper {
    ~Stopper() { manager->ReleaseAtExit(); }
  };
  static Stopper stopper;
  if (g_madeLogger.load(std::memory_order_relaxed) == nullptr) g_madeLogger.store(manager, std::memory_order_release);
  return *manager;
}

namespace {

__attribute__((noinline)) void LogPrintfFirst(const char* channel, int level, const _log_line_tag* tag,
                                              const char* format, va_list args) {
  GetLogger().Log(channel, level, tag, format, args, false);
}

}  // namespace

// The printf entry past its filter test, entered by a jump: the filtered-out call sets up none of
// this frame, and the whole delivery of a line is inlined here, down to the console's write, so
// that its system call leaves this one frame of the library's behind it. The tag comes by value,
// as the entry had it, so that the entry's own arguments are passed on in place.
__attribute__((noinline)) void LogPrintf(const char* channel, int level, _log_line_tag tag, const char* format,
                                         va_list args) {
  try {
    LoggingManager* manager = g_madeLogger.load(std::memory_order_acquire);
    if (manager == nullptr) return LogPrintfFirst(channel, level, &tag, format, args);
    if (manager->FilteredOutFast(channel, level)) return;
    manager->LogUnlessFilteredOut(channel, level, &tag, format, args);
  } catch (...) {
  }
}

}  // namespace Logging
