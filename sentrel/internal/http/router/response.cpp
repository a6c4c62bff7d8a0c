/*
 * Collects a handler's status and body, then reports the reply complete through one callback.
 * Bytes gather in a single string, or a source is stored to follow them. FinishNow ends both
 * paths: HandlerReturned calls it for a plain reply, DeferredReply::Complete calls it under the
 * handle's mutex for a held one.
 */
#include "sentrel/internal/http/router/response.h"

namespace sentrel::http {

bool DeferredReply::Complete(const std::function<void(ResponseWriter&)>& fill) {
  std::lock_guard lk(mu_);
  if (done_ || !w_) return false;
  done_ = true;
  // The mutex stays locked while fill and the completion run, so Abandon waits and the writer
  // pointer holds until then. It is not recursive: fill must not call back into this handle.
  if (fill) fill(*w_);
  w_->FinishNow();
  return true;
}

void DeferredReply::Abandon() {
  std::lock_guard lk(mu_);
  w_ = nullptr;
}

bool DeferredReply::Done() const {
  std::lock_guard lk(mu_);
  return done_ || !w_;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Err ResponseWriter::Write(std::string_view bytes) {
  if (complete_) return Err::New("http: write after the reply was sent");
  if (source_) return Err::New("http: write after the body was handed to a stream");
  if (status_ == 0) status_ = 200;
  // After "first" and "second" the offset is 5, so LastChunk yields "second".
  last_off_ = body_.size();
  body_.append(bytes);
  return {};
}

Err ResponseWriter::WriteOwned(std::string&& bytes) {
  if (complete_) return Err::New("http: write after the reply was sent");
  if (!body_.empty() || source_) return Write(bytes);
  if (status_ == 0) status_ = 200;
  last_off_ = 0;
  body_ = std::move(bytes);
  return {};
}

Err ResponseWriter::Stream(BodySource src) {
  if (complete_) return Err::New("http: write after the reply was sent");
  if (status_ == 0) status_ = 200;
  // A streamed body is never held, so no part of it is the last write.
  last_off_ = body_.size();
  source_ = std::move(src);
  return {};
}

std::string_view ResponseWriter::LastChunk() const { return std::string_view(body_).substr(last_off_); }

std::shared_ptr<DeferredReply> ResponseWriter::Defer() {
  if (!deferred_) deferred_ = std::make_shared<DeferredReply>(this);
  return deferred_;
}

bool ResponseWriter::HandlerReturned() {
  if (deferred_) return complete_;
  FinishNow();
  return true;
}

void ResponseWriter::FinishNow() {
  if (complete_) return;
  for (auto it = on_finish_.rbegin(); it != on_finish_.rend(); ++it) (*it)();
  on_finish_.clear();
  // Set only after the after-work has run, so that work can still write to the body.
  complete_ = true;
  if (on_complete_) {
    auto fn = std::move(on_complete_);
    on_complete_ = nullptr;
    fn();
  }
}

}  // namespace sentrel::http
