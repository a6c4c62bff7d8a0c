// The system's side of a replicated extension, driven by the line protocol of command.h:
// loads the extension's shared library, makes the extension object of one domain through the
// library's factory and calls it for each command from a thread of its own, as the system
// calls an extension from threads of its own. Every answer is one JSON line, carrying the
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

namespace FileProviderHost {

struct HostOptions {
  std::string extension_path;
  FileProvider::ExtensionDomain domain;
  std::string temporary_directory;
  std::string user_visible_directory;
};

// --extension PATH --domain ID --temporary-dir DIR --user-visible-dir DIR [--display-name N]
[[nodiscard]] std::optional<HostOptions> ParseHostOptions(int argc, const char* const* argv, std::string& error);

// The domain's folders as the options give them.
class FolderManager : public FileProvider::ExtensionManager {
 public:
  explicit FolderManager(std::string temporary) : temporary_(std::move(temporary)) {}
  std::optional<std::string> TemporaryDirectoryURL() const override {
    if (temporary_.empty()) return std::nullopt;
    return temporary_;
  }

 private:
  std::string temporary_;
};

class Host {
 public:
  using Output = std::function<void(const std::string& line)>;

  // Loads the library and makes the domain's extension object; none with the reason.
  static std::unique_ptr<Host> Load(const HostOptions& options, Output output, std::string& error);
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
