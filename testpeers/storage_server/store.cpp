/*
 * Keeps each account's files on disk and tracks, per path, the size, the durable size and the
 * generation that appends, syncs and rollbacks work on. Open turns a path into a numbered handle
 * tied to a session; the later calls look the handle up by session and number and reach the file's
 * shared state through it. Two levels of locks are used: mu_ guards the maps of sessions, handles
 * and files, and each file's own mutex guards its state. Where both are held, mu_ is taken first.
 * Failures come back as negative pylon codes.
 */
#include "testpeers/storage_server/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "standin/pylon_io/pylon_io.h"
#include "standin/quarry_client/quarry_client.h"

namespace testpeers::storage {
namespace {

namespace w = quarry_wire;

// How long a session without connections keeps its handles, so a client that reconnects in time
// can go on using them.
constexpr auto kSessionGrace = std::chrono::seconds(60);
// The longest a write beyond the end of the file waits for the gap before it to be filled.
constexpr auto kGapWait = std::chrono::seconds(10);

// ELOOP is what open gives for a symbolic link under O_NOFOLLOW, so links are reported as refused
// access. Errors without a case of their own become PYLON_EIO.
int FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return -PYLON_ENOENT;
    case EEXIST:
      return -PYLON_EEXIST;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
      return -PYLON_EACCES;
    case ENOSPC:
    case EDQUOT:
      return -PYLON_ENOSPC;
    case EOPNOTSUPP:
      return -PYLON_ENOTSUP;
    case EROFS:
      return -PYLON_EROFS;
    default:
      return -PYLON_EIO;
  }
}

// Creates the folders above the last part: for a, b, c it makes base/a and base/a/b and leaves c
// to the caller. A folder that exists already is no error, so repeated and concurrent calls are
// fine.
int MakeParents(const std::string& base, const std::vector<std::string>& parts) {
  std::string p = base;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    p += "/" + parts[i];
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  }
  return 0;
}

w::Attr AttrOf(const struct stat& st) {
  w::Attr a;
  a.kind = S_ISDIR(st.st_mode) ? 1 : 0;
  a.flags = S_ISREG(st.st_mode) ? 1 : 0;
  a.mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
  a.size = static_cast<uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the block size of the file system, so 8 blocks
  // are 4096 bytes. After a hole is punched this can be less than size.
  a.size_on_disk = static_cast<uint64_t>(st.st_blocks) * 512;
  return a;
}

}  // namespace

Store::Handle::~Handle() {
  if (fd >= 0) close(fd);
}

Store::~Store() = default;

int Store::EnsureAccount(const std::string& account) {
  if (mkdir(AccountDir(account).c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  return 0;
}

void Store::Attach(const std::string& session) {
  std::lock_guard<std::mutex> l(mu_);
  // Reaping comes before the count goes up, so a session that returns after its grace period
  // starts without its old handles, while one that returns after 30 seconds still finds them.
  Reap();
  ++sessions_[session].connections;
}

void Store::Detach(const std::string& session) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  // The grace period starts when the last connection goes; while others of the same session
  // remain, idle_since isn't used.
  if (--it->second.connections == 0) it->second.idle_since = std::chrono::steady_clock::now();
  Reap();
}

// The caller must hold mu_. There is no timer here: expired sessions go when some connection
// attaches or detaches. Dropping a handle also drops its lock, and its descriptor closes once no
// running request still shares the handle.
void Store::Reap() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.connections == 0 && now - it->second.idle_since >= kSessionGrace) {
      for (auto h = handles_.begin(); h != handles_.end();) {
        if (h->second->session == it->first)
          h = handles_.erase(h);
        else
          ++h;
      }
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Builds the path on disk without checking that anything exists there. An empty list of parts
// means the account's own folder, which only callers passing allow_root accept.
int Store::Resolve(const std::string& account, const std::string& path, std::string& full, bool allow_root) const {
  std::vector<std::string> parts;
  if (!w::SplitPath(path, parts)) return -PYLON_EINVAL;
  if (parts.empty() && !allow_root) return -PYLON_EINVAL;
  full = AccountDir(account);
  for (const auto& p : parts) full += "/" + p;
  return 0;
}

// A handle of another session is treated like an unknown one. The returned pointer keeps the
// handle and its descriptor alive after mu_ is released, even if Close or Reap removes it from the
// map meanwhile.
std::shared_ptr<Store::Handle> Store::Find(const std::string& session, uint64_t handle) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second->session != session) return nullptr;
  return it->second;
}

int Store::Open(const std::string& account, const std::string& session, const std::string& path, uint32_t flags,
                Opened& out) {
  std::string full;
  if (int rc = Resolve(account, path, full, false)) return rc;
  uint32_t access = flags & 3;
  bool create = flags & QUARRY_O_CREAT, trunc = flags & QUARRY_O_TRUNC, excl = flags & QUARRY_O_EXCL;
  // The two low bits hold the access mode: 0 reads, 1 and 2 both open the file for reading and
  // writing, and 3 is refused.
  if (access == 3) return -PYLON_EINVAL;
  if (create) {
    std::vector<std::string> parts;
    (void)w::SplitPath(path, parts);
    if (int rc = MakeParents(AccountDir(account), parts)) return rc;
  }
  int oflags = O_CLOEXEC | O_NOFOLLOW | (access == 0 ? O_RDONLY : O_RDWR);
  if (create) oflags |= O_CREAT;
  if (excl) oflags |= O_EXCL;
  int fd = open(full.c_str(), oflags, 0600);
  if (fd < 0) return FromErrno(errno);
  struct stat st;
  // A folder can be opened for reading, so the type is checked on the open descriptor. Until the
  // Handle below owns fd, it has to be closed by hand.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -PYLON_EACCES;
  }
  auto h = std::make_shared<Handle>();
  h->session = session;
  h->full = full;
  h->fd = fd;
  h->writable = access != 0;
  std::lock_guard<std::mutex> l(mu_);
  // Handles on the same path share one state, which outlives them in files_. Reopening a file with
  // 150 bytes written and 100 synced therefore still gives size 150 and durable 100.
  auto& state = files_[full];
  if (!state) {
    // What is on disk when the server first sees a file counts as durable.
    state = std::make_shared<FileState>();
    state->size = state->durable = static_cast<uint64_t>(st.st_size);
  }
  h->st = state;
  {
    std::lock_guard<std::mutex> fl(state->mu);
    // O_TRUNC isn't passed to open, so that the file and its recorded sizes change together under
    // the mutex. The new generation makes writes meant for the old content stale and wakes those
    // waiting for a gap. On a read-only open the flag has no effect.
    if (trunc && access != 0) {
      if (ftruncate(fd, 0) != 0) return FromErrno(errno);
      state->size = state->durable = 0;
      ++state->generation;
      state->cv.notify_all();
    }
    out.generation = state->generation;
    out.size = state->size;
  }
  out.handle = next_handle_++;
  handles_[out.handle] = h;
  return 0;
}

int Store::Close(const std::string& session, uint64_t handle) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second->session != session) return -PYLON_EINVAL;
  // This drops only the map's share: a request that already has the handle from Find finishes on
  // the open descriptor.
  handles_.erase(it);
  return 0;
}

int Store::Pread(const std::string& session, uint64_t handle, uint64_t offset, uint32_t length, std::string& out) {
  auto h = Find(session, handle);
  if (!h) return -PYLON_EINVAL;
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > INT64_MAX) return -PYLON_EINVAL;
  uint64_t size;
  {
    // The lock covers only the look at the size, so a long read doesn't hold up writers. Bytes of
    // an append still under way lie beyond this size and aren't returned.
    std::lock_guard<std::mutex> fl(h->st->mu);
    size = h->st->size;
  }
  if (offset >= size) {
    out.clear();
    return 0;
  }
  // With size 100, offset 90 and length 50, the length becomes 10.
  length = static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(h->fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    // The file may have been cut by a rollback or truncation since the size was read; the result
    // then holds just the bytes found.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return 0;
}

int Store::Pwrite(const std::string& session, uint64_t handle, uint64_t offset, uint64_t generation,
                  std::string_view data, std::optional<uint64_t> room) {
  auto h = Find(session, handle);
  if (!h) return -PYLON_EINVAL;
  if (!h->writable) return -PYLON_EACCES;
  FileState& st = *h->st;
  std::unique_lock<std::mutex> fl(st.mu);
  // Writes of one client travel on several connections and may arrive out of order: a write
  // beyond the end waits a while for the ones before it.
  auto until = std::chrono::steady_clock::now() + kGapWait;
  // With size 100, a write at 150 sleeps here, releasing the mutex, until a 50-byte write at 100
  // moves the size to 150. A rollback or truncation also ends the wait through the generation.
  // Spurious wake-ups just test the conditions again.
  while (generation == st.generation && offset > st.size && st.cv.wait_until(fl, until) != std::cv_status::timeout) {
  }
  if (generation != st.generation) return -PYLON_ESTALE;
  // Covers both a gap still open after the wait and an offset before the end, which would
  // overwrite data; the latter fails without waiting.
  if (offset != st.size) return -PYLON_EINVAL;
  // An absent room means no limit. The check comes after the wait, so a write refused for space
  // leaves file and size untouched.
  if (room && data.size() > *room) return -PYLON_ENOSPC;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(h->fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing of a failed write stays: the file keeps the size it had.
      if (ftruncate(h->fd, static_cast<off_t>(st.size)) != 0) return -PYLON_EIO;
      return n < 0 ? FromErrno(errno) : -PYLON_EIO;
    }
    done += static_cast<size_t>(n);
  }
  // The size moves only after the last byte is written, and the notification lets the write that
  // follows this one go ahead.
  st.size += data.size();
  st.cv.notify_all();
  return static_cast<int>(data.size());
}

int Store::Sync(const std::string& session, uint64_t handle, uint64_t& durable) {
  auto h = Find(session, handle);
  if (!h) return -PYLON_EINVAL;
  // The mutex is held across fdatasync, so no append can raise the size between the flush and the
  // line that records it as durable.
  std::lock_guard<std::mutex> fl(h->st->mu);
  if (fdatasync(h->fd) != 0) return FromErrno(errno);
  h->st->durable = h->st->size;
  durable = h->st->durable;
  return 0;
}

int Store::Size(const std::string& session, uint64_t handle, uint64_t& size) {
  auto h = Find(session, handle);
  if (!h) return -PYLON_EINVAL;
  std::lock_guard<std::mutex> fl(h->st->mu);
  size = h->st->size;
  return 0;
}

int Store::Lock(const std::string& session, uint64_t handle, uint32_t level) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second->session != session) return -PYLON_EINVAL;
  auto& me = it->second;
  // Level 2 excludes every other holder of a lock; level 1 excludes level 2 only.
  for (const auto& [id, other] : handles_) {
    // Sharing a state means being the same file, whichever session holds the other handle. The
    // handle itself is skipped, so it can raise its own level from 1 to 2 when no other holds a
    // lock. Level 0 passes both tests below and releases the lock.
    if (id == handle || other->st != me->st || other->lock == 0) continue;
    if (level == 2 || (level == 1 && other->lock == 2)) return -PYLON_ELOCKED;
  }
  me->lock = level;
  return 0;
}

int Store::Punch(const std::string& session, uint64_t handle, const std::vector<std::pair<uint64_t, uint64_t>>& holes) {
  auto h = Find(session, handle);
  if (!h) return -PYLON_EINVAL;
  if (!h->writable) return -PYLON_EACCES;
  std::lock_guard<std::mutex> fl(h->st->mu);
  for (const auto& [off, len] : holes) {
    if (len == 0) continue;
    // Holes must lie within the durable part, which a rollback keeps. Testing len against
    // INT64_MAX - off first keeps off + len from overflowing.
    if (off > INT64_MAX || len > INT64_MAX - off || off + len > h->st->durable) return -PYLON_EINVAL;
    // KEEP_SIZE leaves the file's length alone, so the recorded sizes stay right and the punched
    // range reads as zeros.
    if (fallocate(h->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                  static_cast<off_t>(len)) != 0)
      return FromErrno(errno);
  }
  return 0;
}

int Store::Rollback(const std::string& session, uint64_t handle, uint64_t& generation, uint64_t& size) {
  auto h = Find(session, handle);
  if (!h) return -PYLON_EINVAL;
  if (!h->writable) return -PYLON_EACCES;
  FileState& st = *h->st;
  std::lock_guard<std::mutex> fl(st.mu);
  // With 100 bytes durable and 150 written, the file returns to 100. Raising the generation then
  // makes late writes fail as stale instead of being appended at an offset that happens to fit,
  // and the notification lets waiting ones find that out.
  if (ftruncate(h->fd, static_cast<off_t>(st.durable)) != 0) return FromErrno(errno);
  st.size = st.durable;
  ++st.generation;
  st.cv.notify_all();
  generation = st.generation;
  size = st.size;
  return 0;
}

int Store::Stat(const std::string& account, const std::string& path, w::Attr& a) {
  std::string full;
  if (int rc = Resolve(account, path, full, true)) return rc;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return FromErrno(errno);
  a = AttrOf(st);
  std::lock_guard<std::mutex> l(mu_);
  // For a file the server has opened, the recorded size replaces the one from disk, which may
  // already include part of a running append.
  auto it = files_.find(full);
  if (it != files_.end()) {
    std::lock_guard<std::mutex> fl(it->second->mu);
    a.size = it->second->size;
  }
  return 0;
}

int Store::List(const std::string& account, const std::string& path, const std::string& after, uint32_t max,
                std::vector<std::pair<std::string, w::Attr>>& out, bool& more) {
  std::string full;
  if (int rc = Resolve(account, path, full, true)) return rc;
  DIR* d = opendir(full.c_str());
  if (!d) return FromErrno(errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n.size() > w::kMaxName) continue;
    // Paging goes by name: with a, b, c, d and max 2, the first call gives a and b with more set,
    // and a second call with after = "b" gives c and d.
    if (n > after) names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  // A max of 0 becomes 1, so a page with more set moves the caller forward.
  max = std::clamp<uint32_t>(max, 1, w::kMaxListEntries);
  more = names.size() > max;
  if (more) names.resize(max);
  out.clear();
  for (auto& n : names) {
    struct stat st;
    // An entry that vanished since the folder was read is left out, so a page can be shorter than
    // max even when more is set.
    if (lstat((full + "/" + n).c_str(), &st) != 0) continue;
    out.emplace_back(std::move(n), AttrOf(st));
  }
  return 0;
}

int Store::Delete(const std::string& account, const std::string& path) {
  std::string full;
  if (int rc = Resolve(account, path, full, false)) return rc;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return -PYLON_EACCES;  // folders are not removed through the storage
  std::lock_guard<std::mutex> l(mu_);
  if (unlink(full.c_str()) != 0) return FromErrno(errno);
  // Open handles keep their own share of the state and can still use the unlinked file, while a
  // later file at this path starts with a state of its own.
  files_.erase(full);
  return 0;
}

int Store::Rename(const std::string& account, const std::string& from, const std::string& to) {
  std::string a, b;
  if (int rc = Resolve(account, from, a, false)) return rc;
  if (int rc = Resolve(account, to, b, false)) return rc;
  std::vector<std::string> parts;
  (void)w::SplitPath(to, parts);
  if (int rc = MakeParents(AccountDir(account), parts)) return rc;
  std::lock_guard<std::mutex> l(mu_);
  if (rename(a.c_str(), b.c_str()) != 0) return FromErrno(errno);
  // The state moves with the file, so handles opened under either name later share it with those
  // open now. It is taken out before b is erased, which keeps it when both names are equal; b's
  // old entry must go because insert doesn't replace an existing key.
  auto node = files_.extract(a);
  files_.erase(b);
  if (!node.empty()) {
    node.key() = b;
    files_.insert(std::move(node));
  }
  return 0;
}

// Adds up the recorded sizes over all accounts, counting files opened since the start and not
// deleted. Unsynced bytes count and punched holes aren't subtracted.
uint64_t Store::Used() const {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t used = 0;
  for (const auto& [path, st] : files_) {
    std::lock_guard<std::mutex> fl(st->mu);
    used += st->size;
  }
  return used;
}

}  // namespace testpeers::storage
