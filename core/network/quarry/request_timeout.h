// A scope that bounds the storage calls inside it by a time-out, and gives the coroutine back
// the context it had when the scope began. Scopes nest; each inner time-out ends with its scope.
#pragma once

#include "core/common/noncopyable.h"
#include "standin/pylon_io/pylon_io.h"

namespace Quarry::File {

class RequestTimeout : public Common::NonCopyable {
 public:
  // Only on a coroutine. 0 or less sets no time-out.
  explicit RequestTimeout(int ms);
  ~RequestTimeout();

 private:
  pylon_context* saved_;
};

}  // namespace Quarry::File
