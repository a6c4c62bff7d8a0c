// The coroutine runtime's flat interface. Every coroutine of a process runs under the
// process's one baton: only one of them runs at a time and control passes to another only
// where the running one waits (a wait queue, a join, a wait group, network I/O). Code that
// runs on a coroutine may therefore share state with the other coroutines of its process
// without locks, as long as it does not wait in the middle of a change.
//
// Contexts form a tree. A context carries a deadline and a cancelled flag; a child never
// outlives its parent's deadline and is cancelled with it. Every wait of a coroutine is bounded
// by its current context: it returns -PYLON_ETIMEDOUT once the deadline passes and
// -PYLON_ECANCELED once the context (or an ancestor) is cancelled, from whatever thread.
//
// Results are 0 or positive on success and negative codes (-1 to -4095) on failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Codes, as negative results. The numbers are part of the interface: callers compare with them.
enum {
  PYLON_ENOMEM = 1,
  PYLON_EAUTH = 3,
  PYLON_ENET = 4,  // connection failed or lost
  PYLON_ENOSPC = 5,
  PYLON_EIO = 6,
  PYLON_EPROTO = 7,  // the peer spoke something else
  PYLON_ENOENT = 8,
  PYLON_EBUSY = 9,
  PYLON_ECONNRESET = 10,
  PYLON_ECONNTIMEDOUT = 11,  // connecting took too long
  PYLON_ECANCELED = 19,
  PYLON_ELOCKED = 22,
  PYLON_EINVAL = 30,
  PYLON_ENOTREADY = 34,
  PYLON_EROFS = 36,
  PYLON_EACCES = 37,
  PYLON_ENOTSUP = 38,
  PYLON_ESTALE = 39,     // a write of a generation that a rollback ended
  PYLON_ETIMEDOUT = 60,  // the context's deadline passed
  PYLON_EEXIST = 70,
  PYLON_EQUOTA = 300,
  PYLON_ECERT = 400,             // the client has no usable certificate
  PYLON_ECERT_REVOKED = 401,     // the server refused the client certificate: revoked
  PYLON_ECERT_EXPIRED = 402,     // ... expired
  PYLON_ECERT_UNKNOWN_CA = 403,  // ... issued by a CA the server does not know
  PYLON_ECERT_REJECTED = 404,    // ... refused for another reason
  PYLON_ESERVER_CERT = 405,      // the server's certificate failed verification (chain or name)
};

typedef struct pylon_process pylon_process;
typedef struct pylon_context pylon_context;
typedef struct pylon_co pylon_co;

// The calling thread's record. The second word is the coroutine the thread runs now (null
// outside a coroutine); callers test it to know whether they must move into a coroutine. The
// third is that coroutine's current context.
struct pylon_thread_tls {
  pylon_process* process;
  pylon_co* co;
  pylon_context* ctx;
};
extern __thread struct pylon_thread_tls __pylon_thread_tls;

// A wait queue lives inside its owner's object; all zero is an empty queue. It is used only by
// coroutines of one process.
typedef struct pylon_waitqueue {
  void* first;
  void* last;
} pylon_waitqueue;

typedef struct pylon_co_waitgroup {
  int64_t count;
  pylon_waitqueue waiters;
} pylon_co_waitgroup;

pylon_process* pylon_process_alloc(const char* name);
// Frees a process; no thread may be inside one of its coroutines.
void pylon_process_free(pylon_process* process);

// The calling thread becomes a coroutine of the process (waiting for the baton when another
// coroutine runs) on the process's root context; pylon_move_from_coroutine gives the baton back.
// Calls nest: only the outermost pair moves.
int pylon_move_to_coroutine(pylon_process* process);
void pylon_move_from_coroutine(void);

// A new root context (no deadline), referenced once.
pylon_context* pylon_context_alloc(void);
// Adds a reference to `ctx`, or to the current coroutine's context when `ctx` is null.
pylon_context* pylon_context_get(pylon_context* ctx);
void pylon_context_put(pylon_context* ctx);
void pylon_context_cancel(pylon_context* ctx);
// Installs `ctx` as the current coroutine's context (taking a reference of its own).
void pylon_co_set_ctx(pylon_context* ctx);
// Puts a time-out on the current coroutine: a child of its context with a deadline of `ms`
// milliseconds from now (never later than the parent's) becomes the current context. `where`
// names the call site for diagnostics.
void pylon_co_ctx_set_timeout_(unsigned ms, const char* where);

// Starts fn(arg) on a new coroutine of the current process, on `ctx` (the current context when
// null). It first runs when the caller waits. The handle may be joined while the coroutine runs.
pylon_co* pylon_co_create(pylon_context* ctx, void (*fn)(void*), void* arg);
// Waits until the coroutine has ended (at once when it already has); not bounded by the context,
// so that nobody leaves while a coroutine still uses what it shares with the joiner.
int pylon_co_join(pylon_co* co);
// Suspends the current coroutine on the queue until woken: 0, or the context's code.
int pylon_co_wait(pylon_waitqueue* queue);
void pylon_co_waitqueue_wakeup_all(pylon_waitqueue* queue);
// Adds `delta` (negative: members ended); reaching zero wakes the waiters.
void pylon_co_waitgroup_add(pylon_co_waitgroup* group, int64_t delta);
// Waits until the count is zero, at most `timeout_ms` (0: no limit of its own). Not bounded by
// the context: the members usually run on the same context and end with it.
int pylon_co_waitgroup_wait_timeout(pylon_co_waitgroup* group, unsigned timeout_ms);

// For the storage client and the archive library: waits until `fd` is ready for `events`
// (poll bits): 0, or the context's code.
int pylon_co_wait_fd(int fd, short events);
// Sleeps within the context: 0 after `ms`, or the context's code earlier.
int pylon_co_sleep(unsigned ms);
// 0 while the current context is live, else its code. Outside a coroutine: 0.
int pylon_co_ctx_check(void);
// Milliseconds left before the current context's deadline; -1 without a deadline.
int64_t pylon_co_ctx_remaining_ms(void);

// A network address as the libraries record it (24 bytes).
typedef struct pylon_netaddr {
  uint16_t family;  // AF_INET or AF_INET6
  uint16_t port;    // host order
  uint32_t scope;
  uint8_t addr[16];
} pylon_netaddr;

// Text of a code (positive: the negated result).
const char* pylon_strerror(int code);
// "host:port" ("[v6]:port") into buf; its length, or negative when it does not fit or the
// address is of no known family.
int pylon_format_netaddr(const pylon_netaddr* addr, char* buf, size_t capacity);
void* __pylon_malloc(size_t size);
void __pylon_free(void* p);
__attribute__((noreturn)) void pylon_bug(const char* what);
__attribute__((noreturn)) void pylon_bug_at(const char* file, int line, const char* what);

#ifdef __cplusplus
}
#endif
