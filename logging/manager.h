#pragma once

// The one process-wide logging manager: owns every named channel, creates and re-tunes them,
// routes each event to the channel it names and on through redirections and links, keeps the
// access statistics and hands out the library's tracer table.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/mutex.h"
#include "logging/backend.h"
#include "logging/channel_config.h"
#include "logging/channel_lock.h"
#include "logging/log_event.h"

namespace Logging {

extern const char* const STDNULL_CHANNEL;
extern const char* const STDDBGR_CHANNEL;
extern const char* const STDPANIC_CHANNEL;
extern const char* const LoggingTrace;

// The reserved name that addresses nothing: the pointer with all bits set.
inline const char* const NoChannel = reinterpret_cast<const char*>(~static_cast<std::uintptr_t>(0));

bool IsPredefinedChannel(const char* name);
ChannelConfig* CreatePredefinedChannelConfig(const char* name);

class PredefinedChannels {
 public:
  virtual bool ChannelExists(const char* name, bool localOnly) = 0;
  virtual ~PredefinedChannels() = default;

  // Null or empty gives the default channel; the no-channel value passes through.
  const char* NormalizeChannelID(const char* name) const;
  std::string GetDefaultChannelName() const { return defaultChannel_; }
  void SetDefaultChannelName(const std::string& name) { defaultChannel_ = name; }
  // After removals: a vanished default falls back to "debugger" unless it is predefined.
  void AdjustDefaultChannel(bool exists);

 protected:
  std::string defaultChannel_ = "debugger";
};

struct InitConfigCopy {
  std::string LogDir, ConfigDir, ConfigFile;
  bool HasLogDir = false, HasConfigDir = false, HasConfigFile = false;
  std::uint8_t ControlPipe = 0, Listener = 0;
  std::uint32_t MinPort = 0, MaxPort = 0, XmlConfig = 0;
};

class LoggingManager;
// The flat printf entry past its filter test (manager.cpp).
void LogPrintf(const char* channel, int level, _log_line_tag tag, const char* format, va_list args);

class LoggingManager : public PredefinedChannels {
  friend void LogPrintf(const char* channel, int level, _log_line_tag tag, const char* format, va_list args);

 public:
  // Hooks the later parts of the library plug in: the XML reader and the command runner.
  using ConfigurationReader = void (*)(LoggingManager& manager, std::uint32_t type);
  using CommandRunner = void (*)(LoggingManager& manager, const char* variable);

  LoggingManager();
  ~LoggingManager() override;
  LoggingManager(const LoggingManager&) = delete;
  LoggingManager& operator=(const LoggingManager&) = delete;

  std::uint32_t InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer);
  int Deinitialize(std::uint32_t cookie);
  void ReadConfiguration();
  _log_tracer_t* GetTracer() { return &tracer_; }

  void Log(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list args, bool async);
  void Trace(const char* channel, int level, std::uint16_t module, std::uint16_t code, const unsigned short* text);
  void TraceWithFields(const char* channel, int level, std::uint16_t module, std::uint16_t code,
                       const unsigned short* text, const _log_event_field* fields, int count);
  void TraceError(const char* channel, int level, const _log_error_t* error);
  void SendEvent(const char* channel, LogEvent& event);
  void SendEventAsync(const char* channel, LogEvent& event);

  // Channel administration.
  int TuneChannel(const char* name, const _log_channel_config* record);
  int TuneChannel(const char* name, const ChannelConfig& config);
  int RemoveChannel(const char* name);
  void RemoveAllChannels();
  int SetLevel(const char* name, int level);
  int SetDefaultChannel(const char* name);
  std::string GetDefaultChannel();
  int LinkChannel(const char* listener, const char* source);
  int UnlinkChannel(const char* listener, const char* source);
  bool LinkEndsValid(const char* listener, const char* source);
  int RedirectChannel(const char* from, const char* to);
  std::string GetRedirect(const char* name);
  std::vector<std::string> GetLinks(const char* name);
  int GetChannel(const char* name, ChannelConfig*& out);
  // Without localOnly, a name no channel here has is looked for among the remote channels
  // behind the gates.
  bool ChannelExists(const char* name, bool localOnly) override;
  // With the channel lock held: the configuration of the channel of that name, else of a gate's
  // remote channel of that name, else null. A gate's answer comes with the gate's lock held in
  // gateLock, for the caller to release once it has read the configuration.
  const ChannelConfig* FindConfigWithReadLock(const char* name, Mutex*& gateLock);
  int GetProperty(const char* name, const char* property, std::string& out);
  int GetDWordProperty(const char* name, const char* property, std::uint32_t& out);
  int SetProperty(const char* name, const char* property, const char* value);
  std::vector<std::string> GetPropertyName(const char* name, bool user);
  bool GetUsageCount(const char* name, std::uint64_t& out);
  std::vector<std::string> GetChannels();
  // Every channel with a copy of its configuration, in name order, under the read lock only.
  std::vector<OwnerChannel> SnapshotChannels();
  std::map<std::string, std::uint32_t> GetAccessMap();
  void FlushBuffers();
  // The level threshold of a channel (null: the default one); false when there is none.
  bool GetLevel(const char* name, int& level);
  bool Deinitializing() const { return stopping_.load(std::memory_order_acquire); }
  // The stop at process exit, or when the shared library is unloaded: channels, statistics and
  // kept texts go, the object stays for code that still logs.
  void ReleaseAtExit();
  // A stop leaves the self-trace silent for the rest of the process; tests that run one after
  // another in a process start each from a running manager.
  void ClearStoppingMarkForTesting() { stopping_.store(false, std::memory_order_release); }

  // Self-trace on "logging-trace" and the library's report of its own failures.
  void LogTrace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogTraceV(int level, const char* format, va_list args);
  void LogTraceAsync(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PanicMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool MayReport(const char* format) const;
  void SetPanicLogic(const std::shared_ptr<Backend>& backend);
  _log_tracer_t* PanicTracer();

  std::uint32_t Cookie() const { return cookie_.load(); }
  std::uint16_t LowestPort() const { return lowestPort_; }
  std::uint16_t HighestPort() const { return highestPort_; }
  const InitConfigCopy& InitRecord() const { return init_; }
  ChannelLock& Lock() { return lock_; }

  static void SetConfigurationReader(ConfigurationReader reader);
  static void SetCommandRunner(CommandRunner runner);

 private:
  // Deliveries through one name. Every logging thread counts, so the count is spread over
  // cache lines by thread and summed when read. All but the last shard belong to one thread at
  // a time, which adds without a locked instruction (a filtered-out call costs little more than
  // that add); the threads beyond share the last one.
  struct AccessCount {
    static constexpr int kShards = 16;
    static constexpr unsigned kSharedShard = kShards - 1;
    struct alignas(64) Shard {
      std::atomic<std::uint32_t> count{0};
    };
    Shard shards[kShards];
    void Add();
    std::uint32_t Total() const;
  };
  struct Channel {
    std::shared_ptr<Backend> backend;
    AccessCount* access;
  };
  using ChannelMap = std::map<std::string, Channel, std::less<>>;
  class Visited;
  // What the filter cache knows of a name that reaches one channel alone, with no redirection
  // and no links: its delivery needs no look-up, valid while the generation stays the same.
  struct DirectRoute {
    const Channel* channel = nullptr;
    std::uint64_t generation = 0;
    std::atomic<std::uint32_t>* count = nullptr;  // the thread's shard of the name's count
    bool shared = false;                          // that shard is the shared one
  };

  void CompleteInitialization();
  void DeliverEvent(std::string_view name, LogEvent& event, Visited& visited, const Channel* known = nullptr);
  // An event that no channel would take only counts its deliveries: answered from a per-thread
  // cache of what a name reaches, valid while the channel table's generation stays the same.
  // Defined, and used, in the manager's own file only. The fast test answers from the entry
  // that answered last; the full one finds or fills the name's entry.
  inline bool FilteredOut(const char* channel, int level);
  inline bool FilteredOutFast(const char* channel, int level);
  // The direct route of a call that passes the level, from the entry that answered last; false
  // when that entry does not answer it.
  inline bool RouteFromLast(const char* channel, int level, DirectRoute& route);
  // When the call passes and the name has a direct route, route receives it.
  bool FilteredOutSlow(const char* channel, int level, DirectRoute* route = nullptr);
  // Delivers through a route the filter cache handed over, or the usual way when the table has
  // changed since.
  void SendDirect(const char* channel, const DirectRoute& route, LogEvent& event);
  // Log's path past the fast filter test, with the arguments in the same registers.
  void LogUnlessFilteredOut(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list args);
  // Moves with every change of the table, a level, a property, the default channel or a pending
  // configuration: what a filter summary was made from may have changed.
  std::uint64_t Generation() const { return lock_.Changes(); }
  void TableChanged() { lock_.NoteChange(); }
  void CallHandler(Backend& backend, LogEvent& event);
  // The channels a "re:" name selects, in name order, matched against a copy of the table's
  // names: the matcher's work, bounded as it is, never runs under the table lock that every
  // delivery waits for. Empty for a plain name, and for a pattern that does not compile or is
  // too complex for some name (refused, with a self-trace line).
  struct PatternMatch {
    std::vector<std::string> names;
  };
  PatternMatch MatchPattern(const char* name);
  // Resolves a plain name, or a pattern matched beforehand, into existing channel names.
  std::vector<std::string> QueryChannels(const char* name, const PatternMatch& matched);
  int CreateChannel(const std::string& name, const ChannelConfig& config);
  // Creates a missing predefined channel; the write lock is held.
  void AutoCreate(const char* name);
  // Takes the write side, creates a missing predefined channel, returns to the read side.
  void AutoCreateUnderReadLock(const char* name);
  // Under the read lock: the normalised name, marked and, when predefined, made.
  std::string PrepareName(const char* name);
  bool ValidateChannel(const std::string& name, std::vector<std::string>& visited);
  AccessCount* MarkAccessed(std::string_view name);
  void UpdateAccessStat(std::string_view name, AccessCount* known);
  void EraseChannel(ChannelMap::iterator it);

  ChannelMap Channels;
  ChannelLock lock_;
  std::atomic<std::uint32_t> pendingXml_{0};
  InitConfigCopy init_;
  _log_tracer_t tracer_;
  std::mutex panicMutex_;
  _log_tracer_t* panicTracer_ = nullptr;
  std::uint16_t highestPort_ = 24300;
  std::uint16_t lowestPort_ = 24100;
  std::atomic<std::uint32_t> cookie_{0};
  Mutex accessLock_;
  std::map<std::string, AccessCount, std::less<>> accessMap_;
  std::string controlPipeName_;
  std::atomic<bool> stopping_{false};
  const std::uint64_t instance_;
};

// The process-wide manager. It is never destroyed: at exit it stops and drops its channels but
// stays usable for code that still logs from later exit handlers.
LoggingManager& GetLogger();

}  // namespace Logging
