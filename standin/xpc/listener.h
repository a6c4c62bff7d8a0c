// Accepts connections on a service's socket. Each new connection goes to the delegate, which
// sets what it exports and says whether to keep it; a connection the delegate refuses is
// closed before any of its calls is read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "standin/xpc/connection.h"

namespace Xpc {

class Listener {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>&)>;

  // The service of this name for whoever runs us: the privileged folder for root, the user's
  // runtime folder otherwise (service_path.h).
  static std::unique_ptr<Listener> ForMachService(const std::string& name);
  // A socket at a path; `mode` is the socket file's permissions.
  static std::unique_ptr<Listener> ForSocketPath(const std::string& path, mode_t mode);

  ~Listener();  // stops accepting; accepted connections live on

  void SetDelegate(Delegate delegate);
  // Connections open at once at most, in all and per user; more are closed as they come.
  // Root's connections count only toward the total, and the last `root_reserve` places of
  // the total are root's alone: no number of other users' connections shuts root out.
  struct ConnectionLimits {
    std::size_t total = 1024;
    std::size_t per_user = 1024;
    std::size_t root_reserve = 0;
  };
  void SetConnectionLimits(const ConnectionLimits& limits);
  // Makes the folder (root-owned for the privileged one, private for a user's) and listens.
  [[nodiscard]] bool Resume(std::string& error);
  void Invalidate();
  const std::string& Path() const { return path_; }

 private:
  Listener() = default;
  void AcceptLoop();

  std::string path_;
  std::string name_error_;
  mode_t mode_ = 0600;
  mode_t folder_mode_ = 0700;
  Delegate delegate_;
  // The open connections, by user; a connection's end (on whichever thread ends it) takes it away.
  struct Open {
    std::mutex m;
    ConnectionLimits limits;
    std::size_t total = 0;
    std::map<uid_t, std::size_t> by_user;
    // Takes a place for a connection of this user, or says there is none.
    bool Take(uid_t uid);
    void Give(uid_t uid);
  };
  std::shared_ptr<Open> open_ = std::make_shared<Open>();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
};

}  // namespace Xpc
