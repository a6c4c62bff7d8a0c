#pragma once
// The reply a handler writes. The body is collected and sent when the handler returns, or,
// for a handler that called Defer, when it calls Complete on the handle (a long-poll holds its
// reply that way without occupying a thread).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/headers.h"

namespace sentrel::http {

class ResponseWriter;

// The handle of a held reply. The first Complete fills the writer and sends the reply; later
// calls, and calls after the server dropped the connection, do nothing. Thread-safe.
class DeferredReply {
 public:
  explicit DeferredReply(ResponseWriter* w) : w_(w) {}
  // Runs fill on the writer and completes the reply; false when it was completed already.
  bool Complete(const std::function<void(ResponseWriter&)>& fill);
  // The connection is gone: later Completes do nothing.
  void Abandon();
  bool Done() const;

 private:
  mutable std::mutex mu_;
  ResponseWriter* w_;
  bool done_ = false;
};

// A body made part by part while it is sent, so that a long list is never held whole: each
// call appends the next part (a few tens of KiB) to `out` and answers true once the body is
// complete. It runs on the connection's task, after the handler has returned.
using BodySource = std::function<bool(std::string& out)>;

class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  virtual ~ResponseWriter() = default;

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // Only the first status counts; a Write without one means 200.
  void WriteHeader(int status);
  // Appends to the body. Fails once the reply has been sent.
  Err Write(std::string_view bytes);
  // The same for a body built whole: taken over instead of copied when it is the first write,
  // so a large reply is held once.
  Err WriteOwned(std::string&& bytes);
  // The body comes from src, after what was written so far. Fails once the reply was sent.
  Err Stream(BodySource src);
  bool Streamed() const { return static_cast<bool>(source_); }
  // The source, handed over to the sender.
  BodySource TakeSource() { return std::move(source_); }
  // The body, handed over to the sender (the writer keeps an empty one).
  std::string TakeBody() { return std::move(body_); }
  // Gives the writer an empty buffer to collect the body in, before anything is written (the
  // server hands over the last reply's, so a small body needs no allocation of its own).
  void ReuseBuffer(std::string&& buf) {
    if (body_.empty() && !source_) {
      buf.clear();
      body_ = std::move(buf);
    }
  }
  // Something to hold until the reply's last byte is written or its connection is gone (what
  // a reply counts against a budget).
  void Keep(std::shared_ptr<void> hold) { keep_ = std::move(hold); }
  std::shared_ptr<void> TakeKeep() { return std::move(keep_); }

  // The status written so far: 0 when nothing was written.
  int Status() const { return status_; }
  // The status the peer gets: 200 when none was written.
  int StatusOrOK() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  // The bytes of the last Write call.
  std::string_view LastChunk() const;

  // Runs fn when the reply is complete (after the handler chain, or at Complete of a deferred
  // reply), most recent first, on the task that completes it. A middleware registers its
  // after-work here before it calls the next handler, so inner after-work runs first.
  void OnFinish(std::function<void()> fn) { on_finish_.push_back(std::move(fn)); }

  // Keeps the reply open after the handler returns. Call once.
  std::shared_ptr<DeferredReply> Defer();
  bool Deferred() const { return deferred_ != nullptr; }

  // Called by the server when the handler chain has returned: completes a reply that was not
  // deferred. Returns true when the reply is complete now.
  bool HandlerReturned();
  bool Complete() const { return complete_; }

  // Where completion goes (the server sends the reply); set before the handler runs.
  void SetOnComplete(std::function<void()> fn) { on_complete_ = std::move(fn); }

 private:
  friend class DeferredReply;
  void FinishNow();

  Headers headers_;
  int status_ = 0;
  std::string body_;
  BodySource source_;
  std::shared_ptr<void> keep_;
  std::size_t last_off_ = 0;
  std::vector<std::function<void()>> on_finish_;
  std::function<void()> on_complete_;
  std::shared_ptr<DeferredReply> deferred_;
  bool complete_ = false;
};

}  // namespace sentrel::http
