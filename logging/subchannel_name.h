#pragma once

// The text after '#' in a channel name becomes a file name inside a folder channel's folder;
// it must not be able to name anything outside it.

#include <string_view>

namespace Logging {

// False for a name holding '/', '\\', "..", NUL or another control character.
bool SafeSubchannelName(std::string_view name);

}  // namespace Logging
