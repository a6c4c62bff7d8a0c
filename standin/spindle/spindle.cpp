// A pool of reusable POSIX threads behind the flat interface of spindle.h. A worker that has
// run its function goes back to the idle list and takes the next one; the pool never runs more
// workers than its limit and refuses a function when all of them are busy.
#include "standin/spindle/spindle.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

struct SpindleThread {
  std::atomic<int> references{2};  // the handle's holder and the worker running it
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ended;
  ThreadPoolFunction function;
  void* argument;
  uint32_t priority;
  uint64_t thread_id = 0;
  uint32_t exit_code = 0xFFFFFFFFu;
  bool finished = false;
  std::vector<unsigned char> error;  // pending error record, flat byte form

  SpindleThread(ThreadPoolFunction f, void* a, uint32_t p) : function(f), argument(a), priority(p) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&ended, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~SpindleThread() {
    pthread_cond_destroy(&ended);
    pthread_mutex_destroy(&mutex);
  }
  void Release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

namespace {

struct Worker {
  pthread_t thread{};
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  SpindleThread* job = nullptr;  // guarded by the pool's mutex
  bool retire = false;           // guarded by the pool's mutex
};

struct Pool {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::vector<Worker*> idle;
  uint32_t workers = 0;
  uint32_t limit = 64;
};

// Never destroyed: workers may still be parked on it while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

class Lock {
 public:
  explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t& m_;
};

thread_local SpindleThread* current_job = nullptr;

void Run(SpindleThread* job) {
  current_job = job;
  uint32_t code = job->function(job->argument);
  current_job = nullptr;
  {
    Lock lock(job->mutex);
    job->exit_code = code;
    job->finished = true;
    pthread_cond_broadcast(&job->ended);
  }
  job->Release();
}

void* WorkerMain(void* arg) {
  auto* self = static_cast<Worker*>(arg);
  Pool& pool = ThePool();
  for (;;) {
    SpindleThread* job;
    {
      Lock lock(pool.mutex);
      while (self->job == nullptr && !self->retire) pthread_cond_wait(&self->wake, &pool.mutex);
      job = self->job;
    }
    if (job == nullptr) break;
    Run(job);
    Lock lock(pool.mutex);
    self->job = nullptr;
    if (pool.workers > pool.limit) {  // the limit was lowered: this worker is one too many
      --pool.workers;
      break;
    }
    pool.idle.push_back(self);
  }
  pthread_cond_destroy(&self->wake);
  delete self;
  return nullptr;
}

// Pool threads never take asynchronous signals: the program's own threads handle them.
bool StartWorker(Worker* w) {
  sigset_t all, old;
  sigfillset(&all);
  for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) sigdelset(&all, s);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(&w->thread, &attr, WorkerMain, w);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void ReportError(SpindleThread* t, uint32_t* error_size) {
  if (error_size) *error_size = static_cast<uint32_t>(t->error.size());
}

timespec Deadline(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

extern "C" {

ThreadPoolThreadHandle ThreadPoolCreateThread(ThreadPoolFunction function, void* argument, uint32_t priority) {
  if (function == nullptr) return nullptr;
  auto* job = new SpindleThread(function, argument, priority);
  Pool& pool = ThePool();
  Lock lock(pool.mutex);
  Worker* w = nullptr;
  if (!pool.idle.empty()) {
    w = pool.idle.back();
    pool.idle.pop_back();
    w->job = job;
    pthread_cond_signal(&w->wake);
  } else if (pool.workers < pool.limit) {
    w = new Worker;
    w->job = job;
    if (!StartWorker(w)) {
      delete w;
      delete job;
      return nullptr;
    }
    ++pool.workers;
  } else {
    delete job;
    return nullptr;
  }
  Lock job_lock(job->mutex);
  job->thread_id = static_cast<uint64_t>(w->thread);
  return job;
}

void ThreadPoolCloseThread(ThreadPoolThreadHandle thread) {
  if (thread) thread->Release();
}

void ThreadPoolInfiniteWaitForThreadExit(ThreadPoolThreadHandle thread, uint32_t* error_size) {
  Lock lock(thread->mutex);
  while (!thread->finished) pthread_cond_wait(&thread->ended, &thread->mutex);
  ReportError(thread, error_size);
}

int ThreadPoolWaitForThreadExit(ThreadPoolThreadHandle thread, uint32_t milliseconds, uint32_t* error_size) {
  const timespec deadline = Deadline(milliseconds);
  Lock lock(thread->mutex);
  while (!thread->finished) {
    if (pthread_cond_timedwait(&thread->ended, &thread->mutex, &deadline) == ETIMEDOUT) break;
  }
  ReportError(thread, error_size);
  return thread->finished ? 1 : 0;
}

uint64_t ThreadPoolGetThreadId(ThreadPoolThreadHandle thread, uint32_t* error_size) {
  Lock lock(thread->mutex);
  ReportError(thread, error_size);
  return thread->thread_id;
}

uint32_t ThreadPoolGetPriority(ThreadPoolThreadHandle thread, uint32_t* error_size) {
  Lock lock(thread->mutex);
  ReportError(thread, error_size);
  return thread->priority;
}

uint32_t ThreadPoolGetExitCode(ThreadPoolThreadHandle thread, uint32_t* error_size) {
  Lock lock(thread->mutex);
  ReportError(thread, error_size);
  return thread->exit_code;
}

int ThreadPoolReadError(ThreadPoolThreadHandle thread, void* buffer, uint32_t size) {
  Lock lock(thread->mutex);
  if (thread->error.empty() || buffer == nullptr || size < thread->error.size()) return 0;
  std::memcpy(buffer, thread->error.data(), thread->error.size());
  thread->error.clear();
  return 1;
}

void ThreadPoolSetThreadLimit(uint32_t limit) {
  Pool& pool = ThePool();
  Lock lock(pool.mutex);
  pool.limit = limit;
  // Idle workers above the new limit leave now; busy ones leave when their function ends.
  while (pool.workers > pool.limit && !pool.idle.empty()) {
    Worker* w = pool.idle.back();
    pool.idle.pop_back();
    --pool.workers;
    w->retire = true;
    pthread_cond_signal(&w->wake);
  }
}

int ThreadPoolSetThreadError(const void* record, uint32_t size) {
  SpindleThread* job = current_job;
  if (job == nullptr) return 0;
  Lock lock(job->mutex);
  const auto* bytes = static_cast<const unsigned char*>(record);
  job->error.assign(bytes, bytes + size);
  return 1;
}

}  // extern "C"
