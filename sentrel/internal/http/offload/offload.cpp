#include "sentrel/internal/http/offload/offload.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "sentrel/internal/http/router/request.h"
#include "sentrel/internal/http/router/response.h"

namespace sentrel::http {

struct Offload::Core {
  explicit Core(OffloadOptions o) : opts(std::move(o)) {}

  struct Job {
    bool read = false;
    std::chrono::steady_clock::time_point queued;
    std::function<void()> run;     // on a worker
    std::function<void()> refuse;  // 503 instead
  };

  const OffloadOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t inFlight = 0;
  unsigned readersRunning = 0;
  unsigned inlineRunning = 0;
  std::size_t held = 0;
  bool stopping = false;

  bool ReadMayStart() const { return readersRunning < opts.readers && held < opts.heldLimit; }
  bool Runnable(const Job& j) const { return !j.read || ReadMayStart(); }

  void Work() {
    std::unique_lock lk(mu);
    for (;;) {
      // Jobs that waited past the bound are refused first, so that a full budget cannot hold
      // a client for ever.
      std::vector<std::function<void()>> expired;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = queue.begin(); it != queue.end();) {
        if (stopping || now - it->queued > opts.maxWait) {
          expired.push_back(std::move(it->refuse));
          it = queue.erase(it);
          --inFlight;
        } else {
          ++it;
        }
      }
      if (!expired.empty()) {
        lk.unlock();
        for (auto& f : expired) f();
        lk.lock();
        continue;
      }
      if (stopping) return;
      auto it = queue.begin();
      while (it != queue.end() && !Runnable(*it)) ++it;
      if (it == queue.end()) {
        // Woken by a new job, a finished one or a released reply; the time bound is checked
        // at least every tenth of a second.
        cv.wait_for(lk, std::chrono::milliseconds(100));
        continue;
      }
      Job job = std::move(*it);
      queue.erase(it);
      const bool read = job.read;
      if (read) ++readersRunning;
      lk.unlock();
      job.run();
      job = {};  // what the job held goes before the next starts
      lk.lock();
      if (read) --readersRunning;
      --inFlight;
      // No wake-up: this worker looks at the queue again itself, and a freed reader's place
      // goes to the read it finds there.
    }
  }

  void Release(std::size_t n) {
    {
      std::lock_guard lk(mu);
      held -= n;
    }
    cv.notify_all();
  }
};

namespace {

void Refuse(ResponseWriter& w, int retryAfter) {
  w.Header().Set("Retry-After", std::to_string(retryAfter));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  (void)w.Write("503 Service Unavailable");  // a fresh writer takes it
}

}  // namespace

Offload::Offload(OffloadOptions opts) : core_(std::make_shared<Core>(std::move(opts))) {
  const unsigned n = std::max(1u, core_->opts.workers);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([core = core_] { core->Work(); });
}

Offload::~Offload() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t Offload::Held() const {
  std::lock_guard lk(core_->mu);
  return core_->held;
}

std::size_t Offload::InFlight() const {
  std::lock_guard lk(core_->mu);
  return core_->inFlight;
}

namespace {

// Runs the handler on a writer of its own and hands its reply to `to`, the body whole: a
// streamed one is made here, so that its size is known, and a large one holds its bytes
// against the budget until the connection is done with it.
void Produce(const std::shared_ptr<Offload::Core>& core, const Handler& next, Request& req, ResponseWriter& to);

// The body into `to` (a writer not yet complete takes it). A body that was streamed stays
// out of what its last write shows (the request log's line), as it would have been sent.
void Deliver(std::string&& body, bool streamed, ResponseWriter& to) {
  if (body.empty()) return;
  (void)to.WriteOwned(std::move(body));
  if (streamed) (void)to.Write("");
}

}  // namespace

Middleware Offload::AsMiddleware() {
  return [core = core_](Handler next) -> Handler {
    return [core, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (core->opts.runInline && core->opts.runInline(r)) return next(w, r);
      const bool read = r.Method() == "GET" || r.Method() == "HEAD";
      bool here = false;
      {
        std::lock_guard lk(core->mu);
        if (core->stopping || core->inFlight >= core->opts.inFlightLimit) {
          Refuse(w, core->opts.retryAfter);
          return;
        }
        ++core->inFlight;
        // Nothing waits before it and few run where they arrived: this one runs here too, as a
        // handoff costs a light request more than its work. The other I/O threads still answer.
        here = core->queue.empty() && core->inlineRunning < core->opts.inlineLimit && (!read || core->ReadMayStart());
        if (here) {
          ++core->inlineRunning;
          if (read) ++core->readersRunning;
        }
      }
      if (here) {
        Produce(core, next, r, w);
        std::lock_guard lk(core->mu);
        --core->inlineRunning;
        if (read) --core->readersRunning;
        --core->inFlight;
        // Only a waiting read can need the place; an idle worker woken for nothing costs.
        if (read && !core->queue.empty()) core->cv.notify_one();
        return;
      }
      // The request moves to the job: the connection may go (and its request with it) while
      // the handler runs. The reply is held and completed from the worker.
      auto req = std::make_shared<Request>(std::move(r));
      auto reply = w.Defer();
      Core::Job job;
      job.read = read;
      job.queued = std::chrono::steady_clock::now();
      job.refuse = [reply, retry = core->opts.retryAfter] {
        reply->Complete([retry](ResponseWriter& to) { Refuse(to, retry); });
      };
      job.run = [core, next, req, reply] {
        if (reply->Done()) return;  // the client left while the request waited
        ResponseWriter local;
        Produce(core, next, *req, local);
        reply->Complete([&](ResponseWriter& to) {
          for (const auto& [k, v] : local.Header().All()) to.Header().Add(k, v);
          to.WriteHeader(local.StatusOrOK());
          const bool streamed = local.LastChunk().empty();
          Deliver(local.TakeBody(), streamed, to);
          to.Keep(local.TakeKeep());
        });
      };
      {
        std::lock_guard lk(core->mu);
        core->queue.push_back(std::move(job));
      }
      // One worker is enough: waking every idle one for each request costs the light routes
      // of a loaded core more than the handler does.
      core->cv.notify_one();
    };
  };
}

namespace {

void Produce(const std::shared_ptr<Offload::Core>& core, const Handler& next, Request& req, ResponseWriter& to) {
  ResponseWriter local;
  try {
    next(local, req);
  } catch (...) {
    // The chain inside has its own recovery; this is the last line for what escapes it.
    if (local.Status() == 0) local.WriteHeader(500);
  }
  local.HandlerReturned();
  std::string body = local.TakeBody();
  const bool streamed = local.Streamed();
  if (streamed) {
    BodySource src = local.TakeSource();
    while (!src(body)) {
    }
  }
  for (const auto& [k, v] : local.Header().All()) to.Header().Add(k, v);
  to.WriteHeader(local.StatusOrOK());
  const std::size_t n = body.size();
  if (n >= core->opts.largeReply) {
    {
      std::lock_guard lk(core->mu);
      core->held += n;
    }
    to.Keep(std::shared_ptr<void>(nullptr, [core, n](void*) { core->Release(n); }));
  }
  Deliver(std::move(body), streamed, to);
}

}  // namespace

}  // namespace sentrel::http
