/*
 * Listens on a Unix socket and runs one thread that accepts connections and offers them to the
 * delegate. Resume prepares the folder and socket and starts the thread; Invalidate wakes it
 * through a pipe, joins it and closes the descriptors. A connection takes a place in the shared
 * count before the delegate sees it, and gives it back on refusal or through its end hook. The
 * hook holds its own reference to that count, so it can run after the listener is gone.
 */
#include "standin/xpc/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "standin/xpc/service_path.h"

namespace Xpc {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The socket's folder must be ours and closed to others, or someone else could put their own
// socket in our service's place.
bool PrepareFolder(const std::string& folder, mode_t mode, std::string& error) {
  // An existing folder is judged by the checks below. Only the last level is made, so the parent
  // must exist.
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    error = Errno("cannot make " + folder);
    return false;
  }
  struct stat st;
  // lstat does not follow links, so a symlink here fails the directory test even when it points to
  // a folder of ours.
  if (lstat(folder.c_str(), &st) != 0) {
    error = Errno("cannot read " + folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    error = folder + " is not a folder of ours closed to others";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Listener> Listener::ForMachService(const std::string& name) {
  bool privileged = getuid() == 0;
  auto path = ServiceSocketPath(name, privileged, getuid());
  // Anyone may knock on the privileged socket; the delegate decides who stays.
  auto l = ForSocketPath(path.value_or(""), privileged ? 0666 : 0600);
  l->folder_mode_ = privileged ? 0755 : 0700;
  // The bad name is kept for Resume to report, as this function has no error to return.
  if (!path) l->name_error_ = "not a service name: " + name;
  return l;
}

std::unique_ptr<Listener> Listener::ForSocketPath(const std::string& path, mode_t mode) {
  std::unique_ptr<Listener> l(new Listener);
  l->path_ = path;
  l->mode_ = mode;
  return l;
}

Listener::~Listener() { Invalidate(); }

bool Listener::Open::Take(uid_t uid) {
  std::lock_guard<std::mutex> l(m);
  if (total >= limits.total) return false;
  if (uid != 0) {
    auto& mine = by_user[uid];
    const std::size_t others_room = limits.total > limits.root_reserve ? limits.total - limits.root_reserve : 0;
    // With total 10 and root_reserve 2, others_room is 8; if 9 are open and 3 are root's, others
    // is 6 and another user still fits.
    std::size_t others = total;
    if (auto root = by_user.find(0); root != by_user.end()) others -= root->second;
    if (mine >= limits.per_user || others >= others_room) {
      // The lookup above made an entry, so a refused user with no connections is dropped again.
      if (mine == 0) by_user.erase(uid);
      return false;
    }
    ++mine;
  } else {
    ++by_user[0];
  }
  ++total;
  return true;
}

void Listener::Open::Give(uid_t uid) {
  // Each call must match one successful Take for the same user, as the counts are unsigned.
  std::lock_guard<std::mutex> l(m);
  --total;
  if (auto it = by_user.find(uid); it != by_user.end() && --it->second == 0) by_user.erase(it);
}

void Listener::SetConnectionLimits(const ConnectionLimits& limits) {
  std::lock_guard<std::mutex> l(open_->m);
  open_->limits = limits;
}

void Listener::SetDelegate(Delegate delegate) {
  std::lock_guard<std::mutex> l(m_);
  delegate_ = std::move(delegate);
}

bool Listener::Resume(std::string& error) {
  std::lock_guard<std::mutex> l(m_);
  if (fd_ >= 0) return true;
  if (!name_error_.empty()) {
    error = name_error_;
    return false;
  }
  sockaddr_un addr{};
  // The path must be shorter than sun_path so that the zeroed address keeps a terminating null.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    error = "socket path too long: " + path_;
    return false;
  }
  auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0 && !PrepareFolder(path_.substr(0, slash), folder_mode_, error))
    return false;
  // A socket left by an earlier run is ours to replace; anything else at the path is not.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path_ + " exists and is no socket";
      return false;
    }
    unlink(path_.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  // The kernel names the sender of every message on the accepted sockets (which inherit the
  // option), also of bytes sent before the connection was accepted.
  const int on = 1;
  // bind makes the file under the umask, so chmod sets the exact mode, before listen lets anyone
  // connect.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path_.c_str(), mode_) != 0 ||
      listen(fd, 128) != 0) {
    error = Errno("cannot listen on " + path_);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    error = Errno("pipe");
    ::close(fd);
    return false;
  }
  // Set only after the steps above succeed, so a failed Resume can be tried again. The new thread
  // waits for m_ until this returns.
  fd_ = fd;
  thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Listener::Invalidate() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(m_);
    if (fd_ < 0) return;
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    t = std::move(thread_);
  }
  // Joined without m_, because AcceptLoop locks it to copy the delegate and the two would
  // otherwise deadlock.
  t.join();
  std::lock_guard<std::mutex> l(m_);
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  fd_ = -1;
  wake_[0] = wake_[1] = -1;
}

void Listener::AcceptLoop() {
  int fd, wake;
  {
    std::lock_guard<std::mutex> l(m_);
    fd = fd_;
    wake = wake_[0];
  }
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so stopping wins over connections still waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;  // the peer went before we took it, or no descriptors left for now
    auto connection = Connection::FromAcceptedSocket(c);
    const uid_t uid = connection->PeerUid();
    if (!open_->Take(uid)) {
      connection->Invalidate();
      continue;
    }
    Delegate delegate;
    {
      std::lock_guard<std::mutex> l(m_);
      // The copy lets the delegate run without m_ held.
      delegate = delegate_;
    }
    bool keep = false;
    try {
      // A missing delegate or one that throws counts as a refusal.
      keep = delegate && delegate(connection);
    } catch (...) {
    }
    if (!keep) {
      open_->Give(uid);
      connection->Invalidate();
      continue;
    }
    auto open = open_;
    // Added before Resume, so a connection that ends at once still returns its place; if the hook
    // is not taken, the place is returned here.
    if (!connection->AddEndHook([open, uid] { open->Give(uid); })) open_->Give(uid);
    connection->Resume();
  }
}

}  // namespace Xpc
