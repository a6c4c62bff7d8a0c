#pragma once
// The process's cancel of what it has in flight: an interactive program whose user ends the
// current action (Ctrl+C) without ending the program requests it, and the waits on peers, disks
// and locks end early and fail as cancelled. A wait takes part either by registering a hook for
// its span (a socket shut down, a context cancelled, a transfer aborted) or by checking
// Requested() between its bounded steps. One request stands until Clear(); programs that never
// request one see no change.

#include <functional>
#include <memory>

namespace Common::Cancel {

// The text a wait ended by the request fails with.
constexpr const char* kCancelledText = "Cancelled by the user";

// Marks the request and runs every hook registered at that moment, once each, on the calling
// thread. Safe from any thread, but not from a signal handler.
void Request();
// Ends the request: waits that begin from now on are not cancelled.
void Clear();
bool Requested();

// Registers its function for its lifetime: called by Request(), or at once in the constructor
// when a request stands already. The function runs under the registry's lock, so it must only
// wake its wait (it may not make or destroy a Hook). The destructor removes exactly its own
// entry and waits while the function runs on another thread; afterwards it is never called.
class Hook {
 public:
  explicit Hook(std::function<void()> onCancel);
  ~Hook();
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace Common::Cancel
