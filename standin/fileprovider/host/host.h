// The system's side of a replicated extension, driven by the line protocol of command.h:
// finds the domain in the user's File Provider store, loads the extension's shared library,
// makes the extension object of that domain through the library's factory and calls it for each command from a thread
// of its own, as the system calls an extension from threads of its own. Every answer is one JSON line, carrying the
// number of the command line it answers ("seq"); a fetch also reports each change of its
// progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "standin/fileprovider/extension/replicated_extension.h"
#include "standin/fileprovider/host/command.h"
#include "standin/fileprovider/host/store.h"

namespace FileProviderHost {

// The domain's folders as the store keeps them, asked at each call: a domain removed
// meanwhile has no temporary folder any more.
class StoreManager : public FileProvider::ExtensionManager {
 public:
  explicit StoreManager(std::string identifier) : identifier_(std::move(identifier)) {}
  std::optional<std::string> TemporaryDirectoryURL() const override { return StoreTemporaryDirectory(identifier_); }

 private:
  std::string identifier_;
};

// A registered domain as the system finds it in the store of the process's user.
struct StoredDomain {
  FileProvider::ExtensionDomain domain;
  std::shared_ptr<FileProvider::ExtensionManager> manager;
  std::string user_visible_directory;
};
// None with the reason when the identifier is no plain name or no domain is registered
// under it.
[[nodiscard]] std::optional<StoredDomain> LookUpDomain(const std::string& identifier, std::string& error);

class Host {
 public:
  using Output = std::function<void(const std::string& line)>;

  // Loads the library and makes the domain's extension object; none with the reason.
  static std::unique_ptr<Host> Load(const std::string& extension_path, const StoredDomain& domain, Output output,
                                    std::string& error);
  Host(std::shared_ptr<FileProvider::ReplicatedExtension> extension, Output output);
  ~Host();

  // Starts the command of one line on a thread of its own; false once "quit" was read.
  bool HandleLine(const std::string& line);
  // Invalidates the extension unless that was done already.
  void InvalidateOnce(long seq);
  // Waits until no command is running, at most `limit`; false when some still run.
  bool WaitIdle(std::chrono::milliseconds limit);

  void Emit(const std::string& line);

 private:
  void Run(long seq, const Command& command);
  void RunEnumeration(long seq, const Command& command);

  std::shared_ptr<FileProvider::ReplicatedExtension> extension_;
  Output output_;
  std::mutex output_m_;
  long next_seq_ = 0;

  std::mutex m_;
  std::condition_variable idle_cv_;
  std::size_t running_ = 0;
  bool invalidated_ = false;
  std::map<std::string, std::shared_ptr<FileProvider::Progress>> downloads_;
};

}  // namespace FileProviderHost
