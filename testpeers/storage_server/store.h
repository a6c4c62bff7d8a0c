#pragma once
// The storage server's files: one folder per account, append-only files with a durable size
// and a generation, whole-file locks, and the handles that sessions hold. Thread-safe; every
// operation returns 0 or a negative pylon code.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/quarry_client/wire.h"

namespace testpeers::storage {

class Store {
 public:
  explicit Store(std::string accounts_dir) : dir_(std::move(accounts_dir)) {}
  ~Store();

  std::string AccountDir(const std::string& account) const { return dir_ + "/" + account; }
  [[nodiscard]] int EnsureAccount(const std::string& account);

  // A session is one client; its handles go when it has had no connection for a while.
  void Attach(const std::string& session);
  void Detach(const std::string& session);

  struct Opened {
    uint64_t handle, generation, size;
  };
  [[nodiscard]] int Open(const std::string& account, const std::string& session, const std::string& path,
                         uint32_t flags, Opened& out);
  [[nodiscard]] int Close(const std::string& session, uint64_t handle);
  [[nodiscard]] int Pread(const std::string& session, uint64_t handle, uint64_t offset, uint32_t length,
                          std::string& out);
  [[nodiscard]] int Pwrite(const std::string& session, uint64_t handle, uint64_t offset, uint64_t generation,
                           std::string_view data,
                           std::optional<uint64_t> room);  // room: bytes the space allows
  [[nodiscard]] int Sync(const std::string& session, uint64_t handle, uint64_t& durable);
  [[nodiscard]] int Size(const std::string& session, uint64_t handle, uint64_t& size);
  [[nodiscard]] int Lock(const std::string& session, uint64_t handle, uint32_t level);
  [[nodiscard]] int Punch(const std::string& session, uint64_t handle,
                          const std::vector<std::pair<uint64_t, uint64_t>>& holes);
  [[nodiscard]] int Rollback(const std::string& session, uint64_t handle, uint64_t& generation, uint64_t& size);
  [[nodiscard]] int Stat(const std::string& account, const std::string& path, quarry_wire::Attr& a);
  [[nodiscard]] int List(const std::string& account, const std::string& path, const std::string& after, uint32_t max,
                         std::vector<std::pair<std::string, quarry_wire::Attr>>& out, bool& more);
  [[nodiscard]] int Delete(const std::string& account, const std::string& path);
  [[nodiscard]] int Rename(const std::string& account, const std::string& from, const std::string& to);
  // Bytes that the files of all accounts hold.
  uint64_t Used() const;

 private:
  struct FileState {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 1;
    uint64_t size = 0;
    uint64_t durable = 0;
  };
  struct Handle {
    ~Handle();
    std::string session, full;
    int fd = -1;
    bool writable = false;
    uint32_t lock = 0;
    std::shared_ptr<FileState> st;
  };
  [[nodiscard]] int Resolve(const std::string& account, const std::string& path, std::string& full,
                            bool allow_root) const;
  std::shared_ptr<Handle> Find(const std::string& session, uint64_t handle);
  void Reap();  // mu_ held

  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileState>> files_;  // by full path
  std::map<uint64_t, std::shared_ptr<Handle>> handles_;
  struct Session {
    int connections = 0;
    std::chrono::steady_clock::time_point idle_since;
  };
  std::map<std::string, Session> sessions_;
  uint64_t next_handle_ = 1;
};

}  // namespace testpeers::storage
