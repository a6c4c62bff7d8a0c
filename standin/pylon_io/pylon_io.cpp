// Coroutines here are pooled threads that take turns: each process owns one baton, a coroutine
// runs only while it holds it, and gives it up only inside a wait. That keeps the contract the
// callers rely on (one coroutine at a time, switches only at waits) while letting a waiting
// coroutine block in the kernel like any thread. Every thread that ever runs a coroutine owns an
// eventfd; a wait parks on it (and on the awaited descriptor), and wake-ups, cancellations and
// baton hand-offs write to it or to the coroutine's baton word.
#include "standin/pylon_io/pylon_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

__thread struct pylon_thread_tls __pylon_thread_tls;

namespace {

constexpr int64_t kNoDeadline = INT64_MAX;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The thread's own parking descriptor, made once per thread.
struct ThreadState {
  int wake_fd = -1;
  ThreadState() {
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) pylon_bug("eventfd failed");
  }
  ~ThreadState() {
    if (wake_fd >= 0) close(wake_fd);
  }
};
thread_local ThreadState t_state;

void Poke(int fd) {
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes the reader
}

void Drain(int fd) {
  uint64_t v;
  ssize_t n = read(fd, &v, sizeof v);
  (void)n;
}

std::mutex g_ctx_mu;  // guards the context tree links and the waiter lists

}  // namespace

struct pylon_context {
  std::atomic<int> refs{1};
  pylon_context* parent = nullptr;
  std::vector<pylon_context*> children;
  std::vector<pylon_co*> waiters;
  int64_t deadline = kNoDeadline;
  std::atomic<bool> canceled{false};
};

struct pylon_co {
  pylon_process* proc = nullptr;
  pylon_context* ctx = nullptr;
  int wake_fd = -1;
  // Baton hand-off, one of the Baton states; changed under the process's mutex.
  std::atomic<int> baton{0};
  // Wait queue membership, touched only under the baton.
  pylon_co* wq_next = nullptr;
  pylon_waitqueue* wq = nullptr;
  bool woken = false;
  // End and join.
  std::atomic<int> refs{1};
  bool done = false;
  pylon_waitqueue joiners{};
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  int depth = 0;  // nesting of pylon_move_to_coroutine on a thread's own record
};

struct pylon_process {
  std::string name;
  std::mutex mu;
  pylon_co* owner = nullptr;
  std::deque<pylon_co*> queue;
  std::unordered_set<pylon_co*> live;
  pylon_context* root = nullptr;
};

namespace {

void ContextPut(pylon_context* c) {
  while (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pylon_context* parent = c->parent;
    if (parent) {
      std::lock_guard<std::mutex> l(g_ctx_mu);
      auto& ch = parent->children;
      ch.erase(std::remove(ch.begin(), ch.end(), c), ch.end());
    }
    delete c;
    c = parent;  // the child's reference on its parent
  }
}

pylon_context* ChildOf(pylon_context* parent, int64_t deadline) {
  auto* c = new pylon_context;
  parent->refs.fetch_add(1, std::memory_order_relaxed);
  c->parent = parent;
  c->deadline = std::min(deadline, parent->deadline);
  std::lock_guard<std::mutex> l(g_ctx_mu);
  if (parent->canceled.load()) c->canceled = true;
  parent->children.push_back(c);
  return c;
}

void CancelTree(pylon_context* c) {  // g_ctx_mu held
  c->canceled = true;
  for (pylon_co* w : c->waiters) Poke(w->wake_fd);
  for (pylon_context* ch : c->children) CancelTree(ch);
}

int CtxCode(const pylon_context* c, int64_t now) {
  if (!c) return 0;
  if (c->canceled.load(std::memory_order_acquire)) return -PYLON_ECANCELED;
  if (now >= c->deadline) return -PYLON_ETIMEDOUT;
  return 0;
}

// A queued coroutine's baton state. Only the first in the queue spins, so that a hand-off does
// not wait for a sleeping thread to be scheduled (tens of microseconds on a virtual machine,
// several per request); the others sleep until they move up.
enum Baton : int { kQueued = 0, kNext = 1, kGranted = 2 };
constexpr int64_t kSpinNs = 100000;  // then the first one sleeps too, until it is granted

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void Acquire(pylon_co* co) {
  pylon_process* p = co->proc;
  {
    std::lock_guard<std::mutex> l(p->mu);
    if (!p->owner && p->queue.empty()) {
      p->owner = co;
      return;
    }
    co->baton.store(p->queue.empty() ? kNext : kQueued, std::memory_order_relaxed);
    p->queue.push_back(co);
  }
  for (;;) {
    int state = co->baton.load(std::memory_order_acquire);
    if (state == kGranted) return;
    if (state == kNext) {
      const int64_t until = NowNs() + kSpinNs;
      for (unsigned i = 1; (state = co->baton.load(std::memory_order_acquire)) == kNext; ++i) {
        CpuRelax();
        if (i % 64 == 0 && NowNs() >= until) break;
      }
      if (state == kGranted) return;
    }
    co->baton.wait(state, std::memory_order_acquire);
  }
}

void Release(pylon_co* co) {
  pylon_process* p = co->proc;
  pylon_co* next = nullptr;
  pylon_co* after = nullptr;
  {
    std::lock_guard<std::mutex> l(p->mu);
    if (p->owner != co) pylon_bug("baton released by a coroutine that does not hold it");
    if (p->queue.empty()) {
      p->owner = nullptr;
      return;
    }
    next = p->queue.front();
    p->queue.pop_front();
    p->owner = next;
    next->baton.store(kGranted, std::memory_order_release);
    if (!p->queue.empty()) {
      after = p->queue.front();
      after->baton.store(kNext, std::memory_order_release);
    }
  }
  // Outside the mutex, so that a woken thread does not block on it at once. A notification
  // touches no memory of the record, which may already be gone when its owner ran on.
  next->baton.notify_one();
  if (after) after->baton.notify_one();
}

pylon_co* Current() {
  pylon_co* co = __pylon_thread_tls.co;
  if (!co) pylon_bug("a coroutine call outside a coroutine");
  return co;
}

// Gives up the baton until the wake descriptor fires, `fd` is ready, the context ends or
// `own_deadline` passes. Returns 1 when `fd` is ready, 0 after a wake-up (perhaps spurious),
// the context's code, or -PYLON_ETIMEDOUT for the own deadline.
int Park(pylon_co* co, int fd, short events, int64_t own_deadline, bool bounded_by_ctx) {
  pylon_context* ctx = bounded_by_ctx ? co->ctx : nullptr;
  int64_t now = NowNs();
  if (int rc = CtxCode(ctx, now)) return rc;
  if (now >= own_deadline) return -PYLON_ETIMEDOUT;
  if (ctx) {
    std::lock_guard<std::mutex> l(g_ctx_mu);
    ctx->waiters.push_back(co);
  }
  int64_t deadline = std::min(own_deadline, ctx ? ctx->deadline : kNoDeadline);
  Release(co);
  pollfd fds[2] = {{co->wake_fd, POLLIN, 0}, {fd, events, 0}};
  int ready = 0;
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      int64_t left = deadline - NowNs();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    }
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (fds[0].revents & POLLIN)) Drain(co->wake_fd);
    if (fd >= 0 && n > 0 && fds[1].revents) ready = 1;
    break;
  }
  if (ctx) {
    std::lock_guard<std::mutex> l(g_ctx_mu);
    auto& w = ctx->waiters;
    w.erase(std::remove(w.begin(), w.end(), co), w.end());
  }
  Acquire(co);
  if (ready) return 1;
  now = NowNs();
  if (int rc = CtxCode(ctx, now)) return rc;
  if (now >= own_deadline) return -PYLON_ETIMEDOUT;
  return 0;
}

void Enqueue(pylon_waitqueue* q, pylon_co* co) {
  co->wq_next = nullptr;
  co->wq = q;
  co->woken = false;
  if (q->last)
    static_cast<pylon_co*>(q->last)->wq_next = co;
  else
    q->first = co;
  q->last = co;
}

void Unlink(pylon_waitqueue* q, pylon_co* co) {
  pylon_co* prev = nullptr;
  for (auto* c = static_cast<pylon_co*>(q->first); c; prev = c, c = c->wq_next) {
    if (c != co) continue;
    if (prev)
      prev->wq_next = c->wq_next;
    else
      q->first = c->wq_next;
    if (q->last == c) q->last = prev;
    break;
  }
  co->wq = nullptr;
  co->wq_next = nullptr;
}

int WaitOn(pylon_waitqueue* q, pylon_co* co, int64_t own_deadline, bool bounded_by_ctx) {
  Enqueue(q, co);
  for (;;) {
    int rc = Park(co, -1, 0, own_deadline, bounded_by_ctx);
    if (co->woken) return 0;
    if (rc < 0) {
      Unlink(q, co);
      return rc;
    }
  }
}

void CoUnref(pylon_co* co) {
  if (co->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete co;
}

// The pool of threads that coroutines run on. Threads stay for reuse; the pool grows to the most
// coroutines that ever ran at once.
class Pool {
 public:
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> l(mu_);
    jobs_.push_back(std::move(job));
    // Every job needs a thread of its own: an idle thread counts as idle until it has woken and
    // taken a job, so jobs started in quick succession must not all count on the same one, or a
    // coroutine would wait for the end of another (for ever, when it waits for that one).
    const bool spawn = jobs_.size() > static_cast<size_t>(idle_);
    // Unlocked first, so that a woken thread does not block on the mutex at once. The pool
    // lives until the process ends.
    l.unlock();
    if (!spawn) {
      cv_.notify_one();
      return;
    }
    std::thread([this] { Loop(); }).detach();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        cv_.wait(l);
        --idle_;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: detached threads use it until exit
  return *pool;
}

void SetCtx(pylon_co* co, pylon_context* ctx) {
  if (ctx) ctx->refs.fetch_add(1, std::memory_order_relaxed);
  pylon_context* old = co->ctx;
  co->ctx = ctx;
  if (__pylon_thread_tls.co == co) __pylon_thread_tls.ctx = ctx;
  ContextPut(old);
}

// The record a thread uses for pylon_move_to_coroutine, kept for the thread's life.
struct EntryRecord {
  pylon_co co;
  EntryRecord() { co.wake_fd = t_state.wake_fd; }
};
thread_local pylon_co* t_entry = nullptr;

}  // namespace

extern "C" {

pylon_process* pylon_process_alloc(const char* name) {
  auto* p = new pylon_process;
  p->name = name ? name : "";
  p->root = pylon_context_alloc();
  return p;
}

void pylon_process_free(pylon_process* p) {
  if (!p) return;
  ContextPut(p->root);
  delete p;
}

int pylon_move_to_coroutine(pylon_process* process) {
  if (!process) return -PYLON_EINVAL;
  if (__pylon_thread_tls.co) {
    if (__pylon_thread_tls.co == t_entry)
      ++t_entry->depth;
    else
      pylon_bug("pylon_move_to_coroutine inside a pooled coroutine");
    return 0;
  }
  if (!t_entry) {
    thread_local EntryRecord record;
    t_entry = &record.co;
  }
  pylon_co* co = t_entry;
  co->proc = process;
  co->depth = 1;
  SetCtx(co, process->root);
  Acquire(co);
  __pylon_thread_tls.process = process;
  __pylon_thread_tls.co = co;
  __pylon_thread_tls.ctx = co->ctx;
  return 0;
}

void pylon_move_from_coroutine(void) {
  pylon_co* co = __pylon_thread_tls.co;
  if (!co || co != t_entry) pylon_bug("pylon_move_from_coroutine without a move to");
  if (--co->depth > 0) return;
  SetCtx(co, nullptr);
  __pylon_thread_tls = pylon_thread_tls{};
  Release(co);
}

pylon_context* pylon_context_alloc(void) { return new pylon_context; }

pylon_context* pylon_context_get(pylon_context* ctx) {
  if (!ctx) {
    pylon_co* co = __pylon_thread_tls.co;
    if (!co) return nullptr;
    ctx = co->ctx;
  }
  if (ctx) ctx->refs.fetch_add(1, std::memory_order_relaxed);
  return ctx;
}

void pylon_context_put(pylon_context* ctx) { ContextPut(ctx); }

void pylon_context_cancel(pylon_context* ctx) {
  if (!ctx) return;
  std::lock_guard<std::mutex> l(g_ctx_mu);
  CancelTree(ctx);
}

void pylon_co_set_ctx(pylon_context* ctx) { SetCtx(Current(), ctx); }

void pylon_co_ctx_set_timeout_(unsigned ms, const char* where) {
  (void)where;
  pylon_co* co = Current();
  pylon_context* parent = co->ctx ? co->ctx : co->proc->root;
  pylon_context* child = ChildOf(parent, NowNs() + static_cast<int64_t>(ms) * 1000000);
  SetCtx(co, child);
  ContextPut(child);  // the coroutine holds the only reference now
}

pylon_co* pylon_co_create(pylon_context* ctx, void (*fn)(void*), void* arg) {
  pylon_co* self = Current();
  auto* co = new pylon_co;
  co->proc = self->proc;
  co->fn = fn;
  co->arg = arg;
  SetCtx(co, ctx ? ctx : self->ctx);
  {
    std::lock_guard<std::mutex> l(co->proc->mu);
    co->proc->live.insert(co);
  }
  ThePool().Run([co] {
    co->wake_fd = t_state.wake_fd;
    Acquire(co);
    __pylon_thread_tls.process = co->proc;
    __pylon_thread_tls.co = co;
    __pylon_thread_tls.ctx = co->ctx;
    co->fn(co->arg);
    __pylon_thread_tls = pylon_thread_tls{};
    SetCtx(co, nullptr);
    co->done = true;
    pylon_co_waitqueue_wakeup_all(&co->joiners);
    pylon_process* p = co->proc;
    {
      std::lock_guard<std::mutex> l(p->mu);
      p->live.erase(co);
    }
    Release(co);
    CoUnref(co);
  });
  return co;
}

int pylon_co_join(pylon_co* target) {
  pylon_co* self = Current();
  if (target == self) pylon_bug("a coroutine joins itself");
  {
    std::lock_guard<std::mutex> l(self->proc->mu);
    if (!self->proc->live.count(target)) return 0;  // ended (or never of this process)
    target->refs.fetch_add(1, std::memory_order_relaxed);
  }
  while (!target->done) WaitOn(&target->joiners, self, kNoDeadline, false);
  CoUnref(target);
  return 0;
}

int pylon_co_wait(pylon_waitqueue* queue) {
  if (!queue) return -PYLON_EINVAL;
  return WaitOn(queue, Current(), kNoDeadline, true);
}

void pylon_co_waitqueue_wakeup_all(pylon_waitqueue* queue) {
  if (!queue) return;
  auto* c = static_cast<pylon_co*>(queue->first);
  queue->first = queue->last = nullptr;
  while (c) {
    pylon_co* next = c->wq_next;
    c->wq_next = nullptr;
    c->wq = nullptr;
    c->woken = true;
    Poke(c->wake_fd);
    c = next;
  }
}

void pylon_co_waitgroup_add(pylon_co_waitgroup* group, int64_t delta) {
  group->count += delta;
  if (group->count <= 0) {
    group->count = 0;
    pylon_co_waitqueue_wakeup_all(&group->waiters);
  }
}

int pylon_co_waitgroup_wait_timeout(pylon_co_waitgroup* group, unsigned timeout_ms) {
  pylon_co* self = Current();
  int64_t deadline = timeout_ms ? NowNs() + static_cast<int64_t>(timeout_ms) * 1000000 : kNoDeadline;
  while (group->count > 0) {
    int rc = WaitOn(&group->waiters, self, deadline, false);
    if (rc < 0) return rc;
  }
  return 0;
}

int pylon_co_wait_fd(int fd, short events) {
  pylon_co* self = Current();
  for (;;) {
    int rc = Park(self, fd, events, kNoDeadline, true);
    if (rc == 1) return 0;
    if (rc < 0) return rc;
  }
}

int pylon_co_sleep(unsigned ms) {
  pylon_co* self = Current();
  int64_t deadline = NowNs() + static_cast<int64_t>(ms) * 1000000;
  for (;;) {
    int rc = Park(self, -1, 0, deadline, true);
    if (rc < 0) return NowNs() >= deadline && CtxCode(self->ctx, NowNs()) == 0 ? 0 : rc;
    if (NowNs() >= deadline) return 0;
  }
}

int pylon_co_ctx_check(void) {
  pylon_co* co = __pylon_thread_tls.co;
  return co ? CtxCode(co->ctx, NowNs()) : 0;
}

int64_t pylon_co_ctx_remaining_ms(void) {
  pylon_co* co = __pylon_thread_tls.co;
  if (!co || !co->ctx || co->ctx->deadline == kNoDeadline) return -1;
  int64_t left = co->ctx->deadline - NowNs();
  return left <= 0 ? 0 : (left + 999999) / 1000000;
}

const char* pylon_strerror(int code) {
  switch (code) {
    case 0:
      return "Success";
    case PYLON_ENOMEM:
      return "Out of memory";
    case PYLON_EAUTH:
      return "Authentication failed";
    case PYLON_ENET:
      return "Network error";
    case PYLON_ENOSPC:
      return "No space left on the storage";
    case PYLON_EIO:
      return "Input/output error";
    case PYLON_EPROTO:
      return "Protocol error";
    case PYLON_ENOENT:
      return "No such file or directory";
    case PYLON_EBUSY:
      return "Resource busy";
    case PYLON_ECONNRESET:
      return "Connection reset";
    case PYLON_ECONNTIMEDOUT:
      return "Connection timed out";
    case PYLON_ECANCELED:
      return "Operation canceled";
    case PYLON_ELOCKED:
      return "File is locked";
    case PYLON_EINVAL:
      return "Invalid argument";
    case PYLON_ENOTREADY:
      return "Storage not ready";
    case PYLON_EROFS:
      return "Read-only file";
    case PYLON_EACCES:
      return "Access denied";
    case PYLON_ENOTSUP:
      return "Operation not supported";
    case PYLON_ESTALE:
      return "Stale file generation";
    case PYLON_ETIMEDOUT:
      return "Request timed out";
    case PYLON_EEXIST:
      return "File exists";
    case PYLON_EQUOTA:
      return "Quota exceeded";
    case PYLON_ECERT:
      return "No usable client certificate";
    case PYLON_ECERT_REVOKED:
      return "Client certificate revoked";
    case PYLON_ECERT_EXPIRED:
      return "Client certificate expired";
    case PYLON_ECERT_UNKNOWN_CA:
      return "Client certificate from an unknown CA";
    case PYLON_ECERT_REJECTED:
      return "Client certificate rejected";
    case PYLON_ESERVER_CERT:
      return "Server certificate verification failed";
    default:
      return "Unknown error";
  }
}

int pylon_format_netaddr(const pylon_netaddr* a, char* buf, size_t capacity) {
  if (!a || !buf) return -PYLON_EINVAL;
  char host[INET6_ADDRSTRLEN];
  int n;
  if (a->family == AF_INET) {
    if (!inet_ntop(AF_INET, a->addr, host, sizeof host)) return -PYLON_EINVAL;
    n = snprintf(buf, capacity, "%s:%u", host, a->port);
  } else if (a->family == AF_INET6) {
    if (!inet_ntop(AF_INET6, a->addr, host, sizeof host)) return -PYLON_EINVAL;
    n = snprintf(buf, capacity, "[%s]:%u", host, a->port);
  } else {
    return -PYLON_EINVAL;
  }
  if (n < 0 || static_cast<size_t>(n) >= capacity) return -PYLON_EINVAL;
  return n;
}

void* __pylon_malloc(size_t size) { return malloc(size); }
void __pylon_free(void* p) { free(p); }

void pylon_bug(const char* what) {
  fprintf(stderr, "pylon: broken invariant: %s\n", what ? what : "");
  abort();
}

void pylon_bug_at(const char* file, int line, const char* what) {
  fprintf(stderr, "pylon: broken invariant at %s:%d: %s\n", file ? file : "?", line, what ? what : "");
  abort();
}

}  // extern "C"
