#pragma once

// The back end of a channel: what every channel has besides its configuration (redirection,
// links, lock, usage count, properties), and its binding to a configuration class.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/common/mutex.h"
#include "logging/channel_config.h"
#include "logging/log_event.h"

namespace Logging {

class Backend;

struct PropertyDesc {
  enum Type : std::uint32_t { DWORD = 0, BOOL = 1, STRING = 2 };
  const char* name;
  bool readOnly;
  std::uint32_t type;
  void* value;
  // Used when value is null: get true reads into value, false writes from it.
  std::uint32_t (*accessor)(Backend* backend, const char* name, void* value, bool get);
  std::uint32_t constant;
};

class Backend {
 public:
  explicit Backend(std::uint32_t flags) : flags_(flags) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  virtual void HandleEvent(LogEvent& event) = 0;
  // For a serialised back end, called by the manager before it takes the back end's lock for
  // HandleEvent: formats what HandleEvent will write into the event, which belongs to the
  // calling thread, so that the lock guards the output alone and callers format in parallel.
  virtual void PrepareEvent(LogEvent&) {}
  // For a serialised back end whose lock the manager found taken, in place of waiting for the
  // lock and HandleEvent: true when the event was written before the call returns, by this
  // thread or by the lock's holder on its behalf; false to take the usual way.
  virtual bool HandOver(LogEvent&) { return false; }
  [[nodiscard]] virtual int SetConfig(const char* channel, const ChannelConfig& config) = 0;
  virtual const ChannelConfig& GetConfig() const = 0;
  virtual void BuildPropertyArray() = 0;
  virtual int SetLevel(int level) = 0;
  virtual void StopChannel() {}
  virtual void FlushBuffers() {}
  // True when the channel is disabled or the event is below its level.
  virtual bool SkipEvent(const LogEvent& event) const;
  // Every event below this level is skipped (INT_MAX: all of them). A back end that decides
  // SkipEvent otherwise answers INT_MIN, so that the manager never skips on its behalf.
  virtual int MinimumLevel() const;
  [[nodiscard]] virtual int ReadLog(int count, std::string& out, int file);
  virtual std::vector<std::string> GetPropertyName(bool user);
  [[nodiscard]] virtual int GetProperty(const char* name, std::string& out);
  [[nodiscard]] virtual int GetDWordProperty(const char* name, unsigned& value);
  [[nodiscard]] virtual int CreateSubchannel(const char* channel, const char* sub, std::string& out);

  // The back-end flags with the configuration's output bits.
  std::uint32_t GetFlags() const;
  std::uint64_t GetUsageCount() const;
  void IncreaseUsageCount() { usage_[UsageStripe()].count.fetch_add(1, std::memory_order_relaxed); }
  Mutex* GetLock() { return &lock_; }
  // The back ends whose line the manager's delivery writes itself, without a virtual call.
  enum class Inlined : std::uint8_t { None, Console, PlainFile };
  Inlined GetInlined() const { return inlined_; }
  // Asked without the lock it decides about: the panic path enters while the channel is tuned.
  bool IsSerialized() const { return (LoadLive(flags_) & BF_SERIALIZE) != 0; }

  const std::string& GetRedirection() const { return redirection_; }
  void SetRedirection(const char* name) { redirection_ = name != nullptr ? name : ""; }
  const std::vector<std::string>& GetLinks() const { return links_; }
  [[nodiscard]] int AddLink(const std::string& name);
  [[nodiscard]] int RemoveLink(const std::string& name);

  [[nodiscard]] int SetProperty(const char* name, const char* value);

  using NotificationHook = void (*)(void* context, int kind, const void* data, std::size_t size);
  void SetNotificationHook(NotificationHook hook, void* context) {
    hook_ = hook;
    hookContext_ = context;
  }
  void ReportEvent(int kind, const void* data, std::size_t size);

 protected:
  // The level as read during delivery: other threads change it under the channel's read lock.
  static std::uint32_t LoadLevel(const ChannelConfig& config) { return LoadLive(config.Level); }

  std::uint32_t flags_;  // changed under the back end's lock, read whole without it
  std::vector<PropertyDesc> properties_;
  Inlined inlined_ = Inlined::None;  // set once, by the constructor of such a back end

 private:
  const PropertyDesc* FindProperty(const char* name) const;

  std::string redirection_;
  std::vector<std::string> links_;
  Mutex lock_;
  // The usage count, one part per group of threads, each on a cache line of its own: one counter
  // that every event of every thread adds to would keep moving between the processors, and the
  // back end's other fields with it.
  static constexpr int kUsageStripes = 8;
  struct alignas(64) UsagePart {
    std::atomic<std::uint64_t> count{0};
  };
  static int UsageStripe();
  UsagePart usage_[kUsageStripes];
  std::map<std::string, std::string> userProperties_;
  NotificationHook hook_ = nullptr;
  void* hookContext_ = nullptr;
};

template <class Config, std::uint32_t InitialFlags>
class BaseBackend : public Backend {
 public:
  BaseBackend() : Backend(InitialFlags) {}

  const ChannelConfig& GetConfig() const override { return Config_; }
  int SetLevel(int level) override {
    StoreLive(Config_.Level, static_cast<std::uint32_t>(level));
    return 0;
  }
  int SetConfig(const char* channel, const ChannelConfig& config) override {
    // The manager's write lock keeps its own deliveries out, but the panic path enters a
    // serialised back end under the back end's lock alone, from any thread.
    Common::Locker<Mutex> guard(IsSerialized() ? GetLock() : nullptr);
    if (const int refused = BeforeConfigChange(config); refused != 0) return refused;
    BuildPropertyArray();
    Config_ = config;
    if (!Config_.MsgPrefix.empty()) {
      unsigned unresolved = 0;
      Config_.MsgPrefix = ProcessTemplate(Config_.MsgPrefix.c_str(), {TPL_PID | TPL_PNAME, nullptr}, &unresolved);
      if (unresolved == 0) {
        StoreLive(flags_, flags_ | BF_LITERAL_PREFIX);
      } else {
        StoreLive(flags_, flags_ & ~static_cast<std::uint32_t>(BF_LITERAL_PREFIX));
      }
    } else {
      StoreLive(flags_, flags_ | BF_LITERAL_PREFIX);
    }
    return ApplyConfig(channel);
  }
  [[nodiscard]] virtual int ApplyConfig(const char*) { return 0; }

 protected:
  // Runs before the configuration is replaced in place. A back end whose own threads read the
  // configuration stops them here: they would read the texts while they are assigned. A code
  // other than 0 refuses the configuration with nothing changed.
  virtual int BeforeConfigChange(const ChannelConfig&) { return 0; }

  PrefixParams Prefix() const {
    return {Config_.MsgPrefix.empty() ? nullptr : Config_.MsgPrefix.c_str(), (flags_ & BF_LITERAL_PREFIX) != 0};
  }

  Config Config_;
};

class NullBackend : public BaseBackend<NullConfig, 0> {
 public:
  void HandleEvent(LogEvent&) override {}
  void BuildPropertyArray() override { properties_.clear(); }
  int ApplyConfig(const char*) override {
    Config_.Flags = 0;
    return 0;
  }
};

// Writing to an attached debugger is not part of this platform: events are discarded.
class DebuggerBackend : public BaseBackend<DebuggerConfig, 0> {
 public:
  void HandleEvent(LogEvent&) override {}
  void BuildPropertyArray() override { properties_.clear(); }
};

class ConsoleBackend : public BaseBackend<ConsoleConfig, BF_SERIALIZE | BF_KEEP_ESCAPES> {
 public:
  ConsoleBackend() { inlined_ = Inlined::Console; }
  void HandleEvent(LogEvent& event) override;
  void PrepareEvent(LogEvent& event) override;
  bool HandOver(LogEvent& event) override;
  void BuildPropertyArray() override { properties_.clear(); }
  // HandleEvent, for the manager's delivery to inline (logging/console_write.h): a line written
  // from there leaves no frames of this back end's own between its system call and the caller.
  inline void HandleEventInline(LogEvent& event);

 private:
  struct WaitingLine;
  // The whole line of an event without colour and escape sequences, in the event's storage,
  // with its stream; false for one that takes the byte-by-byte way.
  inline bool PlainLine(LogEvent& event, const char*& line, std::size_t& size, FILE*& stream);
  // With the lock held: writes the line's size bytes to stream together with the lines that
  // callers left meanwhile, in one write per run of lines for the same stream.
  inline void WriteWithWaiting(FILE* stream, const char* line, std::size_t size);
  // The rest of it once lines wait: first, taken already, goes out after the line (which was
  // written already when first is null), then whatever came meanwhile.
  void WriteWaiting(FILE* stream, WaitingLine* first, const char* line, std::size_t size);
  // A line with colour or escape sequences, field by field through the stream.
  void WriteFormatted(LogEvent& event);

  // Lines of callers that found the lock taken, newest first; the holder writes them.
  std::atomic<WaitingLine*> waiting_{nullptr};
};

class CustomBackend : public BaseBackend<CustomConfig, 0> {
 public:
  void HandleEvent(LogEvent& event) override;
  void BuildPropertyArray() override { properties_.clear(); }
  int ApplyConfig(const char*) override;
};

// The back end for a channel type of this library; null for a type without one here.
Backend* CreateBackend(std::uint32_t type, const std::string& logDir);
// A gate bound within the manager's port range.
Backend* CreateGateBackend();

}  // namespace Logging
