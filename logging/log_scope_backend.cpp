#include "logging/log_scope_backend.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "logging/assert.h"
#include "logging/gz_writer.h"
#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/rotating_file.h"
#include "logging/thread.h"
#include "logging/txt_writer.h"

namespace Logging {

namespace {

constexpr std::size_t kQueueStep = 65536;
constexpr std::size_t kUrgentQueue = 8388608;
// A caller whose line would take the queued bytes and those the management thread is writing
// past this waits for the writer: callers faster than it (a slow disk, compression) would
// otherwise pile up what the urgent mark has already asked to be written, and the memory of a
// channel stays near one urgent queue.
constexpr std::size_t kQueueCap = kUrgentQueue + kQueueStep;
// The writer takes a taken queue in slices of about this much (whole lines).
constexpr std::size_t kWriteSlice = 1048576;
constexpr std::uint32_t kFlushPeriodMs = 3000;
constexpr std::uint32_t kStatPeriodMs = 600000;
constexpr int kSwapsPerTurn = 5;
// The answer of a request that needs the writer while the channel is stopped.
constexpr int kNoWriter = 13;

// The clock of the queue statistics line, read once per line: the coarse clock is a plain memory
// read, and a few milliseconds of error do not matter to a line every ten minutes.
std::uint32_t StatTick() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

std::mutex& BackendSetLock() {
  static std::mutex lock;
  return lock;
}
// Never destroyed: channels a program leaves running end in the manager's static destructor,
// which may run after this file's statics are gone. In static storage rather than on the heap,
// so that unloading the library leaves nothing behind.
std::set<LogScopeBackend*>& BackendSet() {
  alignas(std::set<LogScopeBackend*>) static unsigned char storage[sizeof(std::set<LogScopeBackend*>)];
  static auto* set = new (storage) std::set<LogScopeBackend*>();
  return *set;
}

// The management thread's state; exists while at least one channel runs.
struct ManagerInstance {
  std::vector<LogScopeBackend*> backends;
  ThreadHandle* thread = nullptr;
  bool stop = false;
};

std::mutex g_listLock;
// The management thread queues text too (a repaired file's restored lines): it never waits for
// the queue to be taken, since it is the one that takes it.
thread_local bool t_managementThread = false;
std::condition_variable g_wake;
bool g_wakePending = false;
// A wake-up asked for while the list lock was busy: looked at before the thread sleeps again.
std::atomic<bool> g_wakeAsked{false};
ManagerInstance* g_instance = nullptr;

std::uint32_t ManagementThread(void* argument) {
  auto* instance = static_cast<ManagerInstance*>(argument);
  t_managementThread = true;
  std::unique_lock<std::mutex> guard(g_listLock);
  auto lastTick = std::chrono::steady_clock::now();
  while (!instance->stop) {
    const auto deadline = lastTick + std::chrono::milliseconds(100);
    g_wake.wait_until(guard, deadline, [&] { return g_wakePending || instance->stop; });
    g_wakePending = false;
    if (instance->stop) break;
    const auto now = std::chrono::steady_clock::now();
    const bool timedOut = now >= deadline;
    if (timedOut) lastTick = now;
    auto& list = instance->backends;
    for (std::size_t i = 0; i < list.size();) {
      if (!list[i]->WorkerFunc(timedOut)) {
        LogScopeBackend* backend = list[i];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        backend->OnShutdown();
      } else {
        ++i;
      }
    }
    if (g_wakeAsked.exchange(false)) g_wakePending = true;
  }
  return 0;
}

}  // namespace

void LogScopeManager::WakeUp() {
  {
    std::lock_guard<std::mutex> guard(g_listLock);
    g_wakePending = true;
  }
  g_wake.notify_all();
}

void LogScopeManager::WakeUpSoon() {
  if (g_listLock.try_lock()) {
    g_wakePending = true;
    g_listLock.unlock();
    g_wake.notify_all();
    return;
  }
  g_wakeAsked.store(true);
}

bool LogScopeManager::Add(LogScopeBackend* backend) {
  std::lock_guard<std::mutex> guard(g_listLock);
  if (g_instance == nullptr) {
    auto* instance = new ManagerInstance();
    instance->thread = CreateThread(ManagementThread, instance);
    // No instance is kept without its thread: the next channel to start tries again.
    if (instance->thread == nullptr) {
      delete instance;
      return false;
    }
    g_instance = instance;
  }
  g_instance->backends.push_back(backend);
  return true;
}

void LogScopeManager::Remove(LogScopeBackend*) {
  ManagerInstance* instance = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_listLock);
    if (g_instance == nullptr || !g_instance->backends.empty()) return;
    instance = g_instance;
    g_instance = nullptr;
    instance->stop = true;
  }
  g_wake.notify_all();
  if (instance->thread != nullptr) WaitForThreadTermination(instance->thread);
  delete instance;
}

// ---- the writers' common part ----

std::uint32_t LogScopeBackend::LogWriter::MaxFiles() const { return LoadLive(config_->MaxFiles); }
std::uint32_t LogScopeBackend::LogWriter::MaxSize() const { return LoadLive(config_->MaxSize); }

std::string LogScopeBackend::LogWriter::GenerateName(int n, bool fullPath) {
  char name[256];
  std::snprintf(name, sizeof name, "%s.%d.%s", config_->Prefix.c_str(), n, config_->Extension.c_str());
  return fullPath ? folder_ + name : std::string(name);
}

namespace {

bool Exists(const std::string& path, bool& otherError) {
  struct stat st;
  otherError = false;
  if (::stat(path.c_str(), &st) == 0) return true;
  otherError = errno != ENOENT;
  return false;
}

}  // namespace

bool LogScopeBackend::LogWriter::DarnHole(int n) {
  const int maxFiles = static_cast<int>(MaxFiles());
  int m = n + 1;
  bool other = false;
  for (; m < maxFiles; ++m) {
    if (Exists(GenerateName(m, true), other)) break;
    if (other) return false;
  }
  if (m >= maxFiles) return false;
  bool renamed = false;
  for (int to = n, from = m; from < maxFiles; ++from) {
    const std::string source = GenerateName(from, true);
    if (::rename(source.c_str(), GenerateName(to, true).c_str()) == 0) {
      renamed = true;
      ++to;
    } else if (errno != ENOENT) {
      break;
    }
  }
  return renamed;
}

void LogScopeBackend::LogWriter::DarnHoles() {
  if (MaxFiles() <= 2) return;
  for (int n = 1; n < static_cast<int>(MaxFiles()) - 1;) {
    bool other = false;
    if (Exists(GenerateName(n, true), other)) {
      ++n;
      continue;
    }
    if (other) return;
    if (!DarnHole(n)) return;
    n = 1;
  }
}

bool LogScopeBackend::LogWriter::RenameLog(const std::string& from, const std::string& to) {
  ::unlink(to.c_str());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return true;
    GetLogger().PanicMessage("LogScopeBackend: unable to rename %s to %s. error %i", from.c_str(), to.c_str(), errno);
    return false;
  }
  return true;
}

bool LogScopeBackend::LogWriter::RenameFirstLog(const std::string& from, const std::string& to) {
  return RenameLog(from, to);
}

void LogScopeBackend::LogWriter::RotateLogs() {
  const std::uint32_t maxFiles = MaxFiles();
  if (maxFiles == 0) {
    AssertionFailed("Config.MaxFiles", "logging/static/writer", __LINE__);
    return;
  }
  DarnHoles();
  const std::string last = GenerateName(static_cast<int>(maxFiles) - 1, true);
  if (!RemoveIfPresent(last)) {
    GetLogger().PanicMessage("LogScopeBackend: unable to remove %s. error %i", last.c_str(), errno);
  }
  for (int k = static_cast<int>(maxFiles) - 1; k >= 1; --k) {
    const std::string from = GenerateName(k - 1, true);
    const std::string to = GenerateName(k, true);
    if (k == 1) {
      RenameFirstLog(from, to);
    } else {
      RenameLog(from, to);
    }
  }
  backend_->ReportEvent(0, nullptr, 0);
}

std::size_t LogScopeBackend::LogWriter::GetNextChunk(std::span<const std::size_t> sizes, std::size_t& first,
                                                     std::size_t limit, bool allowOneOver) {
  if (limit == 0) {
    AssertionFailed("maxSize", "logging/static/writer", __LINE__);
    return 0;
  }
  if (first >= sizes.size()) return 0;
  std::size_t total = sizes[first++];
  while (first < sizes.size()) {
    const std::size_t next = sizes[first];
    if (total + next < limit) {
      total += next;
      ++first;
      continue;
    }
    if (allowOneOver) {
      total += next;
      ++first;
    }
    break;
  }
  return total;
}

// ---- the back end ----

// Not serialised by the manager: callers format their lines in parallel and the queue word alone
// orders them, so that logging threads do not wait for each other's formatting.
LogScopeBackend::LogScopeBackend(const std::string& baseFolder)
    : baseFolder_(baseFolder.empty() ? GetExeDirectory() : baseFolder), lastStatTick_(StatTick()) {
  std::lock_guard<std::mutex> guard(BackendSetLock());
  BackendSet().insert(this);
}

LogScopeBackend::~LogScopeBackend() {
  Stop();
  for (Shard& shard : shards_) {
    for (const QueueBlock& block : shard.blocks) pool_.Give(block);
    for (const QueueBlock& block : shard.takenBlocks) pool_.Give(block);
  }
  std::lock_guard<std::mutex> guard(BackendSetLock());
  BackendSet().erase(this);
}

void LogScopeBackend::Stop() {
  if (running_.load()) {
    stop_.store(true);
    urgent_.store(true);
    LogScopeManager::WakeUp();
    stopped_.Wait();
    running_.store(false);
    LogScopeManager::Remove(this);
  }
  delete writer_;
  writer_ = nullptr;
  MarkFlushed();
}

void LogScopeBackend::MarkFlushed() {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    flushedSeq_ = takenLines_ + (queueWord_.load() >> kCountShift);
  }
  flushedCondition_.notify_all();
}

// The management thread names, darns and rotates the files from the configuration while the
// channel runs: the channel is stopped before the configuration is replaced. A configuration
// without files is refused first, so that the running channel keeps its own.
int LogScopeBackend::BeforeConfigChange(const ChannelConfig& next) {
  if (next.GetType() == CT_LOGSCOPE && static_cast<const LogScopeConfig&>(next).MaxFiles == 0) {
    return LOGGING_RC_INVALID_PARAM;
  }
  Stop();
  return 0;
}

int LogScopeBackend::ApplyConfig(const char* channel) {
  if (Config_.MaxFiles == 0) return LOGGING_RC_INVALID_PARAM;
  Stop();
  stop_.store(false);
  channel_ = channel != nullptr ? channel : "";
  if (!Config_.Folder.empty()) baseFolder_ = Config_.Folder;
  if (!baseFolder_.empty() && baseFolder_.back() != '/') baseFolder_ += '/';
  if (Config_.Prefix.empty()) Config_.Prefix = channel_;
  {
    std::lock_guard<std::mutex> guard(BackendSetLock());
    for (LogScopeBackend* other : BackendSet()) {
      if (other != this && other->Config_.Prefix == Config_.Prefix) {
        GetLogger().LogTrace(2, "!!! Two LogScope backends with the same prefix. Using autogenerated prefix: %p",
                             static_cast<void*>(this));
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<void*>(this));
        Config_.Prefix = text;
        break;
      }
    }
  }
  if (!Config_.Enabled) return 0;
  if (Config_.MaxSize == 0) return LOGGING_RC_INVALID_PARAM;
  LogWriter* writer = Config_.Compression == LogScopeConfig::GZIP ? CreateGzWriter() : CreateTxtWriter();
  writer_ = writer;
  const int rc = writer->ApplyConfig();
  if (rc != 0) {
    writer_ = nullptr;
    delete writer;
    return rc;
  }
  currentFile_ = writer->GenerateName(0, true);
  stopped_.Reset();
  lastFlushTick_ = GetTimeInMillisec();
  running_.store(true);
  if (!LogScopeManager::Add(this)) {
    // Without the management thread nothing would take the queue: a critical event or a flush
    // would wait for it forever and the queue would fill up to its cap. The channel stays
    // stopped, its lines are dropped, and the caller learns that it could not start.
    running_.store(false);
    writer_ = nullptr;
    delete writer;
    stopped_.Set();
    MarkFlushed();
    GetLogger().LogTrace(2, "LogScope(%s): unable to start the management thread", channel_.c_str());
    return LOGGING_RC_INTERNAL;
  }
  return 0;
}

void LogScopeBackend::StopChannel() { Stop(); }

LogScopeBackend::LogWriter* LogScopeBackend::CreateGzWriter() { return new GzWriter(baseFolder_, &Config_, this); }
LogScopeBackend::LogWriter* LogScopeBackend::CreateTxtWriter() { return new TxtWriter(baseFolder_, &Config_, this); }

namespace {

// The shard of the calling thread: threads take the shards in turn, so that up to kShards
// threads each have one of their own.
int ThreadShard(int shards) {
  static std::atomic<unsigned> next{0};
  thread_local const int shard = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % shards);
  return shard;
}

}  // namespace

bool LogScopeBackend::Fits(std::uint64_t word, std::size_t length) const {
  const std::size_t held = (word & kBytesMask) + inFlight_.load(std::memory_order_relaxed);
  // A single line longer than the cap still goes into an empty queue.
  return held + length <= kQueueCap || held == 0;
}

bool LogScopeBackend::ReserveIn(Shard& shard, std::size_t length, bool queueHeld) {
  if (!shard.blocks.empty() && Holds(shard.blocks.back(), length)) return true;
  QueueBlock block;
  bool fresh = false;
  // The line is lost when the system has no memory left for it.
  if (!pool_.Take(length + sizeof(Entry), block, fresh)) return false;
  shard.blocks.push_back(block);
  if (fresh && queueHeld) std::atomic_ref<std::uint32_t>(reallocations_).fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool LogScopeBackend::AppendOutputData(const char* line, std::size_t length) {
  // The management thread queues text too (a repaired file's restored lines): it never waits for
  // room, since it is the one that makes it.
  const bool mayWait = !t_managementThread;
  // Lines of 4 GiB and more would not fit the queue word's byte count.
  if (length > kBytesMask / 2) return false;
  Shard& shard = shards_[ThreadShard(kShards)];
  std::unique_lock<std::mutex> guard(shard.lock);
  std::uint64_t word = 0;
  // Set when a failed exchange has just read the word afresh.
  bool current = false;
  for (;;) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    // Whether the shard has room already, looked at before the word is read: the word's cache
    // line is the one every caller changes, and the exchange below finds it still here only when
    // nothing comes between the two.
    const bool roomy = !shard.blocks.empty() && Holds(shard.blocks.back(), length);
    // Read for writing: a plain read would fetch the word's cache line shared, and the exchange
    // below fetch it once more to change it.
    if (!current) word = queueWord_.fetch_add(0, std::memory_order_relaxed);
    current = false;
    if (!mayWait || Fits(word, length) || !running_.load()) {
      if (!roomy && !ReserveIn(shard, length, (word & kBytesMask) != 0)) return false;
      // The line's number and bytes counted at once; the management thread clears the word
      // only with every shard lock held, so the number stays this shard's until it is stored.
      if (queueWord_.compare_exchange_weak(word, word + ((std::uint64_t{1} << kCountShift) | length),
                                           std::memory_order_acq_rel, std::memory_order_relaxed)) {
        break;
      }
      current = true;
      continue;
    }
    // Asked outside the locks, which the management thread takes inside its own; asked again now
    // and then, since a wake-up that comes just as it goes to sleep waits for its next tick.
    guard.unlock();
    urgent_.store(true);
    LogScopeManager::WakeUpSoon();
    {
      std::unique_lock<std::mutex> wait(queueLock_);
      flushedCondition_.wait_for(wait, std::chrono::milliseconds(20), [&] {
        return Fits(queueWord_.load(std::memory_order_relaxed), length) || !running_.load() || stop_.load();
      });
    }
    guard.lock();
  }
  const Entry entry = (word >> kCountShift << kCountShift) | length;
  QueueBlock& block = shard.blocks.back();
  std::memcpy(block.data + block.used, line, length);
  block.used += length;
  ++block.lines;
  std::memcpy(block.data + block.capacity - block.lines * sizeof(Entry), &entry, sizeof(Entry));
  guard.unlock();
  const std::size_t queued = (word & kBytesMask) + length;
  std::atomic_ref<std::uint32_t> maxQueue(maxQueue_);
  for (std::uint32_t seen = maxQueue.load(std::memory_order_relaxed); queued > seen;) {
    if (maxQueue.compare_exchange_weak(seen, static_cast<std::uint32_t>(queued), std::memory_order_relaxed)) break;
  }
  if (queued >= kUrgentQueue) {
    urgent_.store(true);
    if (mayWait) LogScopeManager::WakeUpSoon();
  }
  return true;
}

void LogScopeBackend::AppendString(const char* text, std::size_t length) {
  if (text == nullptr) return;
  if (length == static_cast<std::size_t>(-1)) length = std::strlen(text);
  AppendOutputData(text, length);
}

void LogScopeBackend::DbgPrint(const char* format, ...) {
  if ((Config_.Flags & OF_DEBUG) == 0) return;
  va_list args;
  va_start(args, format);
  {
    LogEvent event(nullptr, 1, nullptr, format, args);
    std::vector<char> line;
    const std::size_t length = event.GetOutputBuffer(0, {nullptr, true}, line);
    if (length != 0) AppendOutputData(line.data(), length);
  }
  va_end(args);
}

void LogScopeBackend::HandleEvent(LogEvent& event) {
  // A channel without a writer (disabled, refused or stopping) has nothing to drain its queue:
  // its lines are dropped rather than kept without bound.
  if (!running_.load(std::memory_order_acquire)) return;
  // Callers format in parallel, each into its own buffer; the queue word orders the lines.
  thread_local std::vector<char> line;
  const std::size_t length = event.GetOutputBuffer(Config_.Flags, Prefix(), line);
  if (length == 0) return;
  if (!AppendOutputData(line.data(), length)) return;
  const std::uint32_t now = StatTick();
  const std::uint32_t statTick = lastStatTick_.load(std::memory_order_relaxed);
  if (now < statTick || now - statTick >= kStatPeriodMs) {
    std::uint32_t queued, maxQueue, reallocations;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      const std::uint32_t tick = lastStatTick_.load(std::memory_order_relaxed);
      if (now >= tick && now - tick < kStatPeriodMs) return;
      lastStatTick_.store(now, std::memory_order_relaxed);
      if (now < tick) return;  // the clock wrapped: only the tick is reset
      queued = static_cast<std::uint32_t>(queueWord_.load() & kBytesMask);
      maxQueue = std::atomic_ref<std::uint32_t>(maxQueue_).load(std::memory_order_relaxed);
      reallocations = reallocations_;
    }
    GetLogger().LogTrace(2, "LogScope(%s): queueSize=%u maxQueueSize=%u reallocations=%u", channel_.c_str(), queued,
                         maxQueue, reallocations);
  }
  if (event.GetLevel() > 4) FlushBuffers();
}

std::uint32_t LogScopeBackend::QueuedBytes() { return static_cast<std::uint32_t>(queueWord_.load() & kBytesMask); }

void LogScopeBackend::WaitFlushed(std::uint64_t seq) {
  std::unique_lock<std::mutex> guard(queueLock_);
  flushedCondition_.wait(guard, [&] { return flushedSeq_ >= seq || !running_.load(); });
}

void LogScopeBackend::FlushBuffers() {
  if (!Config_.Enabled || !running_.load(std::memory_order_acquire)) return;
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    seq = takenLines_ + (queueWord_.load() >> kCountShift);
  }
  lastFlushTick_ = 0;
  urgent_.store(true);
  LogScopeManager::WakeUp();
  WaitFlushed(seq);
}

bool LogScopeBackend::TakeQueue() {
  std::lock_guard<std::mutex> guard(queueLock_);
  for (Shard& shard : shards_) shard.lock.lock();
  const std::uint64_t word = queueWord_.load();
  const bool taken = word != 0;
  if (taken) {
    // Counted as being written before the queue is cleared: a caller's room check may count
    // the bytes twice for a moment, never not at all.
    inFlight_.store(word & kBytesMask);
    queueWord_.store(0);
    takenLines_ += word >> kCountShift;
    writtenSeq_ = takenLines_;
    for (Shard& shard : shards_) {
      if (!shard.takenBlocks.empty()) AssertionFailed("data.size() == 0", "logging/static/log_scope_backend", __LINE__);
      // The callers go on in blocks from the pool.
      shard.takenBlocks.swap(shard.blocks);
    }
  }
  for (Shard& shard : shards_) shard.lock.unlock();
  if (taken) flushedCondition_.notify_all();
  return taken;
}

void LogScopeBackend::WriteTaken(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    inFlight_.store(inFlight_.load() - bytes);
  }
  flushedCondition_.notify_all();
}

void LogScopeBackend::WriteData() {
  if (!TakeQueue()) return;
  // A shard's blocks hold its lines in their order; a block without lines (one taken for a line
  // that then waited for room) is passed over.
  Shard* only = nullptr;
  int holding = 0;
  for (Shard& shard : shards_) {
    for (const QueueBlock& block : shard.takenBlocks) {
      if (block.lines == 0) continue;
      only = &shard;
      ++holding;
      break;
    }
  }
  const auto entryOf = [](const QueueBlock& block, std::size_t line) {
    Entry entry;
    std::memcpy(&entry, block.data + block.capacity - (line + 1) * sizeof(Entry), sizeof(Entry));
    return entry;
  };
  const auto lengthOf = [](Entry entry) { return static_cast<std::size_t>(entry & kBytesMask); };
  // The room written lines made is announced once a whole slice has been written.
  std::size_t written = 0;
  const auto announce = [&] {
    if (written < kWriteSlice) return;
    WriteTaken(written);
    written = 0;
  };
  // Per shard, the blocks given back so far.
  std::size_t blockAt[kShards] = {};
  sliceSizes_.clear();
  if (holding == 1) {
    // One thread's lines, already in order: handed to the writer a block at a time from where
    // they lie, each written block going back to the pool at once.
    const int k = static_cast<int>(only - shards_);
    for (const auto& blocks = only->takenBlocks; blockAt[k] < blocks.size(); ++blockAt[k]) {
      const QueueBlock& block = blocks[blockAt[k]];
      if (block.lines != 0) {
        for (std::size_t i = 0; i < block.lines; ++i) sliceSizes_.push_back(lengthOf(entryOf(block, i)));
        writer_->Write({block.data, block.used}, sliceSizes_);
        written += block.used;
        sliceSizes_.clear();
      }
      pool_.Give(block);
      announce();
    }
  } else if (holding > 1) {
    // The lines of several threads merged by their numbers, which run from 0 without gaps, in
    // slices of a quarter of the size: they are copied once more.
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      for (const QueueBlock& block : shard.takenBlocks) total += block.lines;
    }
    if (mergedBytes_.capacity() == 0) mergedBytes_.reserve(kWriteSlice / 4 + kQueueStep);
    const auto writeMerged = [&] {
      writer_->Write(mergedBytes_, sliceSizes_);
      written += mergedBytes_.size();
      mergedBytes_.clear();
      sliceSizes_.clear();
      announce();
    };
    // Per shard, its next line: its entry in the block and its place, and its number (none when
    // the shard has no more lines).
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::size_t lineAt[kShards] = {}, offsets[kShards] = {};
    std::uint64_t nextNumber[kShards];
    // Moves shard k to the block that holds its next line, giving back the blocks passed.
    const auto seek = [&](int k) {
      const auto& blocks = shards_[k].takenBlocks;
      while (blockAt[k] < blocks.size() && lineAt[k] == blocks[blockAt[k]].lines) {
        pool_.Give(blocks[blockAt[k]++]);
        lineAt[k] = 0;
        offsets[k] = 0;
      }
      nextNumber[k] = blockAt[k] < blocks.size() ? entryOf(blocks[blockAt[k]], lineAt[k]) >> kCountShift : kNone;
    };
    // The shards that hold lines: the next line is looked for among these only, starting at the
    // one that held the line before.
    int holders[kShards];
    int held = 0;
    for (int j = 0; j < kShards; ++j) {
      seek(j);
      if (nextNumber[j] != kNone) holders[held++] = j;
    }
    int h = 0;
    for (std::uint64_t number = 0; number < total; ++number) {
      for (int tried = 1; nextNumber[holders[h]] != number && tried < held; ++tried) h = h + 1 == held ? 0 : h + 1;
      const int k = holders[h];
      if (nextNumber[k] != number) {
        AssertionFailed("number < total", "logging/static/log_scope_backend", __LINE__);
        break;
      }
      const QueueBlock& block = shards_[k].takenBlocks[blockAt[k]];
      const std::size_t size = lengthOf(entryOf(block, lineAt[k]));
      if (!sliceSizes_.empty() && mergedBytes_.size() + size > kWriteSlice / 4) writeMerged();
      const char* at = block.data + offsets[k];
      mergedBytes_.insert(mergedBytes_.end(), at, at + size);
      sliceSizes_.push_back(size);
      offsets[k] += size;
      ++lineAt[k];
      seek(k);
    }
    if (!sliceSizes_.empty()) writeMerged();
  }
  for (int j = 0; j < kShards; ++j) {
    Shard& shard = shards_[j];
    for (std::size_t i = blockAt[j]; i < shard.takenBlocks.size(); ++i) pool_.Give(shard.takenBlocks[i]);
    shard.takenBlocks.clear();
  }
  std::lock_guard<std::mutex> guard(queueLock_);
  inFlight_.store(0);
  flushedCondition_.notify_all();
}

bool LogScopeBackend::WorkerFunc(bool timedOut) {
  if (stop_.load()) return false;
  const bool urgent = urgent_.exchange(false);
  if (!urgent && !timedOut) return true;
  bool wrote = false;
  for (int i = 0; i < kSwapsPerTurn; ++i) {
    if (queueWord_.load() == 0) break;
    WriteData();
    wrote = true;
  }
  const std::uint32_t now = GetTimeInMillisec();
  if (now < lastFlushTick_.load()) lastFlushTick_.store(now);
  if (urgent || now - lastFlushTick_.load() >= kFlushPeriodMs) {
    std::uint64_t written;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      written = writtenSeq_;
    }
    writer_->Flush();
    lastFlushTick_ = now;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      if (written > flushedSeq_) flushedSeq_ = written;
    }
    flushedCondition_.notify_all();
  }
  // A channel that had nothing to write for a whole tick keeps no blocks for lines to come.
  if (timedOut && !wrote) pool_.Trim();
  return true;
}

void LogScopeBackend::OnShutdown() {
  if (queueWord_.load() != 0) WriteData();
  writer_->Flush();
  pool_.Trim();
  MarkFlushed();
  stopped_.Set();
}

int LogScopeBackend::ReadLog(int count, std::string& out, int file) {
  readCount_.fetch_add(1);
  if (writer_ == nullptr) return kNoWriter;
  return writer_->ReadLog(count, out, file);
}

std::string LogScopeBackend::CurrentFile() {
  return writer_ != nullptr ? writer_->GenerateName(0, true) : currentFile_;
}

namespace {

std::uint32_t HomeDirAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::string*>(value) = static_cast<LogScopeBackend*>(backend)->BaseFolder();
  return 0;
}
std::uint32_t CurrentFileAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::string*>(value) = static_cast<LogScopeBackend*>(backend)->CurrentFile();
  return 0;
}
std::uint32_t QueuedAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::uint32_t*>(value) = static_cast<LogScopeBackend*>(backend)->QueuedBytes();
  return 0;
}

}  // namespace

void LogScopeBackend::BuildPropertyArray() {
  properties_.clear();
  properties_.push_back({"folder", true, PropertyDesc::STRING, &Config_.Folder, nullptr, 0});
  properties_.push_back({"prefix", true, PropertyDesc::STRING, &Config_.Prefix, nullptr, 0});
  properties_.push_back({"extension", true, PropertyDesc::STRING, &Config_.Extension, nullptr, 0});
  properties_.push_back({"maxSize", false, PropertyDesc::DWORD, &Config_.MaxSize, nullptr, 0});
  properties_.push_back({"maxFiles", false, PropertyDesc::DWORD, &Config_.MaxFiles, nullptr, 0});
  properties_.push_back({"number-of-logs", false, PropertyDesc::DWORD, &Config_.MaxFiles, nullptr, 0});
  properties_.push_back({"compress", true, PropertyDesc::DWORD, &Config_.Compression, nullptr, 0});
  properties_.push_back({"oneday", true, PropertyDesc::BOOL, &Config_.OneDay, nullptr, 0});
  properties_.push_back({"homeDir", true, PropertyDesc::STRING, nullptr, HomeDirAccessor, 0});
  properties_.push_back({"currentFile", true, PropertyDesc::STRING, nullptr, CurrentFileAccessor, 0});
  properties_.push_back({"maxBuffer", true, PropertyDesc::DWORD, &maxQueue_, nullptr, 0});
  properties_.push_back({"numRelocations", true, PropertyDesc::DWORD, &reallocations_, nullptr, 0});
  properties_.push_back({"queued", true, PropertyDesc::DWORD, nullptr, QueuedAccessor, 0});
  properties_.push_back({"readLog", true, PropertyDesc::DWORD, &readProp_, nullptr, 0});
}

int LogScopeBackend::GetProperty(const char* name, std::string& out) {
  long number = 0;
  if (LogFileNumber(name, number)) {
    if (writer_ == nullptr) return kNoWriter;
    out = writer_->GenerateName(static_cast<int>(number), true);
    return 0;
  }
  readProp_ = static_cast<std::uint32_t>(readCount_.load());
  return Backend::GetProperty(name, out);
}

}  // namespace Logging
