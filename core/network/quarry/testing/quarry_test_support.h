/*
 * Lets a test see the events the storage client raises and work with a running storage server. An
 * EventRecorder receives events from its construction to its destruction and keeps them in order
 * as UTF-8. A StorageAccount starts the server, makes a client on a coroutine and creates the
 * account's folder, after which tests write and read files there directly, without going through
 * the client.
 */
#pragma once
// Shared by the storage client's tests: a sink that keeps the storage client's events, and a
// storage server fixture whose client runs on a coroutine of the fixture's process.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/events.h"
#include "core/common/string.h"
#include "testpeers/storage_server/storage_fixture.h"

namespace QuarryTesting {

struct Recorded {
  Common::EventLevel level;
  unsigned int module;
  unsigned int code;
  std::string text;
};

class EventRecorder : public Common::TraceLogic {
 public:
  EventRecorder() { Common::AddTraceLogic(*this); }
  ~EventRecorder() override { Common::RemoveTraceLogic(*this); }
  void Trace(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) override {
    std::string narrow;
    if (text != nullptr) (void)Common::ConvertToUtf8(narrow, text, static_cast<size_t>(-1));
    events.push_back({level, module, code, narrow});
  }
  // Drops the first argument and records through the other overload, so both kinds of call end up
  // in events alike.
  void Trace(const char*, Common::EventLevel level, unsigned int module, unsigned int code,
             const unsigned short* text) override {
    Trace(level, module, code, text);
  }
  bool SupportsLevelFiltering() override { return true; }
  std::vector<Recorded> events;
};

inline Common::String U16(const std::string& text) {
  Common::String out;
  (void)Common::ConvertFromUtf8(out, text.c_str(), text.size());
  return out;
}

// A null text gives an empty string.
inline std::string U8(const unsigned short* text) {
  std::string out;
  if (text != nullptr) (void)Common::ConvertToUtf8(out, text, static_cast<size_t>(-1));
  return out;
}

// A storage server with one account ("alice", the fixture's client certificate) and a client of
// it. Files are placed straight into the account's folder.
struct StorageAccount {
  testpeers::storage::StorageFixture storage;
  quarry_client* client = nullptr;

  explicit StorageAccount(testpeers::storage::Options options = {}) : storage(options) {
    client = testpeers::storage::InCoroutine(storage.proc, [&] { return storage.Client(); });
    std::filesystem::create_directories(storage.server->AccountDir("alice"));
  }
  // This body runs before the storage member is destroyed, so the process that the coroutine needs
  // still exists when the client is put back.
  ~StorageAccount() {
    testpeers::storage::InCoroutine(storage.proc, [&] { quarry_client_put(client); });
  }

  // Plain concatenation: no separator is added between the folder and path.
  std::string Local(const std::string& path) const { return storage.server->AccountDir("alice") + path; }
  void PutFile(const std::string& path, const std::string& content, long long mtimeNs = -1) {
    std::filesystem::create_directories(std::filesystem::path(Local(path)).parent_path());
    // The temporary stream closes at the end of this statement. The content is therefore written
    // before the time is set below; a later write would replace that time.
    std::ofstream(Local(path), std::ios::binary) << content;
    if (mtimeNs >= 0) {
      struct timespec times[2];
      // Access and modification time get the same value, split into seconds and nanoseconds:
      // 1500000000 becomes 1 s and 500000000 ns. A negative mtimeNs leaves the file's own times.
      times[0].tv_sec = times[1].tv_sec = mtimeNs / 1000000000;
      times[0].tv_nsec = times[1].tv_nsec = mtimeNs % 1000000000;
      utimensat(AT_FDCWD, Local(path).c_str(), times, 0);
    }
  }
  void MakeDir(const std::string& path) { std::filesystem::create_directories(Local(path)); }
  // A missing file reads as an empty string, the same as an empty file.
  std::string Content(const std::string& path) const {
    std::ifstream in(Local(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace QuarryTesting
