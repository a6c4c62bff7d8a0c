// How an enumerator asks for data: a folder's listing and the drive's change set, both
// answered later, on a queue of the source's choosing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "standin/xpc/value.h"

namespace Tandrel {

// The listing, or none when it failed.
using ContentReply = std::function<void(std::optional<Xpc::Value::Array>)>;
// The new anchor, the updated ContentItems and the deleted identifiers, each possibly missing.
using ChangesReply = std::function<void(std::optional<std::string> anchor, std::optional<Xpc::Value::Array> updated,
                                        std::optional<std::vector<std::string>> deleted)>;

class FileProviderContentSource {
 public:
  virtual ~FileProviderContentSource() = default;
  virtual void RequestContents(const std::optional<std::string>& identifier, ContentReply reply) = 0;
  virtual void RequestChanges(const std::optional<std::string>& anchor, ChangesReply reply) = 0;
};

}  // namespace Tandrel
