#pragma once

// Waits on several descriptors at once (epoll): the worker's sockets and pipes, its stop event
// and its wake-up pipe.

#include <sys/epoll.h>

#include <memory>
#include <vector>

#include "logging/sockets.h"

namespace Logging {

struct WaitableHandle {
  int fd;
};

class WaitableObjects {
 public:
  WaitableObjects();
  ~WaitableObjects();
  WaitableObjects(const WaitableObjects&) = delete;
  WaitableObjects& operator=(const WaitableObjects&) = delete;

  // Adds an object; the next Wait registers every descriptor anew.
  WaitableObjects& operator+=(std::shared_ptr<WaitableObject> object);
  // Adds a raw descriptor; attach before the first Wait.
  void AttachWaitableObject(WaitableHandle handle);
  // Blocks until a descriptor is readable; timeout -1 waits without limit.
  bool Wait(int timeout);
  // True once per wait for an object whose descriptor was reported readable.
  bool EventFor(const WaitableObject* object);
  bool EventFor(WaitableHandle handle);

 private:
  bool Consume(int fd);
  void CloseQueue();

  std::vector<std::shared_ptr<WaitableObject>> objects_;
  std::vector<WaitableHandle> handles_;
  int queue_ = -1;
  int count_ = 0;
  std::vector<epoll_event> events_;
};

}  // namespace Logging
