/*
 * Lends cURL handles to at most limit_ borrowers at a time and keeps returned ones for reuse.
 * Under one mutex a handle moves from the idle list to the in-use list when borrowed and back when
 * returned. An abort records how many handles are out; until that many have come back, new
 * borrowers wait. Each borrowed handle must therefore be returned through PutHandleBack, or its
 * place stays taken.
 */
#include "tessel_client/handles_pool.h"

#include <algorithm>

#include "tessel_client/log.h"

namespace tessel {

namespace {
void CleanUp(CURL* h) {
  curl_easy_cleanup(h);
  Log(kLogDebug, "cURL's handle is cleaned up");
}
}  // namespace

// A limit of 0 would block every borrower for ever.
CurlHandlesPool::CurlHandlesPool(uint16_t limit) : limit_(std::max<uint16_t>(limit, 1)) {}

CurlHandlesPool::~CurlHandlesPool() {
  std::lock_guard lk(mu_);
  idle_.clear();
  inUse_.clear();
}

CurlHandlesPool::Handle CurlHandlesPool::BorrowHandle() {
  std::unique_lock lk(mu_);
  // After an abort with three handles out, aborts_ is 3 and borrowing resumes only after the third
  // return, even if the limit would allow more.
  changed_.wait(lk, [&] { return inUse_.size() < limit_ && aborts_ == 0; });
  if (idle_.empty()) {
    CURL* raw = curl_easy_init();
    if (!raw) throw std::bad_alloc();
    Handle h;
    try {
      h = Handle(raw, CleanUp);
    } catch (...) {
      CleanUp(raw);
      throw;
    }
    Log(kLogDebug, "new cURL handle is created");
    idle_.push_front(std::move(h));
  }
  // Splicing moves the list node without allocating. The front of the idle list is the handle
  // returned last, or the one just made.
  inUse_.splice(inUse_.end(), idle_, idle_.begin());
  if (inUse_.size() == limit_)
    Log(kLogWarning, "cURL handles in use reached allowed maximum " + std::to_string(limit_));
  return inUse_.back();
}

void CurlHandlesPool::PutHandleBack(const Handle& handle, bool reuse) {
  Handle dropped;  // cleaned up after the lock is released
  {
    std::lock_guard lk(mu_);
    auto it = std::find(inUse_.begin(), inUse_.end(), handle);
    if (it == inUse_.end()) {
      Log(kLogWarning, "an attempt to put back a cURL's handle which wasn't borrowed");
      return;
    }
    if (reuse)
      idle_.splice(idle_.begin(), inUse_, it);
    else {
      dropped = std::move(*it);
      inUse_.erase(it);
    }
    // No one can borrow while an abort is pending, so this count matches the handles still out and
    // reaches 0 with the last of them.
    if (aborts_ > 0) --aborts_;
  }
  // One return can end an abort and so let several waiting borrowers go on; waking a single one
  // would leave the others asleep.
  changed_.notify_all();
}

void CurlHandlesPool::AbortRunningRequests() {
  std::lock_guard lk(mu_);
  // With nothing borrowed this stores 0, so the abort has no effect on later requests.
  aborts_ = inUse_.size();
}

bool CurlHandlesPool::AbortPending() const { return aborts_.load() != 0; }

size_t CurlHandlesPool::InUse() const {
  std::lock_guard lk(mu_);
  return inUse_.size();
}

size_t CurlHandlesPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace tessel
